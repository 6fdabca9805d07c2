/*
 * Opens a TCP connection to a "host:port" text within a time limit. dialTCP splits the text, uses
 * a literal IP address as the endpoint directly or looks a name up through the resolver, and then
 * tries the endpoints in turn. One callback on the time-limited context stops both the lookup and
 * the connect, so after each wait the context is checked before the operation's own error.
 */
#include "tunnel/net.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Result;

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  std::string host, port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    // For "[::1]:443" the bracket closes at index 4, a colon must stand at 5, and the port starts
    // at 6.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(hp.substr(0, colon));
    // A colon left in the host means an IPv6 address without brackets: "::1:443" could also be
    // read as one longer address.
    if (host.find(':') != std::string::npos) return std::nullopt;
    port = std::string(hp.substr(colon + 1));
  }
  if (port.empty()) return std::nullopt;
  return std::make_pair(host, port);
}

std::optional<tcp::resolver::results_type> literalEndpoint(const std::string& host, const std::string& port) {
  // At most five digits keeps stoul from overflowing or throwing; 99999 still gets through and is
  // turned away by the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long n = std::stoul(port);
  if (n > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::resolver::results_type::create(tcp::endpoint(addr, static_cast<unsigned short>(n)), host, port);
}

asio::awaitable<Result<tcp::socket>> dialTCP(const base::Context& parent, std::string hostport,
                                             base::Duration limit) {
  auto prefix = "dial tcp " + hostport + ": ";
  auto hp = splitHostPort(hostport);
  if (!hp) co_return Error::make(prefix + "missing port in address");
  auto ex = parent.executor();
  base::Context ctx = parent.withTimeout(limit);
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  // Must stay declared after resolver and sock: the callback refers to both, and reg is then
  // destroyed before them.
  auto reg = ctx.onCancel([&] {
    resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  if (ctx.done()) co_return Error::wrap(prefix, ctx.err());
  // Named, not a temporary of the co_await expression (GCC 12 mishandles those).
  std::string host = hp->first.empty() ? std::string("0.0.0.0") : hp->first;
  tcp::resolver::results_type endpoints;
  if (auto lit = literalEndpoint(host, hp->second)) {
    endpoints = std::move(*lit);
  } else {
    auto [rerr, found] = co_await resolver.async_resolve(host, hp->second, asio::as_tuple(asio::use_awaitable));
    // A cancelled dial must end here: async_connect opens the socket again for each endpoint, so
    // going on would undo the callback's close.
    if (ctx.done()) co_return Error::wrap(prefix, ctx.err());
    if (rerr) co_return Error::wrap(prefix, Error::from(rerr));
    endpoints = std::move(found);
  }
  auto [cerr, ep] = co_await asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
  if (ctx.done()) co_return Error::wrap(prefix, ctx.err());
  if (cerr) co_return Error::wrap(prefix, Error::from(cerr));
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return std::move(sock);
}

}  // namespace tolvane::tunnel
