// A client WebSocket to the relay, on Boost.Beast: one reader at a time, while several tasks
// write whole messages, ping and close (queued, so Beast never sees two writes at once).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace tolvane::tunnel {

using base::Error;
using base::Result;
namespace asio = boost::asio;

enum class MessageType { Text, Binary };

// What one readSome call produced: bytes of the current message, and whether it is complete.
struct Piece {
  MessageType type = MessageType::Binary;
  std::size_t size = 0;  // bytes placed in the caller's buffer
  bool done = false;     // the message ended with these bytes
};

// A close frame received from the peer, as a record error: "websocket: close CODE REASON".
struct CloseError {
  std::uint16_t code = 0;
  std::string reason;
  std::string text() const;
};

// The HTTP response to a refused upgrade.
struct HandshakeResponse {
  int status = 0;              // 0 when no HTTP response arrived
  std::string statusText;      // "403 Forbidden"
  std::string body;            // at most the first 200 bytes
  std::string date;            // the Date header, raw; empty when absent
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Reads the next bytes of the current or next message into `into`.
  virtual asio::awaitable<Result<Piece>> readSome(std::span<std::uint8_t> into) = 0;
  // Sends one whole message.
  virtual asio::awaitable<Result<void>> write(MessageType t, std::span<const std::uint8_t> bytes) = 0;
  // Sends a ping and waits up to limit for its pong.
  virtual asio::awaitable<Result<void>> ping(base::Duration limit) = 0;
  // Close handshake with status and reason.
  virtual asio::awaitable<Result<void>> close(std::uint16_t status, std::string reason) = 0;
  // Drops the connection at once; pending operations fail.
  virtual void abort() = 0;

  virtual asio::any_io_executor executor() = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

// Largest message accepted from the relay.
inline constexpr std::size_t kMaxMessage = 1 << 20;

// Opens a WebSocket to url (ws://, wss://, http:// or https://) with the Authorization header.
// A refused upgrade fills *refused (when given) with the HTTP response.
asio::awaitable<Result<WebSocketPtr>> dialWebSocket(const base::Context& ctx, std::string url,
                                                    std::string authorization,
                                                    HandshakeResponse* refused = nullptr);

// Reads one whole message of at most limit bytes (longer ones are an error); for control
// messages, not for session data.
asio::awaitable<Result<std::pair<MessageType, std::string>>> readMessage(WebSocket& ws, std::size_t limit);

}  // namespace tolvane::tunnel
