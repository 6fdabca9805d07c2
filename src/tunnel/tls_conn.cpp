#include "tunnel/tls_conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "wire/tls_engine.h"

namespace tolvane::tunnel {

using boost::system::error_code;
using base::ErrEOF;

namespace {
// The largest record: header, 16 KiB of plaintext and what TLS adds.
constexpr std::size_t kMaxRecord = 16384 + 256 + 5;
// Room for two whole records, so a 32 KiB write of the peer's is read and decrypted in one go;
// a reader with a bigger buffer gets as much room.
constexpr std::size_t kInBuffer = 2 * kMaxRecord;
}  // namespace

// OpenSSL's records go behind room for the frame header.
void TLSConn::appendRecords(const std::uint8_t* p, std::size_t n) {
  if (out_.empty()) out_.resize(kMessageHeadroom);
  out_.insert(out_.end(), p, p + n);
}

TLSConn::TLSConn(const TLSConfig& cfg, StreamPtr s, asio::ssl::stream_base::handshake_type role)
    : ctx_(cfg.ctx), verifier_(cfg.verifier), refusal_(cfg.refusal), s_(std::move(s)) {
  ssl_ = newOwnedSSL(ctx_->native_handle(), this, "tolvane session");
  if (ssl_ == nullptr) return;
  cfg.attach(ssl_);
  if (role == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TLSConn::~TLSConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

asio::awaitable<Result<void>> TLSConn::flush() {
  if (out_.size() <= kMessageHeadroom) co_return base::ok();
  // Records written while this message is on its way (by the other direction) collect in a
  // fresh buffer and leave after it, in the order OpenSSL made them.
  std::vector<std::uint8_t> msg = std::move(out_);
  out_ = {};
  auto r = co_await s_->WriteOwned(std::span(msg).subspan(kMessageHeadroom));
  if (out_.empty()) {
    msg.clear();
    out_ = std::move(msg);
  }
  if (!r) co_return r.error();
  co_return base::ok();
}

asio::awaitable<Result<void>> TLSConn::fill() {
  std::size_t size = std::max(kInBuffer, wantIn_);
  in_.grow(size);
  OwnerBIO<TLSConn>::makeRoom(this);
  std::span<std::uint8_t> room(in_.data() + inEnd_, in_.size() - inEnd_);
  auto r = co_await s_->Read(room);
  if (!r) co_return r.error();
  inEnd_ += *r;
  co_return base::ok();
}

asio::awaitable<error_code> TLSConn::handshake() {
  if (ssl_ == nullptr) co_return asio::ssl::error::unspecified_system_error;
  for (;;) {
    auto [done, wantRead, ec] = stepHandshake(ssl_);
    // A key check that could not decide tells the peer nothing; the caller drops it.
    if (!done && refusal_ && refusal_->as<CheckFailedError>() != nullptr) {
      out_.clear();
      co_return ec ? ec : error_code(asio::ssl::error::unspecified_system_error);
    }
    // What the handshake wrote goes out first, alerts included: a refused peer learns why.
    if (auto f = co_await flush(); !f) {
      streamErr_ = f.error();
      co_return ec ? ec : error_code(asio::error::connection_aborted);
    }
    if (done) co_return error_code();
    if (!wantRead) co_return ec;
    if (auto f = co_await fill(); !f) {
      if (f.error().is(ErrEOF)) co_return asio::ssl::error::stream_truncated;
      streamErr_ = f.error();
      co_return asio::error::connection_aborted;
    }
  }
}

asio::awaitable<Result<std::size_t>> TLSConn::read(std::span<std::uint8_t> p) {
  if (p.empty()) co_return std::size_t(0);
  if (ssl_ == nullptr) co_return Error::make("tls: no connection");
  wantIn_ = p.size();
  std::size_t got = 0;
  for (;;) {
    clearErrors();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, p.data() + got, p.size() - got, &n);
    if (r == 1) {
      got += n;
      if (got == p.size()) break;
      continue;  // another whole record may be here already
    }
    int e = SSL_get_error(ssl_, r);
    error_code ec = e == SSL_ERROR_WANT_READ ? error_code() : sslError(ssl_, r);
    // Reading can make TLS answer (a key update): that goes out before anything else.
    if (out_.size() > kMessageHeadroom) {
      if (auto f = co_await flush(); !f) co_return f.error();
    }
    if (got > 0) break;
    if (ec == asio::error::eof) co_return ErrEOF;  // a closing alert, should a peer send one
    if (ec) co_return Error::wrap("tls: ", Error::from(ec));
    auto f = co_await fill();
    if (!f) {
      if (!f.error().is(ErrEOF)) co_return f.error();
      // The stream ended: cleanly at a record boundary, or inside a record.
      if (inPos_ == inEnd_ && SSL_has_pending(ssl_) == 0) co_return ErrEOF;
      co_return Error::make("tls: unexpected EOF inside a record");
    }
  }
  co_return got;
}

asio::awaitable<Result<std::size_t>> TLSConn::write(std::span<const std::uint8_t> p) {
  if (p.empty()) co_return std::size_t(0);
  if (ssl_ == nullptr) co_return Error::make("tls: no connection");
  std::size_t done = 0;
  while (done < p.size()) {
    std::size_t chunk = std::min(kMaxPlain, p.size() - done);
    clearErrors();
    std::size_t n = 0;
    error_code ec;
    // The BIO takes everything, so a write finishes at once, as whole records.
    int r = SSL_write_ex(ssl_, p.data() + done, chunk, &n);
    if (r != 1) ec = sslError(ssl_, r);
    auto f = co_await flush();
    if (ec) co_return Error::wrap("tls: ", Error::from(ec));
    if (!f) co_return f.error();
    done += n;
  }
  co_return done;
}

namespace {

class TLSConnRemote final : public Remote {
 public:
  explicit TLSConnRemote(std::unique_ptr<TLSConn> tc) : s_(tc->streamPtr()), tc_(std::move(tc)) {}

  void Abort() override { s_->Abort(); }
  asio::awaitable<Result<void>> Close() override { return s_->Close(); }
  asio::awaitable<Result<void>> CloseWrite() override { return s_->CloseWrite(); }
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> p) override { return tc_->read(p); }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> p) override { return tc_->write(p); }

 private:
  StreamPtr s_;
  std::unique_ptr<TLSConn> tc_;
};

}  // namespace

RemotePtr tlsRemote(std::unique_ptr<TLSConn> tc) { return std::make_unique<TLSConnRemote>(std::move(tc)); }

}  // namespace tolvane::tunnel
