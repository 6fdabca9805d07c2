// The server end of a tunnel WebSocket, for tests and benches that play the relay.
#pragma once

#include <memory>

#include "tunnel/websocket_conn.h"

namespace tolvane::tunnel {

// Completes the upgrade of a request already read from sock, with the same message limit as
// the client side.
inline asio::awaitable<Result<WebSocketPtr>> acceptWebSocket(tcp::socket sock,
                                                             const http::request<http::string_body>& req) {
  auto c = std::make_shared<Conn<tcp::socket>>(nullptr, std::move(sock));
  auto r = co_await c->accept(req);
  if (!r) co_return r.error();
  co_return WebSocketPtr(std::move(c));
}

}  // namespace tolvane::tunnel
