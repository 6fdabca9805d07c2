#include "tunnel/websocket.h"

#include "tunnel/websocket_conn.h"

namespace tolvane::tunnel {

std::string CloseError::text() const {
  if (reason.empty()) return fmt::format("websocket: close {}", code);
  return fmt::format("websocket: close {} {}", code, reason);
}

asio::awaitable<Result<WebSocketPtr>> acceptWebSocket(tcp::socket sock, const http::request<http::string_body>& req) {
  auto c = std::make_shared<Conn<tcp::socket>>(nullptr, std::move(sock));
  auto r = co_await c->accept(req);
  if (!r) co_return r.error();
  co_return WebSocketPtr(std::move(c));
}

}  // namespace tolvane::tunnel
