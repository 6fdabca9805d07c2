// The PROXY protocol header (versions 1 and 2) that a load balancer puts in front of the bytes
// it passes on, naming the client it accepted the connection from; and the address prefixes
// of the balancers that may send one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace tolvane::relay {

// An address or a network: "10.0.0.5", "10.0.0.0/8", "fd00::/8". An IPv4 address mapped into
// IPv6 matches as the IPv4 address.
struct AddressPrefix {
  boost::asio::ip::address address;
  unsigned bits = 0;

  bool contains(const boost::asio::ip::address& a) const;
  std::string text() const;
};

base::Result<AddressPrefix> parsePrefix(std::string_view text);
// A comma-separated list of prefixes; blanks around them are ignored.
base::Result<std::vector<AddressPrefix>> parsePrefixes(std::string_view text);

// The largest header accepted: the longest version 1 line, or a version 2 header with up to
// this many bytes of addresses and TLVs. Anything longer is refused as malformed.
inline constexpr std::size_t kMaxProxyV1 = 107;
inline constexpr std::size_t kMaxProxyV2Body = 512;

// What the bytes read so far say. A reader asks for exactly the bytes the header still needs,
// so nothing after the header is ever read here: the start of the connection's TLS or HTTP
// stays in the socket.
struct ProxyParse {
  enum class State { NeedMore, Done, Bad } state = State::NeedMore;
  std::size_t need = 0;  // NeedMore: the header's length as known so far (more than the bytes given)
  std::size_t used = 0;  // Done: the header's length
  // Done: the client's address, or none when the balancer speaks for itself (a version 2
  // LOCAL header, as in its health checks, or version 1 UNKNOWN): the connection's own
  // address stands then.
  std::optional<boost::asio::ip::tcp::endpoint> source;
  std::string error;  // Bad: what is wrong
};

ProxyParse parseProxyHeader(std::span<const std::uint8_t> data);

// Whether data begins like a PROXY header of either version (as far as it goes).
bool looksLikeProxyHeader(std::span<const std::uint8_t> data);

}  // namespace tolvane::relay
