// Socket reads and writes for the data path.
//
// writeAll puts the bytes on a plain TCP socket straight away when it takes them all, and the
// caller goes on at once. asio::async_write would post its completion through the scheduler,
// which then polls for events once more before the caller goes on: one system call and one trip
// through the queue per message.
//
// SocketReader is the data path's read of a plain TCP socket.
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
#include <boost/system/error_code.hpp>

namespace tolvane::wire {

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

// What the system does (sockio_posix.cpp, sockio_win.cpp): writes at once what the socket
// takes of bufs, without waiting, and returns the count; a full socket writes nothing, with
// no error. Windows writes nothing here: its sockets complete writes through the port.
std::size_t writeWithoutWaiting(boost::asio::ip::tcp::socket& s, std::span<const boost::asio::const_buffer> bufs,
                                boost::system::error_code& ec);
// Whether a socket's wait for readable bytes costs nothing beyond the wait (POSIX's reactor);
// on Windows such a wait runs on a thread of its own.
bool cheapWaitForRead();

// Writes all of b to s. A TCP socket, bare or in Beast's tcp_stream, is written to at once;
// other streams, and what the socket does not take at once, go through asio::async_write on s,
// under its time limits.
template <class Stream, class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(Stream& s, Buffers b) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  if constexpr (kOnPlainSocket<Stream>) {
    constexpr std::size_t kMaxBufs = 4;
    std::array<boost::asio::const_buffer, kMaxBufs> bufs;
    std::size_t count = 0, total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      if (count == kMaxBufs) co_return co_await boost::asio::async_write(s, b, tuple);
      bufs[count] = boost::asio::const_buffer(*it);
      total += bufs[count].size();
      ++count;
    }
    boost::system::error_code ec;
    std::size_t done = writeWithoutWaiting(plainSocket(s), std::span(bufs.data(), count), ec);
    if (ec) co_return std::tuple{ec, std::size_t(0)};
    if (done == total) co_return std::tuple{boost::system::error_code{}, total};
    // The rest, once the socket has room.
    std::array<boost::asio::const_buffer, kMaxBufs> rest;
    std::size_t rn = 0, skip = done;
    for (std::size_t i = 0; i < count; ++i) {
      if (skip >= bufs[i].size()) {
        skip -= bufs[i].size();
        continue;
      }
      rest[rn++] = bufs[i] + skip;
      skip = 0;
    }
    auto [wec, m] = co_await boost::asio::async_write(s, std::span(rest.data(), rn), tuple);
    co_return std::tuple{wec, done + m};
  }
  co_return co_await boost::asio::async_write(s, b, tuple);
}

// Reads a TCP socket for the data path: the socket's own async_read_some, at most the first
// four buffers filled. The reader must not outlive its socket.
class SocketReader {
 public:
  using Result = std::tuple<boost::system::error_code, std::size_t>;

  explicit SocketReader(boost::asio::ip::tcp::socket& s) : s_(s) {}
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  template <class MutableBuffers>
  boost::asio::awaitable<Result> readSome(const MutableBuffers& b) {
    co_return co_await s_.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::ip::tcp::socket& s_;
};

}  // namespace tolvane::wire
