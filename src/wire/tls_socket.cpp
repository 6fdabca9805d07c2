#include "wire/tls_socket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/ssl.h>

#include "wire/sockio.h"

namespace tolvane::wire {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The input buffer holds one record at first (a control connection stays small) and grows
// once a read fills it, so a busy connection takes several records per system call.
constexpr std::size_t kInFirst = kMaxRecord;
constexpr std::size_t kInBusy = 4 * kMaxRecord;
}  // namespace

template <class Next>
BasicTLSSocket<Next>::BasicTLSSocket(asio::any_io_executor ex, asio::ssl::context& ctx)
    : next_(ex),
      tls_(ctx.native_handle(), "tolvane relay link"),
      ssl_(tls_.ssl()),
      sendLock_(ex),
      fills_(ex) {}

template <class Next>
BasicTLSSocket<Next>::BasicTLSSocket(Next next, asio::ssl::context& ctx)
    : next_(std::move(next)),
      tls_(ctx.native_handle(), "tolvane relay link"),
      ssl_(tls_.ssl()),
      sendLock_(next_.get_executor()),
      fills_(next_.get_executor()) {}

template <class Next>
BasicTLSSocket<Next>::BasicTLSSocket(BasicTLSSocket&& o) noexcept
    : next_(std::move(o.next_)),
      tls_(std::move(o.tls_)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      inNext_(o.inNext_),
      lean_(o.lean_),
      earlyServer_(o.earlyServer_),
      earlyReading_(o.earlyReading_),
      earlyWaiting_(o.earlyWaiting_),
      early_(std::move(o.early_)),
      sendLock_(std::move(o.sendLock_)),
      fills_(std::move(o.fills_)),
      sendError_(o.sendError_) {}

template <class Next>
BasicTLSSocket<Next>::~BasicTLSSocket() = default;

template <class Next>
void BasicTLSSocket<Next>::set_verify_mode(asio::ssl::verify_mode v) {
  if (ssl_ != nullptr) SSL_set_verify(ssl_, int(v), SSL_get_verify_callback(ssl_));
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::flush() {
  auto sending = co_await sendLock_.lock();
  if (sendError_) co_return sendError_;
  if (!tls_.hasOutput()) co_return error_code();
  // Records written while these are on their way collect afresh and leave after them.
  std::vector<std::uint8_t> batch = tls_.takeOutput();
  auto [ec, n] = co_await writeAll(next_, asio::buffer(batch));
  tls_.giveBack(std::move(batch));  // its room serves the next records
  sendError_ = ec;
  co_return ec;
}

template <class Next>
void BasicTLSSocket<Next>::sendNow() {
  if (sendLock_.locked() || !tls_.hasOutput() || sendError_) return;
  error_code ec;
  auto& sock = plainSocket(next_);
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  const auto out = tls_.output();
  std::size_t n = ec ? 0 : sock.write_some(asio::buffer(out.data(), out.size()), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    sendError_ = ec;
    return;
  }
  tls_.consumed(n);
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::fill() {
  if (lean_ && !earlyWaiting_ && tls_.inputTaken()) co_return co_await fillLean();
  auto room = tls_.room(kInFirst);
  auto [ec, n] = co_await next_.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
  if (ec) co_return ec;
  tls_.received(n);
  if (tls_.inputFull() && tls_.inputSize() < kInBusy) tls_.growInput(kInBusy);
  co_return error_code();
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::fillShared() {
  co_return co_await fills_.run<error_code>([this] { return fill(); });
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::fillLean() {
  auto& sock = plainSocket(next_);
  error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    // After a short read the socket is taken as empty and the read that would say so is
    // skipped: the wait below registers the socket again, which reports it at once if bytes
    // came in the meantime.
    if (!inDrained_) {
      auto buf = tls_.freshInput(inNext_);
      std::size_t n = sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec) {
        tls_.received(n);
        inDrained_ = n < buf.size();
        // A read that fills the buffer asks for the busy size, from now on; a short one for the
        // first size once the buffer is given back.
        if (n == buf.size() && buf.size() < kInBusy) {
          tls_.growInput(kInBusy);
          inNext_ = kInBusy;
        } else if (n < kInFirst) {
          inNext_ = kInFirst;
        }
        co_return error_code();
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    }
    inDrained_ = false;
    tls_.releaseInput();
    auto [wec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
    if (wec) co_return wec;
  }
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::handshake(asio::ssl::stream_base::handshake_type role) {
  tls_.setRole(role);
  co_return co_await runHandshake();
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::runHandshake() {
  for (;;) {
    auto [done, wantRead, ec] = tls_.handshake();
    // What the handshake wrote goes out first, alerts included: a refused peer learns why.
    if (auto f = co_await flush()) co_return ec ? ec : f;
    if (done) co_return error_code();
    if (!wantRead) co_return ec;
    if (auto f = co_await fill()) co_return f == asio::error::eof ? error_code(asio::ssl::error::stream_truncated) : f;
  }
}

namespace {
// One call of SSL_read_early_data: its result, the bytes, and the error unless it waits for
// the peer. The engine's BIO serves its buffers.
struct EarlyRead {
  int r = SSL_READ_EARLY_DATA_ERROR;
  std::size_t n = 0;
  error_code ec;
};
EarlyRead readEarlyStep(SSL* ssl, std::uint8_t* p, std::size_t size) {
  EarlyRead e;
  clearErrors();
  e.r = SSL_read_early_data(ssl, p, size, &e.n);
  if (e.r == SSL_READ_EARLY_DATA_ERROR && SSL_get_error(ssl, e.r) != SSL_ERROR_WANT_READ) e.ec = sslError(ssl, e.r);
  return e;
}
}  // namespace

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::acceptEarly() {
  if (ssl_ == nullptr) co_return asio::ssl::error::unspecified_system_error;
  tls_.setRole(asio::ssl::stream_base::server);
  // Early data is at most what the context takes (recv_max_early_data); a request is small.
  constexpr std::size_t kPiece = 4096;
  for (;;) {
    early_.resize(kPiece);
    auto st = readEarlyStep(ssl_, early_.data(), early_.size());
    // The server's flight (or an alert) goes out first.
    if (auto f = co_await flush()) co_return st.ec ? st.ec : f;
    if (st.r == SSL_READ_EARLY_DATA_SUCCESS) {
      early_.resize(st.n);
      earlyServer_ = earlyReading_ = earlyWaiting_ = true;
      if (st.n == 0) continue;
      co_return error_code();
    }
    early_ = std::vector<std::uint8_t>();
    if (st.r == SSL_READ_EARLY_DATA_FINISH) {
      // No early data, or none accepted: the handshake as without it.
      if (SSL_is_init_finished(ssl_)) co_return error_code();
      co_return co_await runHandshake();
    }
    if (st.ec) co_return st.ec;
    if (auto f = co_await fill()) co_return f == asio::error::eof ? error_code(asio::ssl::error::stream_truncated) : f;
  }
}

template <class Next>
bool BasicTLSSocket<Next>::inEarlyData() const {
  return earlyWaiting_ && ssl_ != nullptr && !SSL_is_init_finished(ssl_);
}

template <class Next>
void BasicTLSSocket<Next>::earlyHandshakeDone() {
  earlyWaiting_ = false;
  if constexpr (std::is_same_v<Next, boost::beast::tcp_stream>) next_.expires_never();
}

template <class Next>
asio::awaitable<typename BasicTLSSocket<Next>::IOResult> BasicTLSSocket<Next>::readEarly(
    std::span<const asio::mutable_buffer> bufs) {
  if (!early_.empty()) {
    std::size_t got = asio::buffer_copy(bufs, asio::buffer(early_));
    early_.erase(early_.begin(), early_.begin() + std::ptrdiff_t(got));
    if (early_.empty()) early_ = std::vector<std::uint8_t>();
    co_return IOResult{error_code(), got};
  }
  asio::mutable_buffer into;
  for (const auto& b : bufs) {
    if (b.size() > 0) {
      into = b;
      break;
    }
  }
  while (earlyReading_) {
    auto st = readEarlyStep(ssl_, static_cast<std::uint8_t*>(into.data()), into.size());
    sendNow();
    if (st.r == SSL_READ_EARLY_DATA_SUCCESS) {
      if (st.n > 0) co_return IOResult{error_code(), st.n};
      continue;
    }
    if (st.r == SSL_READ_EARLY_DATA_FINISH) {
      earlyReading_ = false;
      break;
    }
    if (st.ec) co_return IOResult{st.ec, 0};
    error_code f;
    if (fills_.reading()) {
      co_await fills_.waitForRead();
    } else {
      fills_.begin();
      f = co_await fill();
      fills_.end();
    }
    if (f) co_return IOResult{f == asio::error::eof ? error_code(asio::ssl::error::stream_truncated) : f, 0};
  }
  co_return IOResult{error_code(), 0};
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::finishHandshake() {
  if (ssl_ == nullptr) co_return asio::ssl::error::unspecified_system_error;
  if (!early_.empty()) co_return asio::ssl::error::unexpected_result;
  if (earlyReading_) {
    std::array<std::uint8_t, 1> one;
    std::array<asio::mutable_buffer, 1> b{asio::buffer(one)};
    auto [ec, n] = co_await readEarly(b);
    if (ec) co_return ec;
    if (n > 0) co_return asio::ssl::error::unexpected_result;
  }
  if (!earlyWaiting_) co_return error_code();
  auto ec = co_await runHandshake();
  if (!ec) earlyHandshakeDone();
  co_return ec;
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::handshakeSending(std::span<const std::uint8_t> early, bool& accepted) {
  accepted = false;
  if (ssl_ == nullptr) co_return asio::ssl::error::unspecified_system_error;
  tls_.setRole(asio::ssl::stream_base::client);
  SSL_SESSION* session = SSL_get0_session(ssl_);
  if (session != nullptr && !early.empty() && SSL_SESSION_get_max_early_data(session) >= early.size()) {
    clearErrors();
    std::size_t n = 0;
    // The ClientHello and the early data land in the output together and leave in one write,
    // with the SYN on a Fast Open connection.
    if (SSL_write_early_data(ssl_, early.data(), early.size(), &n) != 1) {
      error_code ec = sslError(ssl_, 0);
      co_await flush();
      co_return ec;
    }
  }
  auto ec = co_await runHandshake();
  if (!ec) accepted = SSL_get_early_data_status(ssl_) == SSL_EARLY_DATA_ACCEPTED;
  co_return ec;
}

template <class Next>
asio::awaitable<typename BasicTLSSocket<Next>::IOResult> BasicTLSSocket<Next>::readSome(
    std::span<const asio::mutable_buffer> bufs) {
  if (ssl_ == nullptr) co_return IOResult{asio::ssl::error::unspecified_system_error, 0};
  if (asio::buffer_size(bufs) == 0) co_return IOResult{error_code(), 0};
  if (earlyReading_ || !early_.empty()) {
    auto [ec, n] = co_await readEarly(bufs);
    if (ec || n > 0) co_return IOResult{ec, n};
  }
  std::size_t got = 0;
  std::size_t i = 0, off = 0;  // the buffer being filled, and how far
  for (;;) {
    error_code ec;
    while (i < bufs.size()) {
      if (off == bufs[i].size()) {
        ++i;
        off = 0;
        continue;
      }
      auto st = tls_.read({static_cast<std::uint8_t*>(bufs[i].data()) + off, bufs[i].size() - off});
      got += st.n;
      off += st.n;
      if (st.ec || st.wantRead) {
        ec = st.ec;
        break;
      }
    }
    // Reading can make TLS answer (a key update).
    sendNow();
    if (earlyWaiting_ && SSL_is_init_finished(ssl_)) earlyHandshakeDone();
    if (got > 0) co_return IOResult{error_code(), got};
    if (ec) co_return IOResult{ec, 0};
    // The common case of fillShared() written out: a waiting read holds no frame more than it needs.
    error_code f;
    if (fills_.reading()) {
      co_await fills_.waitForRead();
    } else {
      fills_.begin();
      f = co_await fill();
      fills_.end();
    }
    if (f) {
      // The relay ends connections without a closing alert, as Asio's TLS stream reports it.
      if (f == asio::error::eof) f = asio::ssl::error::stream_truncated;
      co_return IOResult{f, 0};
    }
  }
}

template <class Next>
TLSEngine::Step BasicTLSSocket<Next>::writeEarlyStep(const std::uint8_t* p, std::size_t n) {
  TLSEngine::Step st;
  clearErrors();
  if (SSL_write_early_data(ssl_, p, n, &st.n) != 1) st.ec = sslError(ssl_, 0);
  return st;
}

template <class Next>
asio::awaitable<typename BasicTLSSocket<Next>::IOResult> BasicTLSSocket<Next>::write(std::span<const asio::const_buffer> bufs) {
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
      // Before the client's Finished of an early-data connection: as 0.5-RTT data.
      auto st = inEarlyData() ? writeEarlyStep(p + at, chunk) : tls_.write({p + at, chunk});
      if (st.ec) co_return IOResult{st.ec, 0};
      if (st.wantRead) {
        // A TLS 1.2 renegotiation under way: what it wrote goes out, and the write goes on once
        // the peer's answer is in (read here, or by the reader when one runs).
        if (auto ec = co_await flush()) co_return IOResult{ec, 0};
        if (auto ec = co_await fillShared()) co_return IOResult{ec, 0};
        continue;
      }
      at += st.n;
      // Sent in turn with a reader's records: whoever sends takes all that is there.
      while (tls_.hasOutput()) {
        if (auto ec = co_await flush()) co_return IOResult{ec, 0};
      }
    }
  }
  co_return IOResult{error_code(), total};
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::shutdown() {
  auto [done, ec] = tls_.shutdown();
  if (auto f = co_await flush(); f && !ec) ec = f;
  if (ec || done) co_return ec;  // failed, or the peer's alert is already in
  std::array<std::uint8_t, 4096> drop;
  for (;;) {
    auto st = tls_.read(drop);
    if (st.ec == asio::error::eof) co_return error_code();  // the peer's closing alert
    if (st.ec) co_return st.ec;
    if (!st.wantRead) continue;
    sendNow();
    if (auto f = co_await fill()) co_return f;
  }
}

template <class Next>
asio::awaitable<error_code> BasicTLSSocket<Next>::teardown(boost::beast::role_type role) {
  error_code ec = co_await shutdown();
  auto [tec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
      [this, role](auto h) {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, next_, std::move(h));
      },
      kTuple);
  co_return ec ? ec : tec;
}

template class BasicTLSSocket<asio::ip::tcp::socket>;
template class BasicTLSSocket<boost::beast::tcp_stream>;

}  // namespace tolvane::wire
