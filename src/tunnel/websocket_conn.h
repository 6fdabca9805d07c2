// The WebSocket connection itself: frames in and out, one writer at a time, ping, close and
// abort. Its client-side dial and upgrade are in websocket_dial.cpp; only the files that
// make connections include this.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "base/wake_event.h"
#include "base/write_lock.h"
#include "wire/sockio.h"
#include "wire/tls_socket.h"
#include "tunnel/websocket.h"
#include "wire/ws_codec.h"
#include "wire/ws_handshake.h"

namespace tolvane::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using base::Context;
using base::ErrClosedConn;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a close handshake waits for the peer before the connection is dropped.
inline constexpr base::Duration kCloseTimeout = std::chrono::seconds(5);
static_assert(kMessageHeadroom >= ws::kMaxHeader);

struct PingState {
  explicit PingState(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;  // the time limit; a pong cancels it
  std::string payload;
  bool writing = true;
  bool expired = false;
  bool ponged = false;
};

// Client frames are masked through a buffer of at most this size.
inline constexpr std::size_t kMaskChunk = 64 * 1024;

// What the peer answered to an upgrade request.
struct UpgradeAnswer {
  int status = 0;  // 0 when no whole response header arrived
  int version = 0;
  std::string statusText;
  std::string body;  // of a refusal: at most its first kRefusalBody bytes
  std::string date;
  std::string connection, upgrade, accept;  // of a 101
  std::string after;                        // of a 101: bytes read past the header, the first of the frames
};

// One WebSocket over a TCP socket (ws) or TLS over a TCP socket (wss, wire/tls_socket.h). Beast's HTTP parser
// reads the upgrade; the frames are read and written here, straight between the socket and
// the caller's buffers.
template <class Next>
class Conn final : public WebSocket, public std::enable_shared_from_this<Conn<Next>> {
  static constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;

 public:
  template <class... A>
  explicit Conn(std::shared_ptr<ssl::context> tls, A&&... a) : tls_(std::move(tls)), next_(std::forward<A>(a)...) {}

  asio::awaitable<Result<Piece>> readSome(std::span<std::uint8_t> into) override {
    auto self = this->shared_from_this();
    if (into.empty()) co_return Error::make("websocket: read into an empty buffer");
    if (state_ == State::Aborted || state_ == State::Connecting) co_return ErrClosedConn;
    reading_ = true;
    auto r = co_await readFrames(into);
    reading_ = false;
    if (!r) closeWait_.notify();  // a close waiting for this reader goes on
    co_return r;
  }

  asio::awaitable<Result<void>> write(MessageType t, std::span<const std::uint8_t> bytes) override {
    auto self = this->shared_from_this();
    auto turn = co_await writeLock_.lock();
    if (!turn || state_ != State::Open) co_return ErrClosedConn;
    if (auto ec = co_await writeFrame(t == MessageType::Binary ? ws::Binary : ws::Text, bytes)) {
      co_return writeError(ec);
    }
    co_return base::ok();
  }

  // The frame header goes in front of the bytes, and a client's payload is masked in place:
  // header and payload leave in one write.
  asio::awaitable<Result<void>> writeOwned(MessageType t, std::span<std::uint8_t> bytes) override {
    auto self = this->shared_from_this();
    auto turn = co_await writeLock_.lock();
    if (!turn || state_ != State::Open) co_return ErrClosedConn;
    const std::uint8_t op = t == MessageType::Binary ? ws::Binary : ws::Text;
    const std::size_t hs = ws::headerSize(bytes.size(), client_);
    std::uint8_t* h = bytes.data() - hs;
    if (client_) {
      std::array<std::uint8_t, 4> key;
      if (!maskKey(key)) co_return Error::make("websocket: no random bytes for a mask key");
      ws::putMaskedHeader(h, true, op, bytes.size(), key);
      ws::unmask(bytes.data(), bytes.size(), key, 0);
    } else {
      ws::putHeader(h, true, op, bytes.size());
    }
    auto [ec, n] = co_await wire::writeAll(next_, asio::buffer(h, hs + bytes.size()));
    if (ec) co_return writeError(ec);
    co_return base::ok();
  }

  asio::awaitable<Result<void>> ping(base::Duration limit) override {
    auto self = this->shared_from_this();
    auto st = std::make_shared<PingState>(next_.get_executor());
    st->payload = std::to_string(++pingSeq_);
    st->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
    pings_.push_back(st);
    auto forget = base::onExit([this, st] {
      std::erase(pings_, st);
      st->timer.cancel();
    });
    // A ping that cannot even be written in time finds the connection unusable.
    st->timer.async_wait([weak = this->weak_from_this(), st](error_code ec) {
      if (ec) return;
      st->expired = true;
      if (st->writing) {
        if (auto c = weak.lock()) c->abort();
      }
    });
    const Error timeout = Error::wrap("websocket ping: ", base::ErrDeadlineExceeded);

    {
      auto turn = co_await writeLock_.lock();
      if (!turn || state_ != State::Open) co_return st->expired ? timeout : ErrClosedConn;
      auto ec = co_await writeFrame(ws::Ping, base::asBytes(st->payload));
      st->writing = false;
      if (ec) co_return st->expired ? timeout : writeError(ec);
    }
    if (!st->ponged && !st->expired && state_ != State::Aborted) {
      co_await st->timer.async_wait(kTuple);
    }
    if (st->ponged) co_return base::ok();
    if (state_ == State::Aborted) co_return ErrClosedConn;
    co_return timeout;
  }

  // Our close frame, then the peer's answer: read by the running reader, or here when none
  // runs. The time limit drops the connection.
  asio::awaitable<Result<void>> close(std::uint16_t status, std::string reason) override {
    auto self = this->shared_from_this();
    auto turn = co_await writeLock_.lock();
    if (!turn || state_ != State::Open) co_return ErrClosedConn;
    state_ = State::CloseSent;
    asio::steady_timer dog(next_.get_executor(), std::chrono::duration_cast<asio::steady_timer::duration>(kCloseTimeout));
    dog.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->abort();
    });
    std::array<std::uint8_t, ws::kMaxControl> payload;  // the reason cut to what fits, between characters
    const std::size_t n = ws::putClosePayload(payload.data(), status, reason);
    auto ec = co_await writeFrame(ws::Close, std::span(payload.data(), n));
    turn.release();  // nothing else is written after a close; the reader may still need to finish a write
    if (!ec && state_ == State::CloseSent) {
      if (reading_) {
        closeWait_.reset();  // woken by this reader's end, not an earlier one's
        co_await closeWait_.wait();
      } else {
        std::array<std::uint8_t, 512> sink;
        reading_ = true;
        while (co_await readFrames(sink)) {
        }
        reading_ = false;
      }
    }
    dog.cancel();
    if (received_.code != 0) {  // the peer's close came in
      closeTransport();
      co_return base::ok();
    }
    if (state_ == State::Aborted) co_return ErrClosedConn;
    if (ec) co_return Error::wrap("websocket close: ", Error::from(ec));
    co_return ErrClosedConn;
  }

  void abort() override {
    if (state_ == State::Aborted) return;
    state_ = State::Aborted;
    error_code ec;
    lowest().close(ec);
    writeLock_.close();
    for (auto& p : pings_) p->timer.cancel();
    closeWait_.notify();
  }

  asio::any_io_executor executor() override { return next_.get_executor(); }

  // Client side: connect (through the proxy when one is given), TLS for wss, upgrade.
  asio::awaitable<Result<void>> dial(const Context& ctx, const WebSocketURL& u, const std::optional<ProxySetting>& proxy,
                                     std::string authorization, HandshakeResponse* refused, const DialOptions& opts);

  // Server side: the upgrade of a request already read.
  asio::awaitable<Result<void>> accept(const http::request<http::string_body>& req) {
    auto refuse = [&](std::string_view why) -> asio::awaitable<Result<void>> {
      std::string res = fmt::format("HTTP/1.1 400 Bad Request\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                    why.size(), why);
      (void)co_await asio::async_write(next_, asio::buffer(res), kTuple);
      co_return Error::make(fmt::format("websocket accept: {}", why));
    };
    if (!websocket::is_upgrade(req)) co_return co_await refuse("not a WebSocket upgrade");
    if (req[http::field::sec_websocket_version] != "13") co_return co_await refuse("unsupported WebSocket version");
    const auto key = req[http::field::sec_websocket_key];
    if (!ws::validKey(key)) co_return co_await refuse("bad Sec-WebSocket-Key");
    std::string res = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        ws::acceptFor(key));
    auto [ec, n] = co_await asio::async_write(next_, asio::buffer(res), kTuple);
    if (ec) co_return Error::wrap("websocket accept: ", Error::from(ec));
    lowest().set_option(tcp::no_delay(true), ec);
    hb_.resize(kFrameAhead);
    dec_.emplace(ws::Role::Server, kMaxMessage);
    state_ = State::Open;
    co_return base::ok();
  }

 private:
  // Some bytes from the connection into bufs.
  template <std::size_t N>
  auto readNext(const std::array<asio::mutable_buffer, N>& bufs) {
    if constexpr (kTLS) {
      return next_.readSome(bufs);
    } else {
      if (!reader_) reader_.emplace(next_);
      return reader_->readSome(bufs);
    }
  }

  tcp::socket& lowest() {
    if constexpr (kTLS) {
      return next_.next_layer();
    } else {
      return next_;
    }
  }

  // One whole frame, written while holding the write lock. A client's payload is masked through a
  // bounded buffer; a server's leaves as it is, behind its header.
  asio::awaitable<error_code> writeFrame(std::uint8_t op, std::span<const std::uint8_t> payload) {
    const std::size_t hs = ws::headerSize(payload.size(), client_);
    if (!client_) {
      std::array<std::uint8_t, ws::kMaxHeader> h;
      ws::putHeader(h.data(), true, op, payload.size());
      std::array<asio::const_buffer, 2> b{asio::buffer(h.data(), hs), asio::buffer(payload.data(), payload.size())};
      auto [ec, n] = co_await wire::writeAll(next_, b);
      co_return ec;
    }
    std::array<std::uint8_t, 4> key;
    if (!maskKey(key)) co_return error_code(asio::error::no_memory);
    std::vector<std::uint8_t> buf(hs + std::min(payload.size(), kMaskChunk));
    ws::putMaskedHeader(buf.data(), true, op, payload.size(), key);
    std::size_t at = 0, off = hs, phase = 0;
    do {
      const std::size_t n = std::min(payload.size() - at, buf.size() - off);
      std::memcpy(buf.data() + off, payload.data() + at, n);
      phase = ws::unmask(buf.data() + off, n, key, phase);
      auto [ec, w] = co_await wire::writeAll(next_, asio::buffer(buf.data(), off + n));
      if (ec) co_return ec;
      at += n;
      off = 0;
    } while (at < payload.size());
    co_return error_code{};
  }

  // A control frame from the reader (a pong, a close answer), in its turn between messages.
  asio::awaitable<error_code> writeControl(std::uint8_t op, std::span<const std::uint8_t> payload) {
    auto turn = co_await writeLock_.lock();
    if (!turn) co_return error_code(asio::error::operation_aborted);
    co_return co_await writeFrame(op, payload);
  }

  void onPong(std::string_view payload) {
    for (auto& p : pings_) {
      if (p->payload == payload) {
        p->ponged = true;
        p->timer.cancel();
      }
    }
  }

  Error readError(error_code ec) const {
    if (state_ == State::Aborted) return ErrClosedConn;
    if (ec == websocket::error::closed || received_.code != 0) return Error::record(received_);
    if (ec == websocket::error::message_too_big) {
      return Error::make(fmt::format("websocket: message larger than {} bytes", kMaxMessage));
    }
    return Error::wrap("websocket: ", Error::from(ec));
  }

  // The next bytes of the current or next data message.
  asio::awaitable<Result<Piece>> readFrames(std::span<std::uint8_t> into) {
    if (pending_) co_return std::exchange(pending_, Error());
    if (state_ == State::CloseReceived || state_ == State::Failed) {
      co_return received_.code != 0 ? Error::record(received_) : ErrClosedConn;
    }
    if (!dec_->inFrame()) {
      if (auto ec = co_await nextDataFrame()) co_return readError(ec);
      if (dec_->payloadLeft() == 0) co_return endPiece(into.data(), 0);  // an empty frame
    }
    // What is already here, then one read straight into the caller's buffer that also takes
    // in whatever follows the frame, up to hb_'s size (the next frame header, mostly).
    std::uint64_t remain = dec_->payloadLeft();
    std::size_t got = std::min<std::uint64_t>({hbEnd_ - hbBeg_, remain, into.size()});
    std::memcpy(into.data(), hb_.data() + hbBeg_, got);
    hbBeg_ += got;
    remain -= got;
    if (remain > 0 && got < into.size()) {
      hbBeg_ = hbEnd_ = 0;
      std::size_t want = std::min<std::uint64_t>(into.size() - got, remain);
      std::array<asio::mutable_buffer, 2> bufs{asio::buffer(into.data() + got, want),
                                               asio::buffer(hb_.data(), want == remain ? hb_.size() : 0)};
      auto [ec, n] = co_await readNext(bufs);
      if (ec) {
        if (got == 0) co_return readError(ec);
        pending_ = readError(ec);
      } else {
        std::size_t mine = std::min(n, want);
        got += mine;
        hbEnd_ = n - mine;
      }
    }
    co_return endPiece(into.data(), got);
  }

  // The n bytes of the current frame now at p: unmasked (a server's reads) and checked.
  Result<Piece> endPiece(std::uint8_t* p, std::size_t n) {
    auto r = dec_->payload(p, n);
    if (r.fault != ws::Fault::None) {
      fail(ws::closeCodeOf(r.fault));
      return readError(ws::errorOf(r.fault));
    }
    return Piece{dec_->text() ? MessageType::Text : MessageType::Binary, n, r.ended};
  }

  // Reads frames until a data frame's header, answering control frames on the way. A broken
  // frame fails the connection with the close code the protocol asks for.
  asio::awaitable<error_code> nextDataFrame() {
    for (;;) {
      // A whole header, and a control frame's payload with it.
      ws::Decoder::Frame f;
      for (;;) {
        const std::size_t have = hbEnd_ - hbBeg_;
        std::uint8_t* p = hb_.data() + hbBeg_;
        f = dec_->next(p, have);
        if (f.kind != ws::Decoder::Frame::Partial) break;
        if (hbBeg_ > 0) {
          std::memmove(hb_.data(), p, have);
          hbBeg_ = 0;
          hbEnd_ = have;
        }
        auto [ec, n] = co_await readNext(std::array{asio::buffer(hb_.data() + hbEnd_, hb_.size() - hbEnd_)});
        if (ec) co_return ec;
        hbEnd_ += n;
      }
      if (f.kind == ws::Decoder::Frame::Bad) {
        fail(ws::closeCodeOf(f.fault));
        co_return ws::errorOf(f.fault);
      }
      hbBeg_ += f.size;
      if (f.kind == ws::Decoder::Frame::Data) co_return error_code{};
      const std::size_t n = f.payload.size();
      if (f.op == ws::Pong) {
        onPong(std::string_view(reinterpret_cast<const char*>(f.payload.data()), n));
        continue;
      }
      if (f.op == ws::Ping) {
        if (state_ != State::Open) continue;
        std::array<std::uint8_t, ws::kMaxControl> echo;
        std::memcpy(echo.data(), f.payload.data(), n);
        if (auto ec = co_await writeControl(ws::Pong, std::span(echo.data(), n))) co_return ec;
        continue;
      }
      const bool answer = state_ == State::Open;  // else it answers ours
      if (state_ != State::Aborted) state_ = State::CloseReceived;
      received_ = CloseError{f.closeCode, std::string(f.closeReason)};
      if (answer) {
        // Answered with its code; then the connection is done.
        std::array<std::uint8_t, ws::kMaxControl> code;
        const std::size_t cn = ws::putClosePayload(code.data(), f.closeCode, {});
        (void)co_await writeControl(ws::Close, std::span(code.data(), cn));
      }
      closeTransport();
      co_return websocket::error::closed;
    }
  }

  // A broken frame from the peer: a close with code goes out when none has, then the
  // connection is dropped. Written in the background; the reader reports the error at once.
  void fail(std::uint16_t code) {
    if (state_ != State::Open) {
      if (state_ == State::CloseSent) state_ = State::Failed;
      closeTransport();
      return;
    }
    state_ = State::Failed;  // nothing more is read or written
    auto self = this->shared_from_this();
    asio::co_spawn(
        next_.get_executor(),
        [self, code]() -> asio::awaitable<void> {
          std::array<std::uint8_t, 2> c{std::uint8_t(code >> 8), std::uint8_t(code)};
          (void)co_await self->writeControl(ws::Close, c);
          self->closeTransport();
        },
        asio::detached);
  }

  void closeTransport() {
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  // A fresh mask key for each frame, from OpenSSL's random generator, drawn 64 bytes at a time.
  bool maskKey(std::array<std::uint8_t, 4>& k) {
    if (keyPos_ == keys_.size()) {
      if (RAND_bytes(keys_.data(), int(keys_.size())) != 1) return false;
      keyPos_ = 0;
    }
    std::memcpy(k.data(), keys_.data() + keyPos_, 4);
    keyPos_ += 4;
    return true;
  }

  Error writeError(error_code ec) const {
    if (state_ != State::Open && state_ != State::CloseSent) return ErrClosedConn;
    return Error::wrap("websocket: ", Error::from(ec));
  }

  asio::awaitable<Result<void>> connectThroughProxy(const WebSocketURL& u, const ProxySetting& p);
  // Sends req (unless it went as early data already) and reads the answer, checked against key.
  asio::awaitable<Result<UpgradeAnswer>> upgrade(const std::string& key, const std::string& req, bool sent);

  std::shared_ptr<ssl::context> tls_;  // before next_: the TLS stream is made from it
  Next next_;
  std::optional<wire::SocketReader> reader_;  // plain TCP: reads next_ once the upgrade is under way
  // Where the connection is in its life; reading_ and writeLock_ say what runs meanwhile.
  enum class State : std::uint8_t {
    Connecting,     // not yet upgraded
    Open,           // messages go both ways
    CloseSent,      // our close frame is going out or out; the peer's answer is awaited
    CloseReceived,  // the peer's close came in (and is answered): nothing more is read or written
    Failed,         // the peer broke the protocol: our close with its code goes out, nothing more is read
    Aborted,        // dropped: every operation fails
  };
  State state_ = State::Connecting;
  // Frames leave one at a time, each whole, in the order their writers asked.
  base::WriteLock writeLock_{next_.get_executor()};
  std::uint64_t pingSeq_ = 0;
  std::vector<std::shared_ptr<PingState>> pings_;
  bool client_ = false;  // dialled: frames we write are masked, frames we read are not

  // The payload of a frame goes straight into the caller's buffer, and what follows it is
  // read into hb_ in the same read.
  static constexpr std::size_t kFrameAhead = 512;
  std::vector<std::uint8_t> hb_;  // bytes read past the current frame's payload: kFrameAhead, or
                                  // what came with the upgrade answer when that was more
  std::size_t hbBeg_ = 0, hbEnd_ = 0;
  std::optional<ws::Decoder> dec_;  // the frames the peer sends, once upgraded
  Error pending_;            // a read failure to report after the bytes read before it
  bool reading_ = false;     // a readSome is running
  CloseError received_;      // what it said
  base::WakeEvent closeWait_{next_.get_executor()};  // a close waiting for the reader to see the answer
  std::array<std::uint8_t, 64> keys_{};
  std::size_t keyPos_ = 64;
};

}  // namespace tolvane::tunnel
