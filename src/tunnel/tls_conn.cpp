#include "tunnel/tls_conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/ssl.h>

namespace tolvane::tunnel {

using boost::system::error_code;
using base::ErrEOF;

namespace {
// Room for two whole records, so a 32 KiB write of the peer's is read and decrypted in one go;
// a reader with a bigger buffer gets as much room.
constexpr std::size_t kInBuffer = 2 * wire::kMaxRecord;
}  // namespace

TLSConn::TLSConn(const TLSConfig& cfg, StreamPtr s, asio::ssl::stream_base::handshake_type role)
    : ctx_(cfg.ctx),
      verifier_(cfg.verifier),
      refusal_(cfg.refusal),
      s_(std::move(s)),
      tls_(ctx_->native_handle(), "tolvane session", kMessageHeadroom) {
  if (tls_.ssl() == nullptr) return;
  cfg.attach(tls_.ssl());
  tls_.setRole(role);
}

TLSConn::~TLSConn() = default;

asio::awaitable<Result<void>> TLSConn::flush() {
  if (!tls_.hasOutput()) co_return base::ok();
  // Records written while this message is on its way (by the other direction) collect in a
  // fresh buffer and leave after it, in the order OpenSSL made them.
  std::vector<std::uint8_t> msg = tls_.takeOutput();
  auto r = co_await s_->WriteOwned(std::span(msg).subspan(kMessageHeadroom));
  tls_.giveBack(std::move(msg));
  if (!r) co_return r.error();
  co_return base::ok();
}

asio::awaitable<Result<void>> TLSConn::fill() {
  auto room = tls_.room(std::max(kInBuffer, wantIn_));
  auto r = co_await s_->Read(room);
  if (!r) co_return r.error();
  tls_.received(*r);
  co_return base::ok();
}

wire::SharedFill& TLSConn::fills() {
  if (!fills_) fills_.emplace(s_->ws().executor());
  return *fills_;
}

asio::awaitable<Result<void>> TLSConn::fillShared() {
  co_return co_await fills().run<Result<void>>([this] { return fill(); });
}

void TLSConn::start() {
  if (tls_.ssl() != nullptr && !started_) started_ = tls_.handshake();
}

asio::awaitable<error_code> TLSConn::handshake() {
  if (tls_.ssl() == nullptr) co_return asio::ssl::error::unspecified_system_error;
  for (;;) {
    auto [done, wantRead, ec] = started_ ? *std::exchange(started_, std::nullopt) : tls_.handshake();
    // A key check that could not decide tells the peer nothing; the caller drops it.
    if (!done && refusal_ && refusal_->as<CheckFailedError>() != nullptr) {
      tls_.dropOutput();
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
  if (tls_.ssl() == nullptr) co_return Error::make("tls: no connection");
  wantIn_ = p.size();
  std::size_t got = 0;
  for (;;) {
    auto st = tls_.read(p.subspan(got));
    got += st.n;
    if (got == p.size()) break;
    error_code ec = st.ec;
    // Reading can make TLS answer (a key update): that goes out before anything else.
    if (tls_.hasOutput()) {
      if (auto f = co_await flush(); !f) co_return f.error();
    }
    if (got > 0) break;
    if (ec == asio::error::eof) co_return ErrEOF;  // a closing alert, should a peer send one
    if (ec) co_return Error::wrap("tls: ", Error::from(ec));
    // fillShared() written out: a waiting read holds no frame more than it needs.
    Result<void> f;
    if (fills().reading()) {
      co_await fills().waitForRead();
    } else {
      fills().begin();
      f = co_await fill();
      fills().end();
    }
    if (!f) {
      if (!f.error().is(ErrEOF)) co_return f.error();
      // The stream ended: cleanly at a record boundary, or inside a record.
      if (!tls_.midRecord()) co_return ErrEOF;
      co_return Error::make("tls: unexpected EOF inside a record");
    }
  }
  co_return got;
}

asio::awaitable<Result<std::size_t>> TLSConn::write(std::span<const std::uint8_t> p) {
  if (p.empty()) co_return std::size_t(0);
  if (tls_.ssl() == nullptr) co_return Error::make("tls: no connection");
  std::size_t done = 0;
  while (done < p.size()) {
    std::size_t chunk = std::min(kMaxPlain, p.size() - done);
    auto st = tls_.write(p.subspan(done, chunk));
    auto f = co_await flush();
    if (st.ec) co_return Error::wrap("tls: ", Error::from(st.ec));
    if (!f) co_return f.error();
    if (st.wantRead) {
      // A TLS 1.2 renegotiation under way: what it wrote has gone out, and the write goes on
      // once the peer's answer is in (read here, or by the reader when one runs).
      if (auto r = co_await fillShared(); !r) {
        if (r.error().is(ErrEOF)) co_return Error::wrap("tls: ", Error::from(asio::ssl::error::stream_truncated));
        co_return r.error();
      }
      continue;
    }
    done += st.n;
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
