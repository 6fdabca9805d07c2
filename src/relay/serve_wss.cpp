// The relay's HTTP and WebSocket handling over TLS.
#include "relay/serve_http.h"
#include "wire/tls_socket.h"

namespace tolvane::relay {

asio::awaitable<void> Server::Impl::serveTLS(beast::tcp_stream stream, std::string remote, ConnHandle& handle) {
  wire::TLSStream tls(std::move(stream), *cfg.TLS);
  auto close = [s = &tls] { beast::get_lowest_layer(*s).close(); };
  handle.set(close, close);
  beast::get_lowest_layer(tls).expires_at(handle.handshakeDeadline());
  auto hec = co_await tls.acceptEarly();
  if (hec) {
    if (!stopping) {
      countRefusal("tls_handshake");
      logRefusal("failed tls handshakes", handle.source(), "tls handshake with {} failed: {}", remote, hec.message());
    }
    co_return;
  }
  co_await serveHTTP(std::move(tls), std::move(remote), handle);
}

template asio::awaitable<void> Server::Impl::serveHTTP<wire::TLSStream>(wire::TLSStream, std::string, ConnHandle&);

}  // namespace tolvane::relay
