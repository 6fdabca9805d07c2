// A client WebSocket to the relay: one reader at a time, while several tasks write whole
// messages, ping and close (queued, so frames never interleave). Beast parses the HTTP of the
// upgrade; frames are read and written by the connection itself.
//
// The coroutines of the relay transport take their arguments by value. With GCC 12, pass
// them named values, not braced temporaries: `co_await f({a, b})` destroys the temporary twice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "tunnel/proxy_env.h"
#include "tunnel/websocket_url.h"

namespace boost::asio::ssl {
class context;
}
typedef struct ssl_ctx_st SSL_CTX;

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
// A close frame without a status reads as 1005 (no status received).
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

// All operations run on the connection's executor (one thread). One readSome at a time;
// write, ping and close may be called from other tasks meanwhile and are queued, so each
// message goes out whole. Pongs are seen by the reader: ping needs a reader running.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Reads the next bytes of the current or next message into `into` (which must not be
  // empty). A close frame from the peer fails with a CloseError record; after abort() every
  // operation fails with base::ErrClosedConn.
  virtual asio::awaitable<Result<Piece>> readSome(std::span<std::uint8_t> into) = 0;
  // Sends one whole message.
  virtual asio::awaitable<Result<void>> write(MessageType t, std::span<const std::uint8_t> bytes) = 0;
  // Sends one whole message whose bytes may be changed on the way (masked in place), as may
  // the kMessageHeadroom bytes in front of them, where the frame header goes.
  virtual asio::awaitable<Result<void>> writeOwned(MessageType t, std::span<std::uint8_t> bytes) {
    return write(t, bytes);
  }
  // Sends a ping and waits up to limit for its pong. When even the ping cannot be written
  // within the limit the connection is dropped, as it is unusable.
  virtual asio::awaitable<Result<void>> ping(base::Duration limit) = 0;
  // Close handshake with status and reason; waits a few seconds at most for the peer's
  // answer, then drops the connection.
  virtual asio::awaitable<Result<void>> close(std::uint16_t status, std::string reason) = 0;
  // Drops the connection at once; pending operations fail.
  virtual void abort() = 0;

  virtual asio::any_io_executor executor() = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

// One whole message, as readMessage returns it.
struct Message {
  MessageType type = MessageType::Binary;
  std::string bytes;     // empty when tooLong
  bool tooLong = false;  // longer than the limit: read to its end and dropped
};

// Reads the pieces of one message until its end, keeping at most limit bytes of it (control
// messages: 4096).
asio::awaitable<Result<Message>> readMessage(WebSocket& ws, std::size_t limit);

// Largest message accepted from the relay.
inline constexpr std::size_t kMaxMessage = 1 << 20;

// Writable bytes a caller of writeOwned leaves in front of the message: room for the largest
// frame header.
inline constexpr std::size_t kMessageHeadroom = 14;

// How long a relay may take to answer the upgrade request once the connection is made.
inline constexpr base::Duration kUpgradeLimit = std::chrono::seconds(30);

struct DialOptions {
  // TLS settings for wss; none means the system roots (the normal case).
  std::shared_ptr<asio::ssl::context> tls;
  base::Duration upgradeLimit = kUpgradeLimit;
  // wss: send the upgrade request as TLS 1.3 early data, with the TCP connection's first bytes,
  // when a session ticket kept from this relay allows it. Only for requests whose replay the
  // relay can tell or that a replay cannot turn into anything. When the relay does not take the
  // early data the request goes after the handshake, as without it; a 425 Too Early answer
  // makes the dial start again once without early data.
  bool earlyData = false;
  // Set, when given, to whether the request went as early data that the relay took.
  bool* sentEarly = nullptr;
};

// The TLS settings of wss relay connections when DialOptions names none: the system's roots,
// TLS 1.2 at least, the pinned key exchange, and keepRelayTickets. Made once.
std::shared_ptr<asio::ssl::context> systemTLS();

// Keeps the session tickets that relays reached through ctx send, in this process's memory
// only (never on disk): the latest one per relay (context, host and port), until it expires or
// a dial with earlyData uses it up (the relay sends the next one on that connection).
void keepRelayTickets(SSL_CTX* ctx);
// Forgets every kept ticket.
void forgetRelayTickets();

// Opens a WebSocket to url (ws://, wss://, http:// or https://) with the Authorization header
// and nothing else of our own. Proxies come from the environment (HTTPS_PROXY for wss,
// HTTP_PROXY for ws, NO_PROXY), reached with HTTP CONNECT. ctx aborts the attempt.
// The upgrade has its own time limit (opts.upgradeLimit). A refused upgrade fills *refused
// (when given) with the HTTP response, of whose body no more than the kept 200 bytes is read.
asio::awaitable<Result<WebSocketPtr>> dialWebSocket(base::Context ctx, std::string url,
                                                    std::string authorization,
                                                    HandshakeResponse* refused = nullptr,
                                                    DialOptions opts = {});

}  // namespace tolvane::tunnel
