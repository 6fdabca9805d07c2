// Helpers the relay's source files share, and the Server calls that read or set its state.
#include <algorithm>

#include "base/encoding.h"
#include "relay/server_impl.h"

namespace tolvane::relay {

// Puts an IPv6 address in brackets so that its own colons cannot be confused with the one before
// the port.
std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Builds the key under which per-source limits and refusal tallies count. IPv6 addresses are cut
// to their first 8 bytes, because one host often has a whole /64 to choose from; two addresses
// that differ only in the last 8 bytes share a count.
std::string sourceOf(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  auto v6 = a.to_v6();
  // A dual-stack listener reports IPv4 clients as mapped IPv6 addresses. Their first 8 bytes are
  // all zero, so without this step every IPv4 client would share one count.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// Cuts to at most max bytes without splitting a character. s[n] is the first byte dropped; while
// it is a continuation byte, the cut moves back. For the bytes 61 C3 A9 and max 2, s[2] is A9, so
// n becomes 1, where C3 stops the loop and only 61 is kept.
std::string_view truncateUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Beast keeps the reason in a string of fixed capacity, so the text is shortened first, on a
// character boundary because close reasons must be valid UTF-8.
websocket::close_reason closeReason(std::uint16_t code, std::string_view reason) {
  websocket::close_reason cr;
  cr.code = code;
  auto r = truncateUTF8(reason, kMaxCloseReason);
  cr.reason.assign(r.data(), r.size());
  return cr;
}

// The reason is text chosen by the other end, so it is quoted before it goes into a log line.
std::string closeText(const websocket::close_reason& cr) {
  if (cr.code == websocket::close_code::none) return "no status";
  if (cr.reason.empty()) return fmt::format("{}", cr.code);
  return fmt::format("{} {}", cr.code, base::quote(std::string_view(cr.reason.data(), cr.reason.size())));
}

// Compares categories rather than codes, which covers every WebSocket error at once. That includes
// closed and message_too_big, so callers that treat those two differently must test for them
// first.
bool isWebSocketError(const error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

Server::~Server() = default;

// Asks the socket rather than the configuration, so a configured port 0 shows up as the port the
// system chose. After the acceptor is closed the result is an empty endpoint.
tcp::endpoint Server::Endpoint() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

tcp::endpoint Server::MetricsEndpoint() const {
  error_code ec;
  if (!impl_->metricsAcceptor.is_open()) return {};
  return impl_->metricsAcceptor.local_endpoint(ec);
}

std::string Server::URL() const {
  return fmt::format("{}://{}", impl_->cfg.TLS ? "wss" : "ws", endpointText(Endpoint()));
}

Server::Counts Server::counts() const {
  Counts c;
  c.agents = impl_->agents.size();
  c.pending = impl_->pending.size();
  c.joined = impl_->joined;
  c.connections = impl_->conns.size();
  c.handshakes = impl_->handshaking;
  c.refused = impl_->refusedConnections;
  return c;
}

// Only raises the flag and logs it once. Connections are still accepted and sessions go on, which
// leaves time for traffic to move elsewhere before the context is cancelled.
void Server::Drain() {
  if (impl_->draining) return;
  impl_->draining = true;
  impl_->logf("draining: health checks fail from now on");
}

bool Server::Draining() const { return impl_->draining; }

// The whole list is checked before the set is replaced, so a rejected update leaves the old tokens
// in force. route consults the set for new requests only; sessions already open are not touched.
Result<void> Server::SetTokens(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return Error::make("no relay access token");
  for (const auto& t : tokens) {
    if (t.empty()) return Error::make("empty relay access token");
  }
  impl_->tokens = TokenSet(tokens);
  return {};
}

}  // namespace tolvane::relay
