// The relay's HTTP and WebSocket handling over plain TCP.
#include "relay/serve_http.h"

namespace tolvane::relay {

template asio::awaitable<void> Server::Impl::serveHTTP<beast::tcp_stream>(beast::tcp_stream, std::string, ConnHandle&);

}  // namespace tolvane::relay
