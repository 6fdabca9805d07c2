// A relay WebSocket as an ordered byte stream with half-close, the far end of a session
// (Remote, usually TLS over a Stream), and the piping of a local TCP connection to it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/websocket.h"

namespace tolvane::tunnel {

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(base::Context ctx, WebSocketPtr ws);
  ~Stream();

  // Bytes of the stream; ErrEOF once the marker or a close 1000 has arrived.
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> p);
  // Sends p as one binary message.
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> p);
  asio::awaitable<Result<void>> CloseWrite();  // the end-of-stream marker
  asio::awaitable<Result<void>> Close();       // close 1000, empty reason
  void Abort();                                // drop at once
  asio::awaitable<void> Finish(base::Duration timeout);

  WebSocket& ws() { return *ws_; }

  // Asio stream interface, so asio::ssl::stream<Stream&> runs TLS over it. End of stream
  // is asio::error::eof.
  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return ws_->executor(); }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token);

 private:
  base::Context ctx_;
  WebSocketPtr ws_;
  base::Context::Registration reg_;
  bool inMessage_ = false;  // a binary message is being read
  bool eof_ = false;
};

using StreamPtr = std::shared_ptr<Stream>;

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

// TLS over a Stream. Takes ownership of the TLS stream; the ssl context must outlive it
// (the Remote keeps a shared reference).
RemotePtr tlsRemote(std::shared_ptr<asio::ssl::context> sslctx,
                    std::unique_ptr<asio::ssl::stream<Stream&>> tc, StreamPtr s);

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
// closes both ends. The error is already passed through quiet().
struct PipeOptions {
  base::Duration grace = std::chrono::seconds(10);  // local side's time after the remote finished
};
asio::awaitable<std::pair<Stats, Error>> Pipe(const base::Context& ctx, asio::ip::tcp::socket local, RemotePtr remote,
                                             PipeOptions opts = {});

}  // namespace tolvane::tunnel

#include "tunnel/stream_impl.h"
