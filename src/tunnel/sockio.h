// Socket reads and writes for the data path.
//
// writeAll puts the bytes on a plain TCP socket straight away when it takes them all, and the
// caller goes on at once. asio::async_write would post its completion through the scheduler,
// which then polls for events once more before the caller goes on: one system call and one trip
// through the queue per message.
//
// SocketReader saves the read that finds a socket empty: see there.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/version.hpp>

#if !defined(_WIN32)
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace tolvane::tunnel {

// The TCP socket that s is, or that it wraps with time limits (Beast's tcp_stream).
template <class Stream>
boost::asio::ip::tcp::socket& plainSocket(Stream& s) {
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    return s;
  } else {
    return s.socket();
  }
}
template <class Stream>
constexpr bool kOnPlainSocket = std::is_same_v<Stream, boost::asio::ip::tcp::socket> ||
                                requires(Stream& s) {
                                  { s.socket() } -> std::same_as<boost::asio::ip::tcp::socket&>;
                                };

// Writes all of b to s. A TCP socket, bare or in Beast's tcp_stream, is written to at once (on
// POSIX); other streams, and what the socket does not take at once, go through
// asio::async_write on s, under its time limits.
template <class Stream, class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(Stream& s, Buffers b) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
#if !defined(_WIN32)
  if constexpr (kOnPlainSocket<Stream>) {
    constexpr std::size_t kMaxBufs = 4;
    std::array<iovec, kMaxBufs> iov;
    std::size_t count = 0, total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::const_buffer c(*it);
      if (count == kMaxBufs) co_return co_await boost::asio::async_write(s, b, tuple);
      iov[count].iov_base = const_cast<void*>(c.data());
      iov[count].iov_len = c.size();
      ++count;
      total += c.size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(plainSocket(s).native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return std::tuple{boost::system::error_code(errno, boost::asio::error::get_system_category()), std::size_t(0)};
    }
    std::size_t done = n > 0 ? std::size_t(n) : 0;
    if (done == total) co_return std::tuple{boost::system::error_code{}, total};
    // The rest, once the socket has room.
    std::array<boost::asio::const_buffer, kMaxBufs> rest;
    std::size_t rn = 0, skip = done;
    for (std::size_t i = 0; i < count; ++i) {
      if (skip >= iov[i].iov_len) {
        skip -= iov[i].iov_len;
        continue;
      }
      rest[rn++] = boost::asio::const_buffer(static_cast<const char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip);
      skip = 0;
    }
    auto [ec, m] = co_await boost::asio::async_write(s, std::span(rest.data(), rn), tuple);
    co_return std::tuple{ec, done + m};
  }
#endif
  co_return co_await boost::asio::async_write(s, b, tuple);
}

// Reads a TCP socket for the data path with one system call fewer per message than Asio's read.
//
// Asio's read tries the socket before it waits, always. After a message that try finds the
// socket empty and costs a system call for nothing: the read that took the message had emptied
// it. Here a read that returns less than it asked for tells Asio's reactor that the socket is
// empty, so the next read waits for it at once, with no system call at all. That is safe because
// readiness is reported by edges: bytes, a FIN or a reset that come after the short read each
// wake the reactor, and it then tries the waiting read.
//
// Only the peer's end coming in the same wake-up as the bytes just read would wake nothing more.
// For that the socket is also registered, once, in a second epoll set of this thread that watches
// only for ends (HangupWatch in sockio.cpp). When it reports one, the socket is made to report its
// state to the reactor again, which wakes a waiting read, and every read from then on takes what
// is there at once: the bytes before the end, then the end.
//
// This relies on Asio's epoll reactor as Boost 1.81 has it (its receive step is specialised for
// this reader's buffers below). With another Boost, and on Windows, the reads are Asio's own.
// The reader must not outlive its socket.
#if !defined(_WIN32) && BOOST_VERSION == 108100
#define TOLVANE_SHORT_READ_EMPTIES 1
#endif

// The buffers of one SocketReader read: at most four.
class ShortReadBuffers {
 public:
  template <class MutableBuffers>
  explicit ShortReadBuffers(const MutableBuffers& b) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b) && n_ < bufs_.size();
         ++it) {
      bufs_[n_++] = boost::asio::mutable_buffer(*it);
    }
  }
  const boost::asio::mutable_buffer* begin() const { return bufs_.data(); }
  const boost::asio::mutable_buffer* end() const { return bufs_.data() + n_; }

 private:
  std::array<boost::asio::mutable_buffer, 4> bufs_;
  std::size_t n_ = 0;
};

class HangupWatch;

class SocketReader {
 public:
  using Result = std::tuple<boost::system::error_code, std::size_t>;

  explicit SocketReader(boost::asio::ip::tcp::socket& s) : s_(s) {}
  ~SocketReader();
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  // Like the socket's async_read_some; at most the first four buffers are filled.
  template <class MutableBuffers>
  boost::asio::awaitable<Result> readSome(const MutableBuffers& b) {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
#if defined(TOLVANE_SHORT_READ_EMPTIES)
    if (!tried_) watch();
    if (ended_) co_return co_await readEnded(ShortReadBuffers(b));
    if (watched()) {
      auto r = co_await s_.async_read_some(ShortReadBuffers(b), tuple);
      if (std::get<0>(r)) unwatch();  // the socket ends, or is closed; later reads are Asio's
      co_return r;
    }
#endif
    co_return co_await s_.async_read_some(b, tuple);
  }

 private:
  friend class HangupWatch;

  void watch();
  bool watched() const;
  void unwatch();
  boost::asio::awaitable<Result> readEnded(ShortReadBuffers b);

  boost::asio::ip::tcp::socket& s_;
  HangupWatch* hw_ = nullptr;
  std::uint64_t watch_ = 0;  // its number in hw_, once registered
  bool tried_ = false;
  bool ended_ = false;  // the peer's end (FIN or reset) has come in
};

}  // namespace tolvane::tunnel

#if defined(TOLVANE_SHORT_READ_EMPTIES)
// Asio's receive step for SocketReader: as Asio's own, except that a read that returned less
// than it asked for marks the socket empty (done_and_exhausted), as Asio already does for a read
// of nothing (the end of the stream) and for a short write.
template <>
inline boost::asio::detail::reactor_op::status
boost::asio::detail::reactive_socket_recv_op_base<tolvane::tunnel::ShortReadBuffers>::do_perform(reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  buffer_sequence_adapter<mutable_buffer, tolvane::tunnel::ShortReadBuffers> bufs(o->buffers_);
  status result = socket_ops::non_blocking_recv(o->socket_, bufs.buffers(), bufs.count(), o->flags_,
                                                (o->state_ & socket_ops::stream_oriented) != 0, o->ec_,
                                                o->bytes_transferred_)
                      ? done
                      : not_done;
  if (result == done && (o->state_ & socket_ops::stream_oriented) != 0 && o->bytes_transferred_ < bufs.total_size()) {
    result = done_and_exhausted;
  }
  return result;
}
#endif
