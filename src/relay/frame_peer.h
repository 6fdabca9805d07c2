// A session connection's WebSocket once Beast has done the upgrade: frames are read in large
// reads straight into one buffer, unmasked in place eight bytes at a time, and passed on with
// the new frame header written in front of the payload, so that each leaves in one write.
// Included only by serve_http.h.
#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <type_traits>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <openssl/ssl.h>

#include "tunnel/sockio.h"
#include "tunnel/tls_socket.h"
#include "tunnel/ws_frame.h"
#include "relay/server_impl.h"

namespace tolvane::relay {

template <class S>
class FramePeer final : public SessionPeer {
 public:
  FramePeer(S&& s, std::string remote, std::size_t maxMessage, base::Duration idle, base::Duration closeLimit)
      : SessionPeer(s.get_executor(), std::move(remote)),
        maxMessage_(maxMessage),
        idle_(idle),
        closeLimit_(closeLimit),
        timer_(s.get_executor()),
        closeWait_(s.get_executor()) {
    ws.emplace(std::move(s));
  }

  // Called once the upgrade is done: the transport leaves Beast's stream, whose buffers and
  // timer are given back, and the idle and closing time limits start.
  void start() {
    sock_.emplace(std::move(ws->next_layer()));
    ws.reset();
    arm();
  }

  asio::awaitable<Chunk> readChunk(std::size_t limit) override {
    auto self = shared_from_this();
    if (!sock_) co_return Chunk{asio::error::operation_aborted};
    reading_ = true;
    Chunk c = co_await readOne(limit);
    reading_ = false;
    if (c.ec) closeWait_.cancel();  // a close handshake waiting for this reader goes on
    co_return c;
  }

  std::optional<Chunk> takeBuffered(std::size_t limit) override {
    if (!sock_ || ended_ || reading_ || remain_ != 0 || closing()) return std::nullopt;
    const std::uint8_t* p = buf_.get() + beg_;
    std::size_t have = end_ - beg_;
    // A whole data frame header with payload behind it; anything else waits for readChunk.
    if (have < 2 || (p[0] & 0x08) || headerSize(p, have) >= have) return std::nullopt;
    Head h = parseHead(p);
    if (h.why || h.len == 0 || h.op == frame::Text || (h.op == frame::Cont && text_)) return std::nullopt;
    takeHead(h);
    return payload(limit);
  }

  asio::awaitable<Piece> readMessage(beast::flat_buffer& b) override {
    Piece p;
    while (true) {
      Chunk c = co_await readChunk(kMinRoom);
      if (c.ec) {
        p.ec = c.ec;
        co_return p;
      }
      auto dst = b.prepare(c.n);
      if (c.n) std::memcpy(dst.data(), c.data, c.n);
      b.commit(c.n);
      p.n += c.n;
      p.text = c.text;
      if (c.fin) {
        p.fin = true;
        co_return p;
      }
    }
  }

  websocket::close_reason received() const override { return received_; }

  void abort() override {
    end();
    error_code ignored;
    lowest().close(ignored);
  }

  // Does the upgrade only (start() ends it); frames after it never go through Beast.
  std::optional<websocket::stream<S>> ws;

 protected:
  asio::awaitable<error_code> doWrite(bool text, bool fin, asio::const_buffer b) override {
    if (wrClose_ || !sock_) co_return asio::error::operation_aborted;
    std::array<std::uint8_t, 10> h;
    auto hs = frame::headerSize(b.size());
    frame::putHeader(h.data(), fin, opFor(text), b.size());
    wrCont_ = !fin;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(h.data(), hs), b};
    auto [ec, n] = co_await tunnel::writeAll(transport(), bufs);
    co_return ec;
  }

  asio::awaitable<error_code> doWriteInPlace(std::span<const Chunk> frames) override {
    if (wrClose_ || !sock_) co_return asio::error::operation_aborted;
    std::array<asio::const_buffer, kMaxFrames> bufs;
    if (frames.size() > kMaxFrames) co_return asio::error::invalid_argument;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Chunk& f = frames[i];
      auto hs = frame::headerSize(f.n);
      frame::putHeader(f.data - hs, f.fin, opFor(f.text), f.n);
      wrCont_ = !f.fin;
      bufs[i] = asio::buffer(f.data - hs, hs + f.n);
    }
    auto [ec, n] = co_await tunnel::writeAll(transport(), std::span<const asio::const_buffer>(bufs.data(), frames.size()));
    co_return ec;
  }

  asio::awaitable<void> doClose(websocket::close_reason cr) override {
    if (wrClose_ || ended_) co_return;  // the peer's close was answered, or the connection is gone
    if (!sock_) {
      abort();  // still in the upgrade: nothing to close politely
      co_return;
    }
    wrClose_ = true;
    enterClosing();
    auto ec = co_await writeClose(cr.code, std::string_view(cr.reason.data(), cr.reason.size()));
    if (ec) {
      abort();
      co_return;
    }
    if (!closeSeen_) {
      if (reading_) {
        // The reader sees the answer; the closing time limit ends the wait otherwise.
        closeWait_.expires_at(asio::steady_timer::time_point::max());
        co_await closeWait_.async_wait(use);
      } else {
        while (true) {
          Chunk c = co_await readChunk(kMinRoom);
          if (c.ec) break;
        }
      }
    }
    if (!closeSeen_ || ended_) {
      abort();
      co_return;
    }
    ec = co_await teardown();
    if (ec) abort();
    end();
  }

 private:
  // Enough for any frame header with a whole control frame.
  static constexpr std::size_t kMinRoom = 256;
  static constexpr bool kPlain = std::is_same_v<S, beast::tcp_stream>;

  S& next() { return *sock_; }
  // What the data path reads and writes: the socket itself under plain TCP (the time limits
  // here are this class's own), the TLS stream otherwise.
  auto& transport() {
    if constexpr (kPlain) {
      return next().socket();
    } else {
      return next();
    }
  }
  tcp::socket& lowest() { return sock_ ? beast::get_lowest_layer(*sock_).socket() : beast::get_lowest_layer(*ws).socket(); }

  std::uint8_t opFor(bool text) const { return wrCont_ ? frame::Cont : text ? frame::Text : frame::Binary; }

  void end() {
    ended_ = true;
    timer_.cancel();
    closeWait_.cancel();
  }

  void enterClosing() {
    if (closingLimit_) return;
    closingLimit_ = true;
    arm();
  }

  // Whether bytes are here that a read returns at once (plain TCP: bytes in the socket; TLS:
  // decrypted bytes the TLS layer holds).
  bool moreHere() {
    if constexpr (kPlain) {
      error_code ec;
      return next().socket().available(ec) > 0 && !ec;
    } else {
      return SSL_pending(next().native_handle()) > 0;
    }
  }

  void reserve(std::size_t limit) {
    std::size_t want = kFrameHeadroom + std::max(limit, kMinRoom);
    if (cap_ >= want) return;
    std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[want]);
    std::size_t have = end_ - beg_;
    if (have) std::memcpy(b.get() + kFrameHeadroom, buf_.get() + beg_, have);
    buf_ = std::move(b);
    cap_ = want;
    beg_ = kFrameHeadroom;
    end_ = beg_ + have;
  }

  // Reads what the transport has into the free end of the buffer.
  asio::awaitable<error_code> fill() {
    asio::mutable_buffer room(buf_.get() + end_, cap_ - end_);
    error_code ec;
    std::size_t n = 0;
    if constexpr (kPlain) {
      if (!reader_) reader_.emplace(transport());
      std::tie(ec, n) = co_await reader_->readSome(room);
    } else {
      std::tie(ec, n) = co_await transport().readSome(std::span(&room, 1));
    }
    if (timedOut_) co_return beast::error::timeout;
    if (ec) co_return ec;
    end_ += n;
    idleCount_ = 0;
    co_return error_code{};
  }

  asio::awaitable<Chunk> readOne(std::size_t limit) {
    reserve(limit);
    while (true) {
      if (remain_ == 0) {
        std::size_t have = end_ - beg_;
        if (have == 0) beg_ = end_ = kFrameHeadroom;
        const std::uint8_t* p = buf_.get() + beg_;
        std::size_t need = headerSize(p, have);
        if (have >= need && (p[0] & 0x08)) need += p[1] & 0x7f;  // a control frame is taken whole
        if (have < need) {
          if (cap_ - beg_ < kMinRoom) {
            std::memmove(buf_.get() + kFrameHeadroom, buf_.get() + beg_, have);
            beg_ = kFrameHeadroom;
            end_ = beg_ + have;
          }
          if (auto ec = co_await fill()) co_return Chunk{ec};
          continue;
        }
        Chunk c;
        if (co_await frameHeader(c)) co_return c;
        continue;
      }
      if (beg_ == end_) {
        beg_ = end_ = kFrameHeadroom;
        if (auto ec = co_await fill()) co_return Chunk{ec};
      }
      // What else of the frame has already arrived joins it; nothing here waits.
      while (end_ - beg_ < remain_ && end_ - beg_ < limit && end_ < cap_ && moreHere()) {
        if (auto ec = co_await fill()) co_return Chunk{ec};
      }
      Chunk c = payload(limit);
      if (text_ && (!utf8_.write(c.data, c.n) || (c.fin && !utf8_.finish()))) {
        co_return co_await fail(websocket::close_code::bad_payload, websocket::error::bad_frame_payload);
      }
      co_return c;
    }
  }

  // The current frame's payload that is here, at most limit, unmasked in place.
  Chunk payload(std::size_t limit) {
    std::size_t n = std::min({end_ - beg_, limit});
    if (n > remain_) n = std::size_t(remain_);
    std::uint8_t* data = buf_.get() + beg_;
    phase_ = frame::unmask(data, n, key_, phase_);
    beg_ += n;
    remain_ -= n;
    bool fin = remain_ == 0 && frameFin_;
    if (fin) inMessage_ = false;
    return Chunk{{}, data, n, text_, fin};
  }

  // Bytes the frame header at p takes, as far as the have bytes there tell.
  static std::size_t headerSize(const std::uint8_t* p, std::size_t have) {
    std::size_t need = 2;
    if (have >= 2) need += (p[1] & 0x7f) == 126 ? 2 : (p[1] & 0x7f) == 127 ? 8 : 0;
    if (have >= 2 && (p[1] & 0x80)) need += 4;
    return need;
  }

  // A whole frame header, and what is wrong with it (why, with the close code to send).
  struct Head {
    bool fin = false;
    std::uint8_t op = 0;
    std::uint64_t len = 0;
    std::size_t size = 0;
    std::array<std::uint8_t, 4> key{};
    websocket::close_code code = websocket::close_code::none;
    error_code why;
  };

  Head parseHead(const std::uint8_t* p) const {
    Head h;
    h.fin = p[0] & 0x80;
    bool rsv = p[0] & 0x70;
    h.op = p[0] & 0x0f;
    bool masked = p[1] & 0x80;
    h.len = p[1] & 0x7f;
    std::size_t at = 2;
    auto bad = [&](websocket::close_code code, error_code why) {
      h.code = code;
      h.why = why;
      return h;
    };
    if (h.len == 126) {
      h.len = std::uint64_t(p[2]) << 8 | p[3];
      at = 4;
      if (h.len < 126) return bad(websocket::close_code::protocol_error, websocket::error::bad_size);
    } else if (h.len == 127) {
      h.len = 0;
      for (int i = 0; i < 8; ++i) h.len = h.len << 8 | p[2 + i];
      at = 10;
      if (h.len < 65536) return bad(websocket::close_code::protocol_error, websocket::error::bad_size);
    }
    websocket::error e = frame::check(h.fin, h.op, rsv, masked, h.len, inMessage_, true);
    if (e != websocket::error{}) return bad(websocket::close_code::protocol_error, e);
    std::memcpy(h.key.data(), p + at, 4);
    h.size = at + 4;
    if (!(h.op & 0x08)) {
      std::uint64_t before = h.op == frame::Cont ? msgSize_ : 0;
      if (maxMessage_ && (h.len > maxMessage_ || before > maxMessage_ - h.len)) {
        return bad(websocket::close_code::too_big, websocket::error::message_too_big);
      }
    }
    return h;
  }

  // Starts reading the data frame whose header h was parsed at beg_.
  void takeHead(const Head& h) {
    if (h.op != frame::Cont) {
      inMessage_ = true;
      text_ = h.op == frame::Text;
      utf8_.reset();
    }
    msgSize_ = (h.op == frame::Cont ? msgSize_ : 0) + h.len;
    key_ = h.key;
    remain_ = h.len;
    phase_ = 0;
    frameFin_ = h.fin;
    beg_ += h.size;
  }

  // Takes the whole frame header at beg_ (and a control frame's payload); true when c holds
  // what readChunk returns.
  asio::awaitable<bool> frameHeader(Chunk& c) {
    Head h = parseHead(buf_.get() + beg_);
    if (h.why) {
      c = co_await fail(h.code, h.why);
      co_return true;
    }
    if (h.op & 0x08) {
      std::uint8_t* payload = buf_.get() + beg_ + h.size;
      frame::unmask(payload, std::size_t(h.len), h.key, 0);
      beg_ += h.size + std::size_t(h.len);
      co_return co_await controlFrame(c, h.op, payload, std::size_t(h.len));
    }
    takeHead(h);
    if (h.len == 0 && h.fin) {
      // An empty last frame still ends the message.
      inMessage_ = false;
      if (text_ && !utf8_.finish()) {
        c = co_await fail(websocket::close_code::bad_payload, websocket::error::bad_frame_payload);
        co_return true;
      }
      c = Chunk{{}, buf_.get() + beg_, 0, text_, true};
      co_return true;
    }
    co_return false;
  }

  // As Beast does: pings answered, pongs dropped, a close answered with its code and the
  // connection torn down.
  asio::awaitable<bool> controlFrame(Chunk& c, std::uint8_t op, const std::uint8_t* payload, std::size_t len) {
    if (op == frame::Pong) co_return false;
    if (op == frame::Ping) {
      if (wrClose_ || closing()) co_return false;
      std::array<std::uint8_t, 2 + 125> out;
      frame::putHeader(out.data(), true, frame::Pong, len);
      std::memcpy(out.data() + 2, payload, len);
      co_await writeMutex().lock();
      Unlock u{writeMutex()};
      if (wrClose_ || closing()) co_return false;
      auto [ec, n] = co_await tunnel::writeAll(transport(), asio::buffer(out.data(), 2 + len));
      if (ec) {
        c = Chunk{ec};
        co_return true;
      }
      co_return false;
    }
    websocket::close_reason cr;
    error_code cec;
    websocket::detail::read_close(cr, asio::const_buffer(payload, len), cec);
    if (cec) {
      c = co_await fail(websocket::close_code::protocol_error, cec);
      co_return true;
    }
    received_ = cr;
    closeSeen_ = true;
    if (wrClose_ || closing()) {
      // The answer to our close: the closing handshake finishes the connection.
      c = Chunk{websocket::error::closed};
      co_return true;
    }
    enterClosing();
    co_await writeMutex().lock();
    Unlock u{writeMutex()};
    error_code ec;
    if (!wrClose_) {
      wrClose_ = true;
      ec = co_await writeClose(cr.code == websocket::close_code::none ? std::uint16_t(websocket::close_code::normal)
                                                                      : std::uint16_t(cr.code),
                               {});
    }
    if (!ec) ec = co_await teardown();
    end();
    c = Chunk{ec ? ec : error_code(websocket::error::closed)};
    co_return true;
  }

  // Fails the connection: a close frame with code when none has gone out, then the teardown.
  asio::awaitable<Chunk> fail(websocket::close_code code, error_code why) {
    enterClosing();
    if (!wrClose_ && !closing()) {
      co_await writeMutex().lock();
      Unlock u{writeMutex()};
      if (!wrClose_) {
        wrClose_ = true;
        auto ec = co_await writeClose(std::uint16_t(code), {});
        if (!ec) co_await teardown();
      }
    }
    end();
    co_return Chunk{why};
  }

  asio::awaitable<error_code> writeClose(std::uint16_t code, std::string_view reason) {
    std::array<std::uint8_t, 2 + 125> out;
    std::size_t len = 0;
    if (code != std::uint16_t(websocket::close_code::none)) {
      reason = reason.substr(0, 123);
      len = 2 + reason.size();
      out[2] = std::uint8_t(code >> 8);
      out[3] = std::uint8_t(code);
      if (!reason.empty()) std::memcpy(out.data() + 4, reason.data(), reason.size());
    }
    frame::putHeader(out.data(), true, frame::Close, len);
    auto [ec, n] = co_await tunnel::writeAll(transport(), asio::buffer(out.data(), 2 + len));
    co_return ec;
  }

  asio::awaitable<error_code> teardown() {
    auto [ec] = co_await asio::async_initiate<decltype(use), void(error_code)>(
        [this](auto h) {
          using websocket::async_teardown;
          async_teardown(beast::role_type::server, next(), std::move(h));
        },
        use);
    if (ec == asio::error::eof) ec = {};
    co_return ec;
  }

  // The idle limit with a ping at half of it, or the closing limit, as Beast keeps them. Each
  // call replaces the wait before it.
  void arm() {
    if (ended_) return;
    std::uint32_t gen = ++timerGen_;
    if (closingLimit_) {
      timer_.expires_after(closeLimit_);
    } else if (idle_ > base::Duration::zero()) {
      timer_.expires_after(idle_ / 2);
    } else {
      return;
    }
    auto self = std::static_pointer_cast<FramePeer>(shared_from_this());
    timer_.async_wait([self = std::move(self), gen](error_code ec) {
      if (self->ended_ || gen != self->timerGen_) return;  // ended, or armed again since
      if (ec) return;
      if (!self->closingLimit_ && self->idleCount_ < 1) {
        ++self->idleCount_;
        asio::co_spawn(self->timer_.get_executor(), idlePing(self), asio::detached);
        self->arm();
        return;
      }
      self->timedOut_ = true;
      error_code ignored;
      self->lowest().close(ignored);
    });
  }

  static asio::awaitable<void> idlePing(std::shared_ptr<FramePeer> self) {
    if (self->wrClose_ || self->closing()) co_return;
    co_await self->writeMutex().lock();
    Unlock u{self->writeMutex()};
    if (self->wrClose_ || self->closing() || self->ended_) co_return;
    std::array<std::uint8_t, 2> h{std::uint8_t(0x80 | frame::Ping), 0};
    auto [ec, n] = co_await tunnel::writeAll(self->transport(), asio::buffer(h));
    (void)ec;  // a failed write shows in the reader
  }

  const std::size_t maxMessage_;
  const base::Duration idle_;
  const base::Duration closeLimit_;
  asio::steady_timer timer_;      // the idle or closing limit
  asio::steady_timer closeWait_;  // our close waiting for the reader to see the answer
  std::optional<S> sock_;         // the transport, once the upgrade is done
  std::optional<tunnel::SocketReader> reader_;  // plain TCP: the data path's reads of sock_

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t beg_ = kFrameHeadroom;  // unread bytes are [beg_, end_)
  std::size_t end_ = kFrameHeadroom;

  std::uint64_t remain_ = 0;  // payload of the current frame not yet read
  std::array<std::uint8_t, 4> key_{};
  std::size_t phase_ = 0;
  bool frameFin_ = false;
  bool inMessage_ = false;
  bool text_ = false;
  std::uint64_t msgSize_ = 0;
  websocket::detail::utf8_checker utf8_;

  bool wrCont_ = false;     // the next frame written continues a message
  bool wrClose_ = false;    // our close frame is out
  bool closeSeen_ = false;  // the peer's close frame came in
  bool closingLimit_ = false;  // the closing limit runs instead of the idle one
  std::uint32_t timerGen_ = 0;
  bool reading_ = false;
  bool ended_ = false;
  bool timedOut_ = false;
  int idleCount_ = 0;
  websocket::close_reason received_;
};

}  // namespace tolvane::relay
