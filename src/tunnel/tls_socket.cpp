#include "tunnel/tls_socket.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tunnel/sockio.h"
#include "tunnel/tls_bio.h"

namespace tolvane::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The largest record: header, 16 KiB of plaintext and what TLS adds.
constexpr std::size_t kMaxRecord = 16384 + 256 + 5;
// The input buffer holds one record at first (a control connection stays small) and grows
// once a read fills it, so a busy connection takes several records per system call.
constexpr std::size_t kInFirst = kMaxRecord;
constexpr std::size_t kInBusy = 4 * kMaxRecord;
}  // namespace

TLSSocket::TLSSocket(asio::any_io_executor ex, asio::ssl::context& ctx)
    : sock_(ex), sent_(ex, asio::steady_timer::time_point::max()) {
  ssl_ = newOwnedSSL(ctx.native_handle(), this, "tolvane relay link");
}

TLSSocket::~TLSSocket() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TLSSocket::set_verify_mode(asio::ssl::verify_mode v) {
  if (ssl_ != nullptr) SSL_set_verify(ssl_, int(v), SSL_get_verify_callback(ssl_));
}

void TLSSocket::appendRecords(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }

asio::awaitable<error_code> TLSSocket::flush() {
  while (sending_) co_await sent_.async_wait(kTuple);
  if (sendError_) co_return sendError_;
  if (out_.empty()) co_return error_code();
  // Records written while these are on their way collect in out_ and leave after them.
  sending_ = true;
  std::vector<std::uint8_t> batch;
  batch.swap(out_);
  auto [ec, n] = co_await writeAll(sock_, asio::buffer(batch));
  if (out_.empty()) {
    batch.clear();
    out_.swap(batch);  // its room serves the next records
  }
  sending_ = false;
  sendError_ = ec;
  sent_.cancel();
  co_return ec;
}

void TLSSocket::sendNow() {
  if (sending_ || out_.empty() || sendError_) return;
  error_code ec;
  if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
  std::size_t n = ec ? 0 : sock_.write_some(asio::buffer(out_), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    sendError_ = ec;
    return;
  }
  out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(n));
}

asio::awaitable<error_code> TLSSocket::fill() {
  if (in_.empty()) in_.grow(kInFirst);
  OwnerBIO<TLSSocket>::makeRoom(this);
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_), kTuple);
  if (ec) co_return ec;
  inEnd_ += n;
  if (inEnd_ == in_.size() && in_.size() < kInBusy) in_.grow(kInBusy);
  co_return error_code();
}

asio::awaitable<error_code> TLSSocket::handshake(asio::ssl::stream_base::handshake_type role) {
  if (ssl_ == nullptr) co_return asio::ssl::error::unspecified_system_error;
  if (role == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    auto [done, wantRead, ec] = stepHandshake(ssl_);
    // What the handshake wrote goes out first, alerts included: a refused peer learns why.
    if (auto f = co_await flush()) co_return ec ? ec : f;
    if (done) co_return error_code();
    if (!wantRead) co_return ec;
    if (auto f = co_await fill()) co_return f == asio::error::eof ? error_code(asio::ssl::error::stream_truncated) : f;
  }
}

asio::awaitable<TLSSocket::IOResult> TLSSocket::readSome(std::span<const asio::mutable_buffer> bufs) {
  if (ssl_ == nullptr) co_return IOResult{asio::ssl::error::unspecified_system_error, 0};
  std::size_t got = 0;
  std::size_t i = 0, off = 0;  // the buffer being filled, and how far
  for (;;) {
    int e = SSL_ERROR_NONE;
    error_code ec;
    while (i < bufs.size()) {
      if (off == bufs[i].size()) {
        ++i;
        off = 0;
        continue;
      }
      ERR_clear_error();
      std::size_t n = 0;
      int r = SSL_read_ex(ssl_, static_cast<std::uint8_t*>(bufs[i].data()) + off, bufs[i].size() - off, &n);
      if (r != 1) {
        e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ) ec = sslError(ssl_, r);
        break;
      }
      got += n;
      off += n;
    }
    // Reading can make TLS answer (a key update).
    sendNow();
    if (got > 0 || bufs.size() == 0) co_return IOResult{error_code(), got};
    if (ec) co_return IOResult{ec, 0};
    if (auto f = co_await fill()) {
      // The relay ends connections without a closing alert, as Asio's TLS stream reports it.
      if (f == asio::error::eof) f = asio::ssl::error::stream_truncated;
      co_return IOResult{f, 0};
    }
  }
}

asio::awaitable<TLSSocket::IOResult> TLSSocket::write(std::span<const asio::const_buffer> bufs) {
  if (ssl_ == nullptr) co_return IOResult{asio::ssl::error::unspecified_system_error, 0};
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  // A few small pieces (a frame header and its payload) go into one record.
  std::vector<std::uint8_t> joined;
  std::array<asio::const_buffer, 1> one;
  if (bufs.size() > 1 && total <= 16384) {
    joined.reserve(total);
    for (const auto& b : bufs) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      joined.insert(joined.end(), p, p + b.size());
    }
    one[0] = asio::buffer(joined);
    bufs = one;
  }
  for (const auto& b : bufs) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    std::size_t at = 0;
    while (at < b.size()) {
      const std::size_t chunk = std::min(kWriteChunk, b.size() - at);
      ERR_clear_error();
      std::size_t n = 0;
      // The BIO takes everything, so a write finishes at once, as whole records.
      int r = SSL_write_ex(ssl_, p + at, chunk, &n);
      if (r != 1) {
        error_code ec = sslError(ssl_, r);
        co_return IOResult{ec, 0};
      }
      at += n;
      // Sent in turn with a reader's records: whoever sends takes all that is there.
      while (!out_.empty()) {
        if (auto ec = co_await flush()) co_return IOResult{ec, 0};
      }
    }
  }
  co_return IOResult{error_code(), total};
}

}  // namespace tolvane::tunnel
