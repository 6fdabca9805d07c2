// A whole message from a tunnel WebSocket, for tests that play the relay or read its control
// messages.
#pragma once

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tunnel/websocket.h"

namespace tolvane::tunnel {

// Reads one whole message of at most limit bytes; a longer one is read to its end, dropped,
// and reported as an error.
inline asio::awaitable<Result<std::pair<MessageType, std::string>>> readMessage(WebSocket& ws, std::size_t limit) {
  std::array<std::uint8_t, 4096> buf;
  std::string out;
  MessageType type = MessageType::Binary;
  bool tooLong = false;
  for (;;) {
    auto r = co_await ws.readSome(buf);
    if (!r) co_return r.error();
    type = r->type;
    if (!tooLong && out.size() + r->size <= limit) {
      out.append(reinterpret_cast<const char*>(buf.data()), r->size);
    } else {
      tooLong = true;
    }
    if (r->done) break;
  }
  if (tooLong) co_return Error::make(fmt::format("websocket: message longer than {} bytes", limit));
  co_return std::make_pair(type, std::move(out));
}

}  // namespace tolvane::tunnel
