// TCP helpers: dialling host:port with a time limit.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace tolvane::tunnel {

// Splits "host:port" ("[v6]:port" too); nullopt when malformed.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// Connects to host:port within limit (or until ctx ends). Errors read as
// "dial tcp HOST:PORT: REASON". Nagle is turned off on the connection.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> dialTCP(const base::Context& ctx,
                                                                           std::string hostport,
                                                                           base::Duration limit);

}  // namespace tolvane::tunnel
