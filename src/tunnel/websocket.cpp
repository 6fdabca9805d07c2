#include "tunnel/websocket.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "platform/fast_open.h"
#include "platform/trust.h"
#include "tunnel/net.h"
#include "tunnel/sockio.h"
#include "tunnel/tls.h"
#include "tunnel/tls_socket.h"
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

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Time limits of a dial beyond the caller's context, as a platform HTTP client has them.
constexpr base::Duration kConnectTimeout = std::chrono::seconds(30);
constexpr base::Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
// How long a close handshake waits for the peer before the connection is dropped.
constexpr base::Duration kCloseTimeout = std::chrono::seconds(5);
static_assert(kMessageHeadroom >= ws::kMaxHeader);
// The part of a refusal's body that is kept.
constexpr std::size_t kRefusalBody = 200;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

bool isIP(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// host:port with brackets around an IPv6 host.
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

struct PingState {
  explicit PingState(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;  // the time limit; a pong cancels it
  std::string payload;
  bool writing = true;
  bool expired = false;
  bool ponged = false;
};

// The longest upgrade response header read; Beast's own limit for a response header.
constexpr std::size_t kMaxResponseHeader = 8 * 1024;
// Client frames are masked through a buffer of at most this size.
constexpr std::size_t kMaskChunk = 64 * 1024;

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

// One WebSocket over a TCP socket (ws) or TLS over a TCP socket (wss, tunnel/tls_socket.h). Beast's HTTP parser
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
    if (!r) closeWait_.cancel();  // a close waiting for this reader goes on
    co_return r;
  }

  asio::awaitable<Result<void>> write(MessageType t, std::span<const std::uint8_t> bytes) override {
    auto self = this->shared_from_this();
    if (!co_await takeTurn()) co_return ErrClosedConn;
    TurnGuard turn{this};
    if (state_ != State::Open) co_return ErrClosedConn;
    if (auto ec = co_await writeFrame(t == MessageType::Binary ? ws::Binary : ws::Text, bytes)) {
      co_return writeError(ec);
    }
    co_return base::ok();
  }

  // The frame header goes in front of the bytes, and a client's payload is masked in place:
  // header and payload leave in one write.
  asio::awaitable<Result<void>> writeOwned(MessageType t, std::span<std::uint8_t> bytes) override {
    auto self = this->shared_from_this();
    if (!co_await takeTurn()) co_return ErrClosedConn;
    TurnGuard turn{this};
    if (state_ != State::Open) co_return ErrClosedConn;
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
    auto [ec, n] = co_await writeAll(next_, asio::buffer(h, hs + bytes.size()));
    if (ec) co_return writeError(ec);
    co_return base::ok();
  }

  asio::awaitable<Result<void>> ping(base::Duration limit) override {
    auto self = this->shared_from_this();
    auto st = std::make_shared<PingState>(next_.get_executor());
    st->payload = std::to_string(++pingSeq_);
    st->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
    pings_.push_back(st);
    struct Forget {
      Conn* c;
      std::shared_ptr<PingState> st;
      ~Forget() {
        std::erase(c->pings_, st);
        st->timer.cancel();
      }
    } forget{this, st};
    // A ping that cannot even be written in time finds the connection unusable.
    st->timer.async_wait([weak = this->weak_from_this(), st](error_code ec) {
      if (ec) return;
      st->expired = true;
      if (st->writing) {
        if (auto c = weak.lock()) c->abort();
      }
    });
    const Error timeout = Error::wrap("websocket ping: ", base::ErrDeadlineExceeded);

    if (!co_await takeTurn()) co_return st->expired ? timeout : ErrClosedConn;
    {
      TurnGuard turn{this};
      if (state_ != State::Open) co_return st->expired ? timeout : ErrClosedConn;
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
    if (!co_await takeTurn()) co_return ErrClosedConn;
    std::optional<TurnGuard> turn{TurnGuard{this}};
    if (state_ != State::Open) co_return ErrClosedConn;
    state_ = State::CloseSent;
    if (reason.size() > 123) reason.resize(123);  // what fits in a control frame
    asio::steady_timer dog(next_.get_executor(), std::chrono::duration_cast<asio::steady_timer::duration>(kCloseTimeout));
    dog.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->abort();
    });
    std::string payload{char(status >> 8), char(status & 0xff)};
    payload += reason;
    auto ec = co_await writeFrame(ws::Close, base::asBytes(payload));
    turn.reset();  // nothing else is written after a close; the reader may still need to finish a write
    if (!ec && state_ == State::CloseSent) {
      if (reading_) {
        co_await closeWait_.async_wait(kTuple);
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
    while (head_ != nullptr) {
      Turn* t = head_;
      head_ = t->next;
      t->queued = false;
      t->timer.cancel();
    }
    tail_ = nullptr;
    for (auto& p : pings_) p->timer.cancel();
    closeWait_.cancel();
  }

  asio::any_io_executor executor() override { return next_.get_executor(); }

  // Client side: connect (through the proxy when one is given), TLS for wss, upgrade.
  asio::awaitable<Result<void>> dial(const Context& ctx, const WebSocketURL& u, const std::optional<ProxySetting>& proxy,
                                     std::string authorization, HandshakeResponse* refused, base::Duration upgradeLimit);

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

  // Frames leave one at a time, each whole, in the order their writers asked: a writer
  // waits here for the one before to hand over. Lives in the waiting coroutine's frame.
  struct Turn {
    explicit Turn(asio::any_io_executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    Turn* next = nullptr;
    bool queued = true;
    bool granted = false;
  };
  struct TurnGuard {
    Conn* c;
    TurnGuard(Conn* c) : c(c) {}
    TurnGuard(TurnGuard&& o) noexcept : c(std::exchange(o.c, nullptr)) {}
    ~TurnGuard() {
      if (c != nullptr) c->release();
    }
  };

  // The turn to write; false when the connection was dropped while waiting.
  asio::awaitable<bool> takeTurn() {
    if (!busy_) {
      busy_ = true;
      co_return true;
    }
    Turn t(next_.get_executor());
    if (tail_ != nullptr) {
      tail_->next = &t;
    } else {
      head_ = &t;
    }
    tail_ = &t;
    struct Unlink {
      Conn* c;
      Turn* t;
      ~Unlink() {
        if (!t->queued) return;
        Turn* prev = nullptr;
        for (Turn* p = c->head_; p != nullptr; prev = p, p = p->next) {
          if (p != t) continue;
          (prev != nullptr ? prev->next : c->head_) = p->next;
          if (c->tail_ == p) c->tail_ = prev;
          break;
        }
      }
    } unlink{this, &t};
    co_await t.timer.async_wait(kTuple);
    co_return t.granted;
  }

  void release() {
    if (head_ == nullptr) {
      busy_ = false;
      return;
    }
    Turn* t = head_;
    head_ = t->next;
    if (head_ == nullptr) tail_ = nullptr;
    t->queued = false;
    t->granted = true;
    t->timer.cancel();
  }

  // One whole frame, written while holding the turn. A client's payload is masked through a
  // bounded buffer; a server's leaves as it is, behind its header.
  asio::awaitable<error_code> writeFrame(std::uint8_t op, std::span<const std::uint8_t> payload) {
    const std::size_t hs = ws::headerSize(payload.size(), client_);
    if (!client_) {
      std::array<std::uint8_t, ws::kMaxHeader> h;
      ws::putHeader(h.data(), true, op, payload.size());
      std::array<asio::const_buffer, 2> b{asio::buffer(h.data(), hs), asio::buffer(payload.data(), payload.size())};
      auto [ec, n] = co_await writeAll(next_, b);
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
      auto [ec, w] = co_await writeAll(next_, asio::buffer(buf.data(), off + n));
      if (ec) co_return ec;
      at += n;
      off = 0;
    } while (at < payload.size());
    co_return error_code{};
  }

  // A control frame from the reader (a pong, a close answer), in its turn between messages.
  asio::awaitable<error_code> writeControl(std::uint8_t op, std::span<const std::uint8_t> payload) {
    if (!co_await takeTurn()) co_return error_code(asio::error::operation_aborted);
    TurnGuard turn{this};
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
        std::array<std::uint8_t, 2> code{};
        std::size_t cn = 0;
        if (f.closeCode != ws::code::kNoStatus) {
          code = {std::uint8_t(f.closeCode >> 8), std::uint8_t(f.closeCode)};
          cn = 2;
        }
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
  asio::awaitable<Result<UpgradeAnswer>> upgrade(const WebSocketURL& u, const std::string& authorization);

  std::shared_ptr<ssl::context> tls_;  // before next_: the TLS stream is made from it
  Next next_;
  std::optional<SocketReader> reader_;  // plain TCP: reads next_ once the upgrade is under way
  // Where the connection is in its life; reading_ and busy_ say what runs meanwhile.
  enum class State : std::uint8_t {
    Connecting,     // not yet upgraded
    Open,           // messages go both ways
    CloseSent,      // our close frame is going out or out; the peer's answer is awaited
    CloseReceived,  // the peer's close came in (and is answered): nothing more is read or written
    Failed,         // the peer broke the protocol: our close with its code goes out, nothing more is read
    Aborted,        // dropped: every operation fails
  };
  State state_ = State::Connecting;
  bool busy_ = false;  // a frame is being written
  Turn* head_ = nullptr;
  Turn* tail_ = nullptr;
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
  asio::steady_timer closeWait_{next_.get_executor(), asio::steady_timer::time_point::max()};
  std::array<std::uint8_t, 64> keys_{};
  std::size_t keyPos_ = 64;
};

// Waits for a name lookup; ctx ends the wait at once (the lookup itself may run on).
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Context& ctx, const std::string& host,
                                                             const std::string& port) {
  if (auto lit = literalEndpoint(host, port)) co_return std::move(*lit);
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), wake(ex, asio::steady_timer::time_point::max()) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto st = std::make_shared<State>(ctx.executor());
  st->resolver.async_resolve(host, port, [st](error_code ec, tcp::resolver::results_type r) {
    st->done = true;
    st->ec = ec;
    st->results = std::move(r);
    st->wake.cancel();
  });
  auto reg = ctx.onCancel([st] {
    st->resolver.cancel();
    st->wake.cancel();
  });
  if (!st->done && !ctx.done()) co_await st->wake.async_wait(kTuple);
  if (!st->done) co_return ctx.err();
  if (st->ec) co_return Error::from(st->ec);
  co_return st->results;
}

// The error of a dial step: the caller's cancellation, the step's own time limit, or what failed.
Error stepError(const Context& outer, const Context& step, std::string_view prefix, const Error& e) {
  if (outer.done()) return Error::wrap(prefix, outer.err());
  if (step.done()) return Error::make(std::string(prefix) + "i/o timeout");
  return Error::wrap(prefix, e);
}

std::string tlsFailure(SSL* ssl, error_code ec) {
  std::string text = ec.message();
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(v));
  return text;
}

}  // namespace

std::shared_ptr<ssl::context> systemTLS() {
  static const std::shared_ptr<ssl::context> ctx = [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    platform::loadSystemRoots(c->native_handle());
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    pinKeyExchange(c->native_handle());
    return c;
  }();
  return ctx;
}

template <class Next>
asio::awaitable<Result<void>> Conn<Next>::connectThroughProxy(const WebSocketURL& u, const ProxySetting& p) {
  auto& sock = lowest();
  const std::string target = joinHostPort(u.host, u.port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (p.hasAuth) {
    req.set(http::field::proxy_authorization, "Basic " + base::base64Std(base::asBytes(p.user + ":" + p.password)));
  }
  auto [wec, wn] = co_await http::async_write(sock, req, kTuple);
  if (wec) co_return Error::from(wec);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, kTuple);
  if (rec) co_return Error::from(rec);
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    co_return Error::make(fmt::format("proxy refused the tunnel: {} {}", res.result_int(), std::string(res.reason())));
  }
  // The proxy speaks no more until we do; anything more would be lost here.
  if (buf.size() != 0) co_return Error::make("proxy sent data before the tunnel was open");
  co_return base::ok();
}

template <class Next>
asio::awaitable<Result<UpgradeAnswer>> Conn<Next>::upgrade(const WebSocketURL& u, const std::string& authorization) {
  // A value that would end its header line early is refused, never sent.
  auto unsafe = [](std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](char c) { return std::uint8_t(c) < 0x20 || c == 0x7f; });
  };
  if (unsafe(u.hostHeader) || unsafe(u.target) || unsafe(authorization) || u.target.find(' ') != std::string::npos) {
    co_return Error::make("websocket: the upgrade request would carry control characters or spaces");
  }
  std::array<std::uint8_t, 16> nonce;
  if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) co_return Error::make("websocket: no random bytes for the key");
  const std::string key = base::base64Std(nonce);
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\nAuthorization: {}\r\n\r\n",
      u.target, u.hostHeader, key, authorization);
  auto [wec, wn] = co_await writeAll(next_, asio::buffer(req));
  if (wec) co_return Error::wrap("websocket: ", Error::from(wec));

  // The answer. Of a refusal no more than the first kRefusalBody bytes of the body are read,
  // whatever length it announces; what a 101 brought past its header is the first frames.
  std::array<char, kRefusalBody> body;
  http::response_parser<http::buffer_body> p;
  p.eager(true);
  p.header_limit(kMaxResponseHeader);
  p.body_limit(boost::none);
  p.get().body().data = body.data();
  p.get().body().size = body.size();
  p.get().body().more = true;
  std::vector<char> in(kMaxResponseHeader + kRefusalBody);
  std::size_t have = 0;
  bool stop = false;
  while (!stop) {
    while (have > 0 && !p.is_done()) {
      error_code ec;
      const std::size_t used = p.put(asio::buffer(in.data(), have), ec);
      std::memmove(in.data(), in.data() + used, have - used);
      have -= used;
      if (ec == http::error::need_buffer) {
        stop = true;  // all of the body that is kept
        break;
      }
      if (ec == http::error::need_more) {
        if (used > 0) continue;
        break;
      }
      if (ec) co_return Error::wrap("websocket: bad upgrade answer: ", Error::from(ec));
      if (used == 0) break;
    }
    if (stop || p.is_done()) break;
    if (have == in.size()) co_return Error::make("websocket: the upgrade answer is too long");
    auto [ec, n] = co_await readNext(std::array{asio::buffer(in.data() + have, in.size() - have)});
    if (ec && p.is_header_done()) {
      error_code ignored;
      p.put_eof(ignored);  // a body that runs to the end of the connection
      break;
    }
    if (ec) co_return Error::wrap("websocket: ", Error::from(ec));
    have += n;
  }

  UpgradeAnswer a;
  const auto& res = p.get();
  a.status = int(res.result_int());
  a.statusText = fmt::format("{} {}", res.result_int(), std::string(res.reason()));
  a.date = std::string(res[http::field::date]);
  if (a.status != 101) {
    a.body.assign(body.data(), body.size() - res.body().size);
    co_return a;
  }
  std::vector<std::string_view> accepts;
  for (auto it = res.find(http::field::sec_websocket_accept); it != res.end() && it->name() == http::field::sec_websocket_accept;
       ++it) {
    accepts.push_back(it->value());
  }
  ws::UpgradeAnswer check;
  check.version = res.version();
  check.connection = res[http::field::connection];
  check.upgrade = res[http::field::upgrade];
  check.accept = accepts;
  check.extensions = res.find(http::field::sec_websocket_extensions) != res.end();
  check.protocol = res.find(http::field::sec_websocket_protocol) != res.end();
  if (auto bad = ws::checkAnswer(check, key); !bad.empty()) co_return Error::make("websocket: " + bad);
  a.after.assign(in.data(), have);
  co_return a;
}

template <class Next>
asio::awaitable<Result<void>> Conn<Next>::dial(const Context& ctx, const WebSocketURL& u,
                                                const std::optional<ProxySetting>& proxy, std::string authorization,
                                                HandshakeResponse* refused, base::Duration upgradeLimit) {
  auto self = this->shared_from_this();
  client_ = true;
  auto abortOn = [this](const Context& c) {
    return c.onCancel([weak = this->weak_from_this()] {
      if (auto s = weak.lock()) s->abort();
    });
  };
  auto& sock = lowest();
  const std::string dialHost = proxy ? proxy->host : u.host;
  const std::string dialPort = proxy ? proxy->port : u.port;
  // With a Fast Open cookie the connect returns before the server has answered the SYN: a
  // relay that refuses or cannot be reached shows only in the next step, and is reported as
  // the dial's own failure, as without Fast Open.
  std::string dialPrefix;
  auto unanswered = [](const Error& e) -> Error {
    for (auto code : {asio::error::connection_refused, asio::error::host_unreachable, asio::error::network_unreachable}) {
      if (e.hasCode(code)) return Error::from(error_code(code));
    }
    return Error();
  };

  // TCP, and the tunnel through the proxy.
  {
    Context step = ctx.withTimeout(kConnectTimeout);
    auto reg = abortOn(step);
    std::string prefix = fmt::format("dial tcp {}: ", joinHostPort(dialHost, dialPort));
    if (step.done()) co_return stepError(ctx, step, prefix, Error());
    auto found = co_await resolve(step, dialHost, dialPort);
    if (!found) co_return stepError(ctx, step, fmt::format("lookup {}: ", dialHost), found.error());
    Error last = Error::make("no address");
    bool connected = false;
    for (const auto& entry : *found) {
      if (step.done()) break;
      prefix = fmt::format("dial tcp {}: ",
                           joinHostPort(entry.endpoint().address().to_string(), std::to_string(entry.endpoint().port())));
      error_code ignored;
      sock.close(ignored);
      // With a Fast Open cookie from an earlier connection, the upgrade request (or the
      // ClientHello) leaves with the SYN.
      sock.open(entry.endpoint().protocol(), ignored);
      if (!ignored) platform::fastOpenConnect(sock);
      auto [ec] = co_await sock.async_connect(entry.endpoint(), kTuple);
      if (!ec) {
        connected = true;
        break;
      }
      last = Error::from(ec);
    }
    if (!connected || step.done()) co_return stepError(ctx, step, prefix, last);
    dialPrefix = prefix;
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    if (proxy) {
      auto r = co_await connectThroughProxy(u, *proxy);
      if (!r) co_return stepError(ctx, step, fmt::format("proxy {}: ", joinHostPort(proxy->host, proxy->port)), r.error());
    }
  }

  if constexpr (kTLS) {
    Context step = ctx.withTimeout(kTLSHandshakeTimeout);
    auto reg = abortOn(step);
    auto& tls = next_;
    SSL* handle = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIP(u.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
      SSL_set_tlsext_host_name(handle, u.host.c_str());
    }
    tls.set_verify_mode(ssl::verify_peer);
    if (step.done()) co_return stepError(ctx, step, "tls: ", Error());
    auto ec = co_await tls.handshake(ssl::stream_base::client);
    if (ec) {
      if (auto e = unanswered(Error::from(ec)); e && !proxy) co_return stepError(ctx, step, dialPrefix, e);
      co_return stepError(ctx, step, "tls: ", Error::make(tlsFailure(handle, ec)));
    }
  }

  // The upgrade, within its own time limit: a relay (or a proxy) that took the connection
  // and never answers must not hold the caller forever.
  {
    Context step = ctx.withTimeout(upgradeLimit);
    auto reg = abortOn(step);
    if (step.done()) co_return stepError(ctx, step, "websocket: ", Error());
    auto answer = co_await upgrade(u, authorization);
    if (!answer) {
      if (step.done()) co_return stepError(ctx, step, "websocket: ", Error());
      if (auto e = unanswered(answer.error()); e && !proxy) co_return stepError(ctx, step, dialPrefix, e);
      co_return answer.error();
    }
    if (answer->status != 101) {
      if (refused != nullptr) {
        refused->status = answer->status;
        refused->statusText = answer->statusText;
        refused->body = std::move(answer->body);
        refused->date = std::move(answer->date);
      }
      co_return Error::make("websocket: upgrade refused: " + answer->statusText);
    }
    hb_.resize(std::max(kFrameAhead, answer->after.size()));
    std::memcpy(hb_.data(), answer->after.data(), answer->after.size());
    hbEnd_ = answer->after.size();
    dec_.emplace(ws::Role::Client, kMaxMessage);
    state_ = State::Open;
  }
  co_return base::ok();
}

std::string CloseError::text() const {
  if (reason.empty()) return fmt::format("websocket: close {}", code);
  return fmt::format("websocket: close {} {}", code, reason);
}

namespace {

// Fills out from url; gives why the URL cannot be used, or nothing.
std::string splitWebSocketURL(std::string_view url, WebSocketURL& out) {
  auto bad = [](std::string_view why) { return std::string(why); };
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  std::string scheme = lower(url.substr(0, sep));
  if (scheme == "wss" || scheme == "https") {
    out.secure = true;
    out.port = "443";
  } else if (scheme == "ws" || scheme == "http") {
    out.port = "80";
  } else {
    return bad("the scheme must be ws, wss, http or https");
  }
  std::string_view rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("credentials in the URL are not supported");
  out.hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return bad("unclosed '['");
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the IPv6 address");
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return bad("no host");
  if (authority.find(':') != std::string_view::npos && authority.back() == ':') return bad("empty port");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(port)) == 0 ||
        std::stoi(std::string(port)) > 65535) {
      return bad("bad port");
    }
    out.port = std::string(port);
  }
  out.host = std::string(host);
  out.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return {};
}

}  // namespace

Result<WebSocketURL> parseWebSocketURL(std::string_view url) {
  WebSocketURL out;
  if (std::string why = splitWebSocketURL(url, out); !why.empty()) {
    return Error::make(fmt::format("bad relay URL {}: {}", base::quote(url), why));
  }
  return out;
}

std::string webSocketURLProblem(std::string_view url) {
  WebSocketURL out;
  return splitWebSocketURL(url, out);
}

namespace {

std::string getenvAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether ip lies in the CIDR range "addr/bits".
bool inCIDR(const asio::ip::address& ip, std::string_view cidr, bool& wasCIDR) {
  wasCIDR = false;
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  error_code ec;
  auto net = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 || bitsText.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int bits = std::stoi(std::string(bitsText));
  if (bits > (net.is_v4() ? 32 : 128)) return false;
  wasCIDR = true;
  if (net.is_v4() != ip.is_v4()) return false;
  auto bytesOf = [](const asio::ip::address& a) {
    std::vector<unsigned char> b;
    if (a.is_v4()) {
      auto v = a.to_v4().to_bytes();
      b.assign(v.begin(), v.end());
    } else {
      auto v = a.to_v6().to_bytes();
      b.assign(v.begin(), v.end());
    }
    return b;
  };
  auto x = bytesOf(ip), y = bytesOf(net);
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY lets host:port go direct.
bool bypassProxy(const std::string& noProxy, std::string host, std::string_view port) {
  host = lower(base::trimSpace(host));
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool hostIsIP = !ec;
  std::string_view list = noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lower(base::trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    bool wasCIDR = false;
    if (hostIsIP && inCIDR(ip, entry, wasCIDR)) return true;
    if (wasCIDR) continue;
    // Split an optional port: "host:port", "[v6]:port", or a bare IPv6 address.
    std::string phost = entry;
    std::string pport;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      phost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') pport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      phost = entry.substr(0, colon);
      pport = entry.substr(colon + 1);
    }
    if (phost.empty()) continue;
    auto pip = asio::ip::make_address(phost, ec);
    if (!ec) {
      if (hostIsIP && pip == ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    // "example.com" matches itself and its subdomains; ".example.com" and "*.example.com"
    // only the subdomains.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchSelf = phost.front() != '.';
    if (matchSelf) phost = "." + phost;
    bool match = (host.size() > phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0) ||
                 (matchSelf && host == phost.substr(1));
    if (match && (pport.empty() || pport == port)) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<ProxySetting>> proxyFromEnvironment(bool secure, std::string_view hostView, std::string_view port) {
  std::string host = lower(hostView);
  if (host == "localhost") return std::optional<ProxySetting>();
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_loopback()) return std::optional<ProxySetting>();
  std::string proxy = secure ? getenvAny("HTTPS_PROXY", "https_proxy") : getenvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<ProxySetting>();
  if (bypassProxy(getenvAny("NO_PROXY", "no_proxy"), host, port)) return std::optional<ProxySetting>();

  auto bad = [&](std::string_view why) {
    return Error::make(fmt::format("invalid proxy address {}: {}", base::quote(proxy), why));
  };
  std::string_view rest = proxy;
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = lower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  if (scheme != "http") return bad("only http:// proxies are supported");
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxySetting p;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = info.find(':');
    p.user = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percentDecode(info.substr(colon + 1));
    p.hasAuth = true;
  }
  auto u = parseWebSocketURL("http://" + std::string(rest));
  if (!u) return bad("no usable host");
  p.host = u->host;
  p.port = u->port;
  return std::optional<ProxySetting>(std::move(p));
}

asio::awaitable<Result<WebSocketPtr>> dialWebSocket(Context ctx, std::string url, std::string authorization,
                                                    HandshakeResponse* refused, DialOptions opts) {
  auto u = parseWebSocketURL(url);
  if (!u) co_return u.error();
  auto proxy = proxyFromEnvironment(u->secure, u->host, u->port);
  if (!proxy) co_return proxy.error();
  if (u->secure) {
    auto tls = opts.tls ? opts.tls : systemTLS();
    auto c = std::make_shared<Conn<TLSSocket>>(tls, ctx.executor(), *tls);
    auto r = co_await c->dial(ctx, *u, *proxy, std::move(authorization), refused, opts.upgradeLimit);
    if (!r) co_return r.error();
    co_return WebSocketPtr(std::move(c));
  }
  auto c = std::make_shared<Conn<tcp::socket>>(nullptr, ctx.executor());
  auto r = co_await c->dial(ctx, *u, *proxy, std::move(authorization), refused, opts.upgradeLimit);
  if (!r) co_return r.error();
  co_return WebSocketPtr(std::move(c));
}

asio::awaitable<Result<WebSocketPtr>> acceptWebSocket(tcp::socket sock, const http::request<http::string_body>& req) {
  auto c = std::make_shared<Conn<tcp::socket>>(nullptr, std::move(sock));
  auto r = co_await c->accept(req);
  if (!r) co_return r.error();
  co_return WebSocketPtr(std::move(c));
}

}  // namespace tolvane::tunnel
