// The BIO through which OpenSSL reads a connection's input from its owner's buffer and writes
// its records into the owner's output, with no copies or hand-offs of its own. The owner keeps
// the bytes it has read in in_, of which [inPos_, inEnd_) are not yet taken, and takes each
// record OpenSSL writes through appendRecords. Reading with nothing left asks OpenSSL to retry,
// so SSL_read and SSL_do_handshake return WANT_READ until the owner has read more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tolvane::tunnel {

template <class Owner>
struct OwnerBIO {
  static Owner* owner(BIO* b) { return static_cast<Owner*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, size_t len, size_t* written) {
    owner(b)->appendRecords(reinterpret_cast<const std::uint8_t*>(data), len);
    *written = len;
    return 1;
  }

  static int read(BIO* b, char* data, size_t len, size_t* got) {
    Owner* o = owner(b);
    BIO_clear_retry_flags(b);
    std::size_t have = o->inEnd_ - o->inPos_;
    if (have == 0) {
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    std::size_t n = std::min(have, len);
    std::memcpy(data, o->in_.data() + o->inPos_, n);
    o->inPos_ += n;
    *got = n;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return long(owner(b)->inEnd_ - owner(b)->inPos_);
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  // Moves the bytes OpenSSL has not taken to the front of o's input, with room behind them.
  static void makeRoom(Owner* o) {
    if (o->inPos_ == o->inEnd_) {
      o->inPos_ = o->inEnd_ = 0;
    } else if (o->inPos_ > 0) {
      std::memmove(o->in_.data(), o->in_.data() + o->inPos_, o->inEnd_ - o->inPos_);
      o->inEnd_ -= o->inPos_;
      o->inPos_ = 0;
    }
    // A safeguard: OpenSSL takes each record in as soon as it is whole, so this stays unused.
    if (o->inEnd_ == o->in_.size()) o->in_.grow(o->in_.size() * 2);
  }

  // A new BIO for o, or null when OpenSSL has no memory.
  static BIO* make(Owner* o, const char* name) {
    static BIO_METHOD* m = [name] {
      BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
      BIO_meth_set_write_ex(mm, write);
      BIO_meth_set_read_ex(mm, read);
      BIO_meth_set_ctrl(mm, ctrl);
      BIO_meth_set_create(mm, create);
      return mm;
    }();
    BIO* b = BIO_new(m);
    if (b != nullptr) BIO_set_data(b, o);
    return b;
  }
};

// A connection of ctx over o's buffers, or null when OpenSSL has no memory. OpenSSL's own
// record buffers are given back while the connection is idle.
template <class Owner>
SSL* newOwnedSSL(SSL_CTX* ctx, Owner* o, const char* name) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  BIO* b = OwnerBIO<Owner>::make(o, name);
  if (b == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_bio(ssl, b, b);  // one BIO both ways, owned by the SSL
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return ssl;
}

// What SSL_get_error said about ret, as Asio's TLS stream reports it. To be taken before any
// co_await: the error queue is per thread.
inline boost::system::error_code sslError(SSL* ssl, int ret) {
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
  if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) {
    unsigned long code = ERR_get_error();
    if (code != 0) return boost::system::error_code(int(code), boost::asio::error::get_ssl_category());
  }
  return boost::asio::ssl::error::unspecified_system_error;
}

// Empties this thread's OpenSSL error queue before a call whose failure SSL_get_error reads.
// The queue is nearly always empty already, and looking is cheaper than clearing all its slots.
inline void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// One step of the handshake: done, waiting for the peer's bytes, or failed with ec.
struct HandshakeStep {
  bool done = false;
  bool wantRead = false;
  boost::system::error_code ec;
};
inline HandshakeStep stepHandshake(SSL* ssl) {
  clearErrors();
  int r = SSL_do_handshake(ssl);
  if (r == 1) return {true, false, {}};
  if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) return {false, true, {}};
  return {false, false, sslError(ssl, r)};
}

}  // namespace tolvane::tunnel
