// A relay WebSocket as an ordered byte stream with half-close, the far end of a session
// (Remote, usually TLS over a Stream), and the piping of a local TCP connection to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/websocket.h"
#include "wire/byte_buffer.h"

namespace tolvane::tunnel {

using wire::ByteBuffer;

// Binary messages carry the bytes; the text message {"type":"eof"} (or a close with 1000)
// ends the stream; other text messages are ignored. Held by shared_ptr (NewStream).
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(base::Context ctx, WebSocketPtr ws);
  ~Stream();

  // Bytes of the stream; ErrEOF once the marker or a close 1000 has arrived, and from then on.
  // A binary message is handed over piece by piece as p allows.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> p);
  // Sends p as one binary message.
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> p);
  // The same for bytes that may be changed on the way, with kMessageHeadroom writable bytes in
  // front of them (WebSocket::writeOwned): nothing is copied.
  asio::awaitable<Result<std::size_t>> WriteOwned(std::span<std::uint8_t> p);
  asio::awaitable<Result<void>> CloseWrite();  // the end-of-stream marker
  asio::awaitable<Result<void>> Close();       // close 1000, empty reason
  void Abort();                                // drop at once
  // Marker, then read until the peer's end (or timeout, which drops), then close 1000.
  asio::awaitable<void> Finish(base::Duration timeout);
  // Watches the connection for a far end that vanished: when a read has waited idle with
  // nothing arriving, a ping goes out; when nothing arrives within limit either, the stream is
  // dropped and its reads and writes fail with "no answer to pings for LIMIT". A reader
  // that does not wait (held up by its own consumer) is never judged. Ends with the stream.
  void watch(base::Duration idle, base::Duration limit);

  WebSocket& ws() { return *ws_; }
  // The stream's end has arrived (the marker or a close 1000).
  bool ended() const { return eof_; }

 private:
  Error failure(const Error& e) const;  // ctx's error once it ended, else the cause, else e
  struct Watch;
  void armWatch(base::Duration d);
  void onWatch();

  base::Context ctx_;
  WebSocketPtr ws_;
  base::Context::Registration reg_;
  bool eof_ = false;
  std::string text_;  // a text message being read
  // For watch: reads that got something, and whether a read waits on the WebSocket now.
  std::uint64_t received_ = 0;
  bool waiting_ = false;
  Error cause_;  // why the watch dropped the stream
  std::unique_ptr<Watch> watch_;
};

using StreamPtr = std::shared_ptr<Stream>;

StreamPtr NewStream(base::Context ctx, WebSocketPtr ws);

// The far end of a session.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual void Abort() = 0;
  virtual asio::awaitable<Result<void>> Close() = 0;
  virtual asio::awaitable<Result<void>> CloseWrite() = 0;
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> p) = 0;  // ErrEOF at end
  virtual asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> p) = 0;
};

using RemotePtr = std::unique_ptr<Remote>;

struct Stats {
  std::int64_t Up = 0;
  std::int64_t Down = 0;
  base::Duration Duration{};
  std::string String() const;  // "up %s, down %s"
};

std::string byteCount(std::int64_t n);

// Half-closes the sending side of a TCP connection (closes it when that fails).
void closeWrite(asio::ip::tcp::socket& c);

// Copies both ways until both sides finished, the first error, or ctx ends. Owns and always
// closes both ends; after an error (one that quiet() keeps) the local connection is reset
// rather than closed in order. The error is already passed through quiet().
struct PipeOptions {
  base::Duration grace = std::chrono::seconds(10);  // local side's time after the remote finished
};
asio::awaitable<std::pair<Stats, Error>> Pipe(base::Context ctx, asio::ip::tcp::socket local, RemotePtr remote,
                                             PipeOptions opts = {});

}  // namespace tolvane::tunnel
