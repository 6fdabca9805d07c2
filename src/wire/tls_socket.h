// TLS straight over a TCP connection: the WebSocket to a wss relay, and the relay's own end of
// it. The TLS engine (wire/tls_engine.h) takes records from its input buffer, filled here by
// one socket read of up to 64 KiB, and its records leave in one socket write.
// Asio's TLS stream moves at most one record (17 KiB) per system call through a BIO pair, with
// its completions posted through the scheduler; on a bulk session that was most of the cost of
// wss.
//
// Next is the transport: a plain TCP socket, or Beast's tcp_stream where the time limits of
// Beast's streams apply (the relay's handshake deadline). With a tcp_stream the records go
// through its reads and writes, so its time limits hold for the TLS handshake and everything
// after it.
//
// One reader and one writer may run at once (on the connection's executor). Records that a
// read makes TLS send (the answer to a key update) leave in order with the writer's: at once
// when the socket takes them, else with the next write.
//
// Besides its coroutines it is an Asio stream (async_read_some, async_write_some, and Beast's
// WebSocket teardown), so Beast's HTTP and WebSocket code runs over it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "base/write_lock.h"
#include "wire/complete_io.h"
#include "wire/shared_fill.h"
#include "wire/sockio.h"
#include "wire/tls_engine.h"

typedef struct ssl_st SSL;

namespace tolvane::wire {

template <class Next>
class BasicTLSSocket {
 public:
  using IOResult = std::tuple<boost::system::error_code, std::size_t>;
  using next_layer_type = Next;
  using executor_type = boost::asio::any_io_executor;

  // Not yet connected: next_layer() is connected (or assigned) before the handshake.
  BasicTLSSocket(boost::asio::any_io_executor ex, boost::asio::ssl::context& ctx);
  // Over a connected transport.
  BasicTLSSocket(Next next, boost::asio::ssl::context& ctx);
  // Only while nothing runs on either.
  BasicTLSSocket(BasicTLSSocket&& o) noexcept;
  BasicTLSSocket& operator=(BasicTLSSocket&&) = delete;
  ~BasicTLSSocket();
  BasicTLSSocket(const BasicTLSSocket&) = delete;
  BasicTLSSocket& operator=(const BasicTLSSocket&) = delete;

  Next& next_layer() { return next_; }
  SSL* native_handle() { return ssl_; }
  executor_type get_executor() { return next_.get_executor(); }
  void set_verify_mode(boost::asio::ssl::verify_mode v);
  // From now on the input buffer is given back whenever the socket has nothing to read, and
  // the wait for bytes goes to the socket itself, past the time limits of a tcp_stream: for a
  // connection past its handshake deadline, which mostly waits (an agent's control connection
  // at the relay). A plain socket does this from the start. Only where such a wait is cheap
  // (cheapWaitForRead, wire/sockio.h): not on Windows, whose sockets would wait on a thread of
  // their own.
  void releaseInputWhileIdle() { lean_ = cheapWaitForRead(); }

  // Errors as Asio's TLS stream gives them: TLS failures in the ssl category, a connection
  // that ended during the handshake as stream_truncated, socket errors as they are.
  boost::asio::awaitable<boost::system::error_code> handshake(boost::asio::ssl::stream_base::handshake_type role);

  // TLS 1.3 early data (0-RTT), on connections that resume a session.
  //
  // Server: the handshake of a connection whose client may send early data (when the context
  // lets it). Without early data it is handshake(server). With it, it returns as soon as the
  // first early bytes are in: reads give the early data and then what follows the handshake,
  // writes leave before the client's Finished (0.5-RTT data), and earlyData() is true. Until
  // the client's Finished is in, the transport's time limit stays (a tcp_stream's) and the
  // input buffer is kept: a connection that never completes its handshake ends at that limit.
  boost::asio::awaitable<boost::system::error_code> acceptEarly();
  // Reads through the rest of the client's handshake, after acceptEarly: for a request that
  // must not be acted on before the client is known to hold the session's keys. Early data
  // beyond what has been read already is an error (a request's client waits for the answer).
  boost::asio::awaitable<boost::system::error_code> finishHandshake();
  // Client: the handshake, with early sent as early data when the session set on the
  // connection (SSL_set_session) allows that much; accepted says whether the server took it.
  // When it did not, nothing of early reached the server's application: send it again.
  boost::asio::awaitable<boost::system::error_code> handshakeSending(std::span<const std::uint8_t> early, bool& accepted);
  // Server: some of what was read came as early data, before the client's Finished.
  bool earlyData() const { return earlyServer_; }
  // Server: the client's Finished is not in yet (early data was accepted).
  bool inEarlyData() const;

  // Plaintext into bufs: all that whole records already here hold, else what one socket read
  // brings. The end of the connection reads as stream_truncated, after a closing alert as eof.
  boost::asio::awaitable<IOResult> readSome(std::span<const boost::asio::mutable_buffer> bufs);
  // All of bufs, encrypted and written; returns when the socket has taken them.
  boost::asio::awaitable<IOResult> write(std::span<const boost::asio::const_buffer> bufs);
  // Sends the closing alert and waits for the peer's, or for the end of the connection (eof);
  // what arrives before it is dropped.
  boost::asio::awaitable<boost::system::error_code> shutdown();
  // The end of a WebSocket over it, as Beast ends one over its own TLS stream: shutdown(), then
  // the TCP connection's own end for the role (the server closes first).
  boost::asio::awaitable<boost::system::error_code> teardown(boost::beast::role_type role);

  // The Asio stream interface, for Beast. Each operation runs as a coroutine of its own on the
  // connection's executor: meant for handshakes and control traffic, while the data path calls
  // readSome and write.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return initiate<boost::asio::mutable_buffer>(bufs, std::forward<Token>(token), &BasicTLSSocket::readOwned);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return initiate<boost::asio::const_buffer>(bufs, std::forward<Token>(token), &BasicTLSSocket::writeOwned);
  }

  // Plaintext taken into records per socket write at most.
  static constexpr std::size_t kWriteChunk = 64 * 1024;

 private:
  // Sends the records written so far, and any written meanwhile; one sender at a time.
  boost::asio::awaitable<boost::system::error_code> flush();
  // Sends what the socket takes at once, when no flush is running, and leaves the rest to the
  // next one. For records a read makes: a reader that waited for room could wait forever on a
  // peer that reads only once it has written all it has.
  void sendNow();
  // Reads the next bytes from the socket behind what OpenSSL has not taken yet.
  boost::asio::awaitable<boost::system::error_code> fill();
  // fill() for the reader and the writer, one at a time (wire/shared_fill.h).
  boost::asio::awaitable<boost::system::error_code> fillShared();
  // fill() with nothing left over: the buffer is taken only while bytes are there to read.
  boost::asio::awaitable<boost::system::error_code> fillLean();

  // An Asio operation that runs op over the buffers of seq, copied (as B) into its frame.
  template <class B, class Seq, class Token>
  auto initiate(const Seq& seq, Token&& token, boost::asio::awaitable<IOResult> (BasicTLSSocket::*op)(std::vector<B>)) {
    std::vector<B> v;
    for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
      v.push_back(B(*it));
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, op](auto handler, std::vector<B> bufs) {
          boost::asio::co_spawn(get_executor(), (this->*op)(std::move(bufs)),
                                wire::completeIO(std::move(handler), get_executor()));
        },
        token, std::move(v));
  }
  // The handshake steps after the role is set.
  boost::asio::awaitable<boost::system::error_code> runHandshake();
  // Early data into bufs: count, or 0 once it has all been read (then reads go on as usual).
  boost::asio::awaitable<IOResult> readEarly(std::span<const boost::asio::mutable_buffer> bufs);
  // The client's Finished is in: the transport's time limit ends, as after handshake().
  void earlyHandshakeDone();
  // The engine's write, as 0.5-RTT data.
  TLSEngine::Step writeEarlyStep(const std::uint8_t* p, std::size_t n);
  boost::asio::awaitable<IOResult> readOwned(std::vector<boost::asio::mutable_buffer> v) {
    co_return co_await readSome(v);
  }
  boost::asio::awaitable<IOResult> writeOwned(std::vector<boost::asio::const_buffer> v) {
    co_return co_await write(v);
  }

  Next next_;
  TLSEngine tls_;
  SSL* ssl_ = nullptr;  // tls_'s connection
  std::size_t inNext_ = kMaxRecord;  // the size of in_ when it is taken again
  // See releaseInputWhileIdle.
  bool lean_ = std::is_same_v<Next, boost::asio::ip::tcp::socket> && cheapWaitForRead();
  bool inDrained_ = false;  // the last lean read was short: the socket had no more
  bool earlyServer_ = false;  // early data was accepted (see acceptEarly)
  bool earlyReading_ = false;  // SSL_read_early_data has more to give
  bool earlyWaiting_ = false;  // accepted early data, and the client's Finished is not in yet
  std::vector<std::uint8_t> early_;  // early data read by acceptEarly, not yet given to a reader
  base::WriteLock sendLock_;  // held by the flush writing to the socket
  SharedFill fills_;  // the reader's and the writer's reads from the socket
  boost::system::error_code sendError_;
};

// The WebSocket to a wss relay.
using TLSSocket = BasicTLSSocket<boost::asio::ip::tcp::socket>;
// The relay's end, under Beast's time limits.
using TLSStream = BasicTLSSocket<boost::beast::tcp_stream>;

extern template class BasicTLSSocket<boost::asio::ip::tcp::socket>;
extern template class BasicTLSSocket<boost::beast::tcp_stream>;

// writeAll (wire/sockio.h) for a TLS socket.
template <class Next>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(BasicTLSSocket<Next>& s,
                                                                                   boost::asio::const_buffer b) {
  std::array<boost::asio::const_buffer, 1> one{b};
  co_return co_await s.write(one);
}
template <class Next>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(BasicTLSSocket<Next>& s,
                                                                                   boost::asio::mutable_buffer b) {
  return writeAll(s, boost::asio::const_buffer(b));
}
template <class Next, std::size_t N>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(
    BasicTLSSocket<Next>& s, std::array<boost::asio::const_buffer, N> b) {
  co_return co_await s.write(b);
}
template <class Next>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(
    BasicTLSSocket<Next>& s, std::span<const boost::asio::const_buffer> b) {
  co_return co_await s.write(b);
}

// The end of a WebSocket over TLS, as Beast asks for it.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BasicTLSSocket<Next>& s, Handler&& handler) {
  boost::asio::co_spawn(s.get_executor(), s.teardown(role),
                        wire::completeIO(std::forward<Handler>(handler), s.get_executor()));
}

}  // namespace tolvane::wire
