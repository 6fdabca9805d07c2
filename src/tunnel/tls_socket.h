// TLS straight over a TCP socket, for the WebSocket to a wss relay. OpenSSL reads records from
// our own input buffer, filled by one socket read of up to 64 KiB, and writes its records into
// one output buffer that leaves in one socket write. Asio's TLS stream moves at most one record
// (17 KiB) per system call through a BIO pair, with its completions posted through the
// scheduler; on a bulk session that was most of the cost of wss.
//
// One reader and one writer may run at once (on the connection's executor). Records that a
// read makes TLS send (the answer to a key update) leave in order with the writer's: at once
// when the socket takes them, else with the next write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "tunnel/stream.h"

typedef struct ssl_st SSL;

namespace tolvane::tunnel {

class TLSSocket {
 public:
  using IOResult = std::tuple<boost::system::error_code, std::size_t>;

  TLSSocket(boost::asio::any_io_executor ex, boost::asio::ssl::context& ctx);
  ~TLSSocket();
  TLSSocket(const TLSSocket&) = delete;
  TLSSocket& operator=(const TLSSocket&) = delete;

  boost::asio::ip::tcp::socket& next_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }
  boost::asio::any_io_executor get_executor() { return sock_.get_executor(); }
  void set_verify_mode(boost::asio::ssl::verify_mode v);

  // Errors as Asio's TLS stream gives them: TLS failures in the ssl category, a connection
  // that ended during the handshake as stream_truncated, socket errors as they are.
  boost::asio::awaitable<boost::system::error_code> handshake(boost::asio::ssl::stream_base::handshake_type role);

  // Plaintext into bufs: all that whole records already here hold, else what one socket read
  // brings. The end of the connection reads as eof.
  boost::asio::awaitable<IOResult> readSome(std::span<const boost::asio::mutable_buffer> bufs);
  // All of bufs, encrypted and written; returns when the socket has taken them.
  boost::asio::awaitable<IOResult> write(std::span<const boost::asio::const_buffer> bufs);

  // Plaintext taken into records per socket write at most.
  static constexpr std::size_t kWriteChunk = 64 * 1024;

 private:
  template <class>
  friend struct OwnerBIO;
  void appendRecords(const std::uint8_t* p, std::size_t n);
  // Sends the records written so far, and any written meanwhile; one sender at a time.
  boost::asio::awaitable<boost::system::error_code> flush();
  // Sends what the socket takes at once, when no flush is running, and leaves the rest to the
  // next one. For records a read makes: a reader that waited for room could wait forever on a
  // peer that reads only once it has written all it has.
  void sendNow();
  // Reads the next bytes from the socket behind what OpenSSL has not taken yet.
  boost::asio::awaitable<boost::system::error_code> fill();

  boost::asio::ip::tcp::socket sock_;
  SSL* ssl_ = nullptr;
  ByteBuffer in_;  // bytes read from the socket: [inPos_, inEnd_) not yet taken by OpenSSL
  std::size_t inPos_ = 0, inEnd_ = 0;
  std::vector<std::uint8_t> out_;  // records written by OpenSSL, not yet handed to a sender
  bool sending_ = false;           // a flush is writing to the socket
  boost::system::error_code sendError_;
  boost::asio::steady_timer sent_;  // woken when a flush ends
};

// writeAll (tunnel/sockio.h) for a TLSSocket.
inline boost::asio::awaitable<TLSSocket::IOResult> writeAll(TLSSocket& s, boost::asio::const_buffer b) {
  std::array<boost::asio::const_buffer, 1> one{b};
  co_return co_await s.write(one);
}
inline boost::asio::awaitable<TLSSocket::IOResult> writeAll(TLSSocket& s, boost::asio::mutable_buffer b) {
  return writeAll(s, boost::asio::const_buffer(b));
}
template <std::size_t N>
boost::asio::awaitable<TLSSocket::IOResult> writeAll(TLSSocket& s, std::array<boost::asio::const_buffer, N> b) {
  co_return co_await s.write(b);
}

}  // namespace tolvane::tunnel
