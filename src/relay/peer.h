// The relay's view of an accepted WebSocket, whatever its transport: the Peer every connection
// is, and the SessionPeer whose data passes on frame by frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/write_lock.h"
#include "relay/relay.h"

namespace tolvane::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr auto use = asio::as_tuple(asio::use_awaitable);

// What one read from a WebSocket produced.
struct Piece {
  error_code ec;
  std::size_t n = 0;
  bool text = false;
  bool fin = false;
};

// Bytes a frame header may take in front of the payload it is written with: a server's frame
// header is at most 10 bytes (no mask).
inline constexpr std::size_t kFrameHeadroom = 16;

// What one read of session data produced: bytes of the current message in the connection's
// own buffer, valid until the next read, with kFrameHeadroom bytes in front of them that may
// be overwritten.
struct Chunk {
  error_code ec;
  std::uint8_t* data = nullptr;
  std::size_t n = 0;
  bool text = false;
  bool fin = false;
};

// The most frames passed on in one write.
inline constexpr std::size_t kMaxFrames = 4;

// One accepted WebSocket of any kind, seen without its transport (TCP or TLS). It has one
// reader; writers take the write lock for each frame or message, so frames of different messages
// never interleave and no two writes run at once.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(asio::any_io_executor ex, std::string remote) : remote(std::move(remote)), writeLock_(std::move(ex)) {}
  virtual ~Peer() = default;

  // A whole message into b (for control connections).
  virtual asio::awaitable<Piece> readMessage(beast::flat_buffer& b) = 0;
  // The close frame the peer sent.
  virtual websocket::close_reason received() const = 0;
  // Drops the connection at once.
  virtual void abort() = 0;

  // One frame of a message; fin ends the message.
  asio::awaitable<error_code> writeFrame(bool text, bool fin, asio::const_buffer b) {
    auto self = shared_from_this();  // the connection may end while this waits
    if (closing_) co_return asio::error::operation_aborted;
    auto held = co_await writeLock_.lock();
    if (closing_) co_return asio::error::operation_aborted;
    co_return co_await doWrite(text, fin, b);
  }

  // Frames (at most kMaxFrames) whose payloads have kFrameHeadroom bytes in front of them that
  // may be overwritten, so that headers and payloads leave in one write.
  asio::awaitable<error_code> writeFramesInPlace(std::span<const Chunk> frames) {
    auto self = shared_from_this();
    if (closing_) co_return asio::error::operation_aborted;
    auto held = co_await writeLock_.lock();
    if (closing_) co_return asio::error::operation_aborted;
    co_return co_await doWriteInPlace(frames);
  }

  asio::awaitable<error_code> send(std::string_view text) {
    co_return co_await writeFrame(true, true, asio::buffer(text.data(), text.size()));
  }

  // Starts the closing handshake once; later calls do nothing. Ends when the peer has
  // answered, the handshake time limit has passed, or the connection failed.
  asio::awaitable<void> close(websocket::close_reason cr) {
    auto self = shared_from_this();
    if (closing_) co_return;
    closing_ = true;
    auto held = co_await writeLock_.lock();
    co_await doClose(cr);
  }

  bool closing() const { return closing_; }

  // Holds back every frame while the Held lasts: what is written under it directly (the
  // upgrade's answer) goes first.
  asio::awaitable<base::WriteLock::Held> holdWrites() { co_return co_await writeLock_.lock(); }

  const std::string remote;

 protected:
  virtual asio::awaitable<error_code> doWrite(bool text, bool fin, asio::const_buffer b) = 0;
  virtual asio::awaitable<error_code> doWriteInPlace(std::span<const Chunk> frames) {
    for (const Chunk& f : frames) {
      if (auto ec = co_await doWrite(f.text, f.fin, asio::buffer(f.data, f.n))) co_return ec;
    }
    co_return error_code{};
  }
  virtual asio::awaitable<void> doClose(websocket::close_reason cr) = 0;
  base::WriteLock& writeLock() { return writeLock_; }

 private:
  base::WriteLock writeLock_;
  bool closing_ = false;
};

// A session connection (client or agent side): its data is read frame by frame straight from
// the transport and passed on without being collected into messages.
class SessionPeer : public Peer {
 public:
  using Peer::Peer;
  // The next bytes of the current message, at most limit (which is above 0). Waits for the
  // network only when none are here. A failure comes after the bytes read before it.
  virtual asio::awaitable<Chunk> readChunk(std::size_t limit) = 0;
  // The next bytes of the current message, at most limit, when they are here already and a
  // new data frame starts with them; nothing otherwise. Never waits or reads, and leaves the
  // bytes of the chunks returned before valid.
  virtual std::optional<Chunk> takeBuffered(std::size_t limit) = 0;
};

}  // namespace tolvane::relay
