#include "tunnel/tls_conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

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

// The BIO that OpenSSL reads the connection's input from and writes its records into.
struct TLSConnBIO {
  static TLSConn* conn(BIO* b) { return static_cast<TLSConn*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, size_t len, size_t* written) {
    auto& out = conn(b)->out_;
    if (out.empty()) out.resize(kMessageHeadroom);  // where the frame header goes
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
    *written = len;
    return 1;
  }

  static int read(BIO* b, char* data, size_t len, size_t* got) {
    TLSConn* c = conn(b);
    BIO_clear_retry_flags(b);
    std::size_t have = c->inEnd_ - c->inPos_;
    if (have == 0) {
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    std::size_t n = std::min(have, len);
    std::memcpy(data, c->in_.data() + c->inPos_, n);
    c->inPos_ += n;
    *got = n;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return long(conn(b)->inEnd_ - conn(b)->inPos_);
      case BIO_CTRL_WPENDING:
        return 0;
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvane session");
      BIO_meth_set_write_ex(mm, write);
      BIO_meth_set_read_ex(mm, read);
      BIO_meth_set_ctrl(mm, ctrl);
      BIO_meth_set_create(mm, create);
      return mm;
    }();
    return m;
  }
};

TLSConn::TLSConn(const TLSConfig& cfg, StreamPtr s, asio::ssl::stream_base::handshake_type role)
    : ctx_(cfg.ctx), verifier_(cfg.verifier), s_(std::move(s)) {
  ssl_ = SSL_new(ctx_->native_handle());
  if (ssl_ == nullptr) return;
  cfg.attach(ssl_);
  BIO* b = BIO_new(TLSConnBIO::method());
  if (b == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(b, this);
  SSL_set_bio(ssl_, b, b);  // one BIO both ways, owned by the SSL
  // OpenSSL's own record buffers are given back while a session is idle.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  if (role == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TLSConn::~TLSConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

namespace {

// What SSL_get_error said, as Asio's TLS stream reports it. Taken before any co_await: the
// error queue is per thread and other connections use it meanwhile.
error_code tlsErrorCode(SSL* ssl, int ret) {
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) {
    unsigned long code = ERR_get_error();
    if (code != 0) return error_code(int(code), asio::error::get_ssl_category());
    return asio::ssl::error::unspecified_system_error;
  }
  return asio::ssl::error::unspecified_system_error;
}

}  // namespace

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
  if (inPos_ == inEnd_) {
    inPos_ = inEnd_ = 0;
  } else if (inPos_ > 0) {
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  // A safeguard: OpenSSL takes each record in as soon as it is whole, so this stays unused.
  if (inEnd_ == in_.size()) in_.grow(in_.size() * 2);
  std::span<std::uint8_t> room(in_.data() + inEnd_, in_.size() - inEnd_);
  auto r = co_await s_->Read(room);
  if (!r) co_return r.error();
  inEnd_ += *r;
  co_return base::ok();
}

asio::awaitable<error_code> TLSConn::handshake() {
  if (ssl_ == nullptr) co_return asio::ssl::error::unspecified_system_error;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    error_code ec;
    bool wantRead = false;
    if (r != 1) {
      wantRead = SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
      if (!wantRead) ec = tlsErrorCode(ssl_, r);
    }
    // What the handshake wrote goes out first, alerts included: a refused peer learns why.
    if (auto f = co_await flush(); !f) {
      streamErr_ = f.error();
      co_return ec ? ec : error_code(asio::error::connection_aborted);
    }
    if (r == 1) co_return error_code();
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
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, p.data() + got, p.size() - got, &n);
    if (r == 1) {
      got += n;
      if (got == p.size()) break;
      continue;  // another whole record may be here already
    }
    int e = SSL_get_error(ssl_, r);
    error_code ec = e == SSL_ERROR_WANT_READ ? error_code() : tlsErrorCode(ssl_, r);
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
    ERR_clear_error();
    std::size_t n = 0;
    error_code ec;
    // The BIO takes everything, so a write finishes at once, as whole records.
    int r = SSL_write_ex(ssl_, p.data() + done, chunk, &n);
    if (r != 1) ec = tlsErrorCode(ssl_, r);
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
