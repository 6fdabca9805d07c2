// Asio's own TLS stream over a session Stream: an independent TLS implementation for the
// interop tests, standing in for a device whose TLS is not ours. AsioStream gives a Stream the
// Asio stream interface (each binary message is bytes of the stream, each write one message);
// AsioTLS is asio::ssl::stream over it, and asioTLSRemote makes a session's far end of one.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "tunnel/stream.h"
#include "wire/complete_io.h"

namespace tolvane::tunnel {

// The end of the stream reads as asio::error::eof; other failures as connection_aborted, with
// the Stream's Error in lastError(). Only one read and one write at a time.
class AsioStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = AsioStream;

  AsioStream(Stream& s) : s_(s.shared_from_this()), err_(std::make_shared<Error>()) {}  // NOLINT: implicit, as ssl::stream builds it

  executor_type get_executor() { return s_->ws().executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const Error& lastError() const { return *err_; }
  Stream& stream() { return *s_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          asio::co_spawn(get_executor(), read(s_, err_, b), wire::completeIO(std::move(handler), get_executor()));
        },
        token, first<asio::mutable_buffer>(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          asio::co_spawn(get_executor(), write(s_, err_, b), wire::completeIO(std::move(handler), get_executor()));
        },
        token, first<asio::const_buffer>(buffers));
  }

 private:
  using IOResult = std::pair<boost::system::error_code, std::size_t>;
  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }
  static asio::awaitable<IOResult> read(StreamPtr s, std::shared_ptr<Error> err, asio::mutable_buffer b) {
    auto r = co_await s->Read({static_cast<std::uint8_t*>(b.data()), b.size()});
    if (r) co_return IOResult{{}, *r};
    if (r.error().is(base::ErrEOF)) co_return IOResult{asio::error::eof, 0};
    *err = r.error();
    co_return IOResult{asio::error::connection_aborted, 0};
  }
  static asio::awaitable<IOResult> write(StreamPtr s, std::shared_ptr<Error> err, asio::const_buffer b) {
    auto r = co_await s->Write({static_cast<const std::uint8_t*>(b.data()), b.size()});
    if (r) co_return IOResult{{}, *r};
    *err = r.error();
    co_return IOResult{asio::error::connection_aborted, 0};
  }

  StreamPtr s_;
  std::shared_ptr<Error> err_;
};

using AsioTLS = asio::ssl::stream<AsioStream>;

// The error of a failed read or write of tc: ErrEOF when the peer ended the stream at a record
// boundary, the Stream's own error when the WebSocket failed, else the TLS error.
inline Error asioTLSError(AsioTLS& tc, boost::system::error_code ec) {
  if (!ec) return Error();
  if (ec == asio::error::eof) return base::ErrEOF;  // a closing alert
  if (ec == asio::ssl::error::stream_truncated && tc.next_layer().stream().ended()) {
    SSL* h = tc.native_handle();
    if (SSL_has_pending(h) == 0 && BIO_ctrl_pending(SSL_get_rbio(h)) == 0) return base::ErrEOF;
    return Error::make("tls: unexpected EOF inside a record");
  }
  if (ec == asio::error::connection_aborted && tc.next_layer().lastError()) return tc.next_layer().lastError();
  return Error::wrap("tls: ", Error::from(ec));
}

// A session's far end over Asio's TLS stream, after its handshake: Read and Write through TLS,
// the rest on the Stream (as our own tlsRemote does it).
inline RemotePtr asioTLSRemote(std::shared_ptr<asio::ssl::context> sslctx, std::unique_ptr<AsioTLS> tc, StreamPtr s) {
  class R final : public Remote {
   public:
    R(std::shared_ptr<asio::ssl::context> c, std::unique_ptr<AsioTLS> t, StreamPtr st)
        : ctx_(std::move(c)), s_(std::move(st)), tc_(std::move(t)) {}
    void Abort() override { s_->Abort(); }
    asio::awaitable<Result<void>> Close() override { return s_->Close(); }
    asio::awaitable<Result<void>> CloseWrite() override { return s_->CloseWrite(); }
    asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> p) override {
      if (p.empty()) co_return std::size_t(0);
      auto [ec, n] = co_await tc_->async_read_some(asio::mutable_buffer(p.data(), p.size()),
                                                   asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return n;
      co_return asioTLSError(*tc_, ec);
    }
    asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> p) override {
      auto [ec, n] = co_await asio::async_write(*tc_, asio::const_buffer(p.data(), p.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return asioTLSError(*tc_, ec);
      co_return n;
    }

   private:
    std::shared_ptr<asio::ssl::context> ctx_;
    StreamPtr s_;
    std::unique_ptr<AsioTLS> tc_;  // last: it refers to *s_
  };
  return std::make_unique<R>(std::move(sslctx), std::move(tc), std::move(s));
}

}  // namespace tolvane::tunnel
