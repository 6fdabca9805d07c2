#include "wire/tls_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tolvane::wire {

namespace asio = boost::asio;
using boost::system::error_code;

// The BIO through which OpenSSL reads the engine's input and writes its records into the
// engine's output.
struct TLSEngine::BIOMethods {
  static TLSEngine* engine(BIO* b) { return static_cast<TLSEngine*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, size_t len, size_t* written) {
    engine(b)->appendRecords(reinterpret_cast<const std::uint8_t*>(data), len);
    *written = len;
    return 1;
  }

  static int read(BIO* b, char* data, size_t len, size_t* got) {
    TLSEngine* e = engine(b);
    BIO_clear_retry_flags(b);
    std::size_t have = e->inEnd_ - e->inPos_;
    if (have == 0) {
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    std::size_t n = std::min(have, len);
    std::memcpy(data, e->in_.data() + e->inPos_, n);
    e->inPos_ += n;
    *got = n;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return long(engine(b)->inEnd_ - engine(b)->inPos_);
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  // A new BIO for e, or null when OpenSSL has no memory.
  static BIO* make(TLSEngine* e, const char* name) {
    static BIO_METHOD* m = [name] {
      BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
      BIO_meth_set_write_ex(mm, write);
      BIO_meth_set_read_ex(mm, read);
      BIO_meth_set_ctrl(mm, ctrl);
      BIO_meth_set_create(mm, create);
      return mm;
    }();
    BIO* b = BIO_new(m);
    if (b != nullptr) BIO_set_data(b, e);
    return b;
  }
};

TLSEngine::TLSEngine(SSL_CTX* ctx, const char* name, std::size_t headroom) : headroom_(headroom) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return;
  BIO* b = BIOMethods::make(this, name);
  if (b == nullptr) {
    SSL_free(ssl);
    return;
  }
  SSL_set_bio(ssl, b, b);  // one BIO both ways, owned by the SSL
  // OpenSSL's own record buffers are given back while the connection is idle.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  ssl_ = ssl;
}

TLSEngine::TLSEngine(TLSEngine&& o) noexcept
    : ssl_(std::exchange(o.ssl_, nullptr)),
      in_(std::move(o.in_)),
      inPos_(std::exchange(o.inPos_, 0)),
      inEnd_(std::exchange(o.inEnd_, 0)),
      out_(std::move(o.out_)),
      headroom_(o.headroom_) {
  if (ssl_ != nullptr) BIO_set_data(SSL_get_rbio(ssl_), this);  // the BIO reads and writes our buffers now
}

TLSEngine::~TLSEngine() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TLSEngine::setRole(asio::ssl::stream_base::handshake_type role) {
  if (ssl_ == nullptr) return;
  if (role == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

std::span<std::uint8_t> TLSEngine::room(std::size_t size) {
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
  return {in_.data() + inEnd_, in_.size() - inEnd_};
}

std::span<std::uint8_t> TLSEngine::freshInput(std::size_t size) {
  inPos_ = inEnd_ = 0;
  if (in_.empty()) in_ = ByteBuffer(size);
  return in_.span();
}

void TLSEngine::releaseInput() {
  inPos_ = inEnd_ = 0;
  in_ = ByteBuffer();
}

bool TLSEngine::midRecord() const { return inPos_ != inEnd_ || (ssl_ != nullptr && SSL_has_pending(ssl_) != 0); }

void TLSEngine::appendRecords(const std::uint8_t* p, std::size_t n) {
  if (out_.empty()) out_.resize(headroom_);
  out_.insert(out_.end(), p, p + n);
}

std::vector<std::uint8_t> TLSEngine::takeOutput() {
  std::vector<std::uint8_t> batch;
  batch.swap(out_);
  return batch;
}

void TLSEngine::giveBack(std::vector<std::uint8_t>&& batch) {
  if (!out_.empty()) return;
  batch.clear();
  out_.swap(batch);
}

std::span<const std::uint8_t> TLSEngine::output() const {
  if (!hasOutput()) return {};
  return std::span(out_).subspan(headroom_);
}

void TLSEngine::consumed(std::size_t n) {
  if (n == 0) return;
  out_.erase(out_.begin() + std::ptrdiff_t(headroom_), out_.begin() + std::ptrdiff_t(headroom_ + n));
}

TLSEngine::HandshakeStep TLSEngine::handshake() {
  if (ssl_ == nullptr) return {false, false, asio::ssl::error::unspecified_system_error};
  clearErrors();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return {true, false, {}};
  if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return {false, true, {}};
  return {false, false, sslError(ssl_, r)};
}

TLSEngine::Step TLSEngine::read(std::span<std::uint8_t> p) {
  Step st;
  if (ssl_ == nullptr) {
    st.ec = asio::ssl::error::unspecified_system_error;
    return st;
  }
  while (st.n < p.size()) {
    clearErrors();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, p.data() + st.n, p.size() - st.n, &n);
    if (r != 1) {
      if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) {
        st.wantRead = true;
      } else {
        st.ec = sslError(ssl_, r);
      }
      break;
    }
    st.n += n;  // another whole record may be here already
  }
  return st;
}

TLSEngine::Step TLSEngine::write(std::span<const std::uint8_t> p) {
  Step st;
  if (ssl_ == nullptr) {
    st.ec = asio::ssl::error::unspecified_system_error;
    return st;
  }
  clearErrors();
  // The BIO takes everything, so a write finishes at once, as whole records.
  int r = SSL_write_ex(ssl_, p.data(), p.size(), &st.n);
  if (r != 1) {
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) {
      st.wantRead = true;
    } else {
      st.ec = sslError(ssl_, r);
    }
  }
  return st;
}

TLSEngine::ShutdownStep TLSEngine::shutdown() {
  if (ssl_ == nullptr) return {false, asio::ssl::error::unspecified_system_error};
  clearErrors();
  int r = SSL_shutdown(ssl_);
  if (r < 0) return {false, sslError(ssl_, r)};
  return {r == 1, {}};
}

error_code sslError(SSL* ssl, int ret) {
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) {
    unsigned long code = ERR_get_error();
    if (code != 0) return error_code(int(code), asio::error::get_ssl_category());
  }
  return asio::ssl::error::unspecified_system_error;
}

// The queue is nearly always empty already, and looking is cheaper than clearing all its slots.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

bool pinKeyExchange(SSL_CTX* ctx) { return SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) == 1; }

}  // namespace tolvane::wire
