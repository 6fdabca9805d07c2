/*
 * Gathers one message's pieces under a size limit, and words close frames as error text.
 */
#include "tunnel/websocket.h"

#include <array>

#include <fmt/format.h>

namespace tolvane::tunnel {

asio::awaitable<Result<Message>> readMessage(WebSocket& ws, std::size_t limit) {
  std::array<std::uint8_t, 4096> buf;
  Message m;
  for (;;) {
    auto piece = co_await ws.readSome(buf);
    if (!piece) co_return piece.error();
    m.type = piece->type;
    if (!m.tooLong) {
      // Exactly limit bytes still fit; past that, reading goes on so that the next call starts on
      // a new message.
      if (m.bytes.size() + piece->size > limit) {
        m.tooLong = true;
        m.bytes.clear();
      } else {
        m.bytes.append(reinterpret_cast<const char*>(buf.data()), piece->size);
      }
    }
    if (piece->done) co_return m;
  }
}

std::string CloseError::text() const {
  // An empty reason would leave a trailing space after the code.
  if (reason.empty()) return fmt::format("websocket: close {}", code);
  return fmt::format("websocket: close {} {}", code, reason);
}

}  // namespace tolvane::tunnel
