// TCP helpers: dialling host:port with a time limit.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace tolvane::tunnel {

// The endpoint of an IP address and a numeric port, as a lookup would give it, without the
// lookup (Asio runs every lookup on a thread of its own); nullopt for names.
std::optional<boost::asio::ip::tcp::resolver::results_type> literalEndpoint(const std::string& host,
                                                                           const std::string& port);

// Splits "host:port" ("[v6]:port" too); nullopt when malformed.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// Connects to host:port within limit (or until ctx ends). Errors read as
// "dial tcp HOST:PORT: REASON". Nagle is turned off on the connection.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> dialTCP(const base::Context& ctx,
                                                                           std::string hostport,
                                                                           base::Duration limit);

}  // namespace tolvane::tunnel
