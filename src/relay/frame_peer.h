// A WebSocket accepted by the relay, of any kind (agent control connections and both ends of
// sessions): frames are read in large reads straight into one buffer, decoded by the frame
// codec (wire/ws_codec.h), unmasked in place, and passed on with the new frame header written
// in front of the payload, so that each leaves in one write. Included only by serve_http.h.
#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <type_traits>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "base/wake_event.h"
#include "wire/sockio.h"
#include "wire/tls_socket.h"
#include "wire/ws_codec.h"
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
        dec_(ws::Role::Server, maxMessage),
        timer_(s.get_executor()),
        closeWait_(s.get_executor()) {
    sock_.emplace(std::move(s));
  }

  // The transport, for the upgrade's HTTP answer before start().
  S& stream() { return *sock_; }

  // Called once the upgrade is done: frames are read and written from now on, and the idle and
  // closing time limits start.
  void start() {
    started_ = true;
    arm();
  }

  asio::awaitable<Chunk> readChunk(std::size_t limit) override {
    auto self = shared_from_this();
    if (!started_) co_return Chunk{asio::error::operation_aborted};
    reading_ = true;
    Chunk c = co_await readOne(limit);
    reading_ = false;
    if (c.ec) closeWait_.notify();  // a close handshake waiting for this reader goes on
    co_return c;
  }

  std::optional<Chunk> takeBuffered(std::size_t limit) override {
    if (!started_ || ended_ || reading_ || dec_.inFrame() || closing()) return std::nullopt;
    const std::uint8_t* p = buf_.get() + beg_;
    std::size_t have = end_ - beg_;
    // A whole binary data frame header with payload behind it; anything else waits for readChunk.
    auto f = dec_.look(p, have);
    if (f.kind != ws::Decoder::Frame::Data || f.size >= have || f.len == 0 || f.op == ws::Text ||
        (f.op == ws::Cont && dec_.text())) {
      return std::nullopt;
    }
    dec_.take(f);
    beg_ += f.size;
    ws::Fault ignored;  // binary: nothing to check
    return payload(limit, ignored);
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

 protected:
  asio::awaitable<error_code> doWrite(bool text, bool fin, asio::const_buffer b) override {
    if (wrClose_ || !started_) co_return asio::error::operation_aborted;
    std::array<std::uint8_t, 10> h;
    auto hs = ws::putHeader(h.data(), fin, opFor(text), b.size());
    wrCont_ = !fin;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(h.data(), hs), b};
    auto [ec, n] = co_await wire::writeAll(transport(), bufs);
    co_return ec;
  }

  asio::awaitable<error_code> doWriteInPlace(std::span<const Chunk> frames) override {
    if (wrClose_ || !started_) co_return asio::error::operation_aborted;
    std::array<asio::const_buffer, kMaxFrames> bufs;
    if (frames.size() > kMaxFrames) co_return asio::error::invalid_argument;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Chunk& f = frames[i];
      auto hs = ws::headerSize(f.n);
      ws::putHeader(f.data - hs, f.fin, opFor(f.text), f.n);
      wrCont_ = !f.fin;
      bufs[i] = asio::buffer(f.data - hs, hs + f.n);
    }
    auto [ec, n] = co_await wire::writeAll(transport(), std::span<const asio::const_buffer>(bufs.data(), frames.size()));
    co_return ec;
  }

  asio::awaitable<void> doClose(websocket::close_reason cr) override {
    if (wrClose_ || ended_) co_return;  // the peer's close was answered, or the connection is gone
    if (!started_) {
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
        closeWait_.reset();  // woken by this reader's end, not an earlier one's
        co_await closeWait_.wait();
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
  tcp::socket& lowest() { return beast::get_lowest_layer(*sock_).socket(); }

  std::uint8_t opFor(bool text) const { return wrCont_ ? ws::Cont : text ? ws::Text : ws::Binary; }

  void end() {
    ended_ = true;
    timer_.cancel();
    closeWait_.notify();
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
      if (!dec_.inFrame()) {
        Chunk c;
        switch (co_await atBoundary(c)) {
          case Step::Fill:
            if (auto ec = co_await fill()) co_return Chunk{ec};
            continue;
          case Step::Next:
            continue;
          case Step::Done:
            co_return c;
        }
      }
      if (beg_ == end_) {
        beg_ = end_ = kFrameHeadroom;
        if (auto ec = co_await fill()) co_return Chunk{ec};
      }
      // What else of the frame has already arrived joins it; nothing here waits.
      while (end_ - beg_ < dec_.payloadLeft() && end_ - beg_ < limit && end_ < cap_ && moreHere()) {
        if (auto ec = co_await fill()) co_return Chunk{ec};
      }
      ws::Fault fault = ws::Fault::None;
      Chunk c = payload(limit, fault);
      if (fault != ws::Fault::None) co_return co_await fail(fault);
      co_return c;
    }
  }

  // The current frame's payload that is here, at most limit, unmasked in place.
  Chunk payload(std::size_t limit, ws::Fault& fault) {
    std::size_t n = std::min({end_ - beg_, limit});
    if (n > dec_.payloadLeft()) n = std::size_t(dec_.payloadLeft());
    std::uint8_t* data = buf_.get() + beg_;
    auto r = dec_.payload(data, n);
    fault = r.fault;
    beg_ += n;
    return Chunk{{}, data, n, dec_.text(), r.ended};
  }

  // What the bytes at a frame boundary asked for: more bytes, the next step, or c returned.
  // A coroutine of its own, so that a read waiting for bytes keeps no decoded frame in its frame.
  enum class Step { Fill, Next, Done };
  asio::awaitable<Step> atBoundary(Chunk& c) {
    std::size_t have = end_ - beg_;
    if (have == 0) beg_ = end_ = kFrameHeadroom;
    auto f = dec_.next(buf_.get() + beg_, have);
    if (f.kind == ws::Decoder::Frame::Partial) {
      if (cap_ - beg_ < kMinRoom) {
        std::memmove(buf_.get() + kFrameHeadroom, buf_.get() + beg_, have);
        beg_ = kFrameHeadroom;
        end_ = beg_ + have;
      }
      co_return Step::Fill;
    }
    co_return co_await frameHeader(f, c) ? Step::Done : Step::Next;
  }

  // Takes what the bytes at a frame boundary held (a data frame header, a whole control frame,
  // or a broken rule); true when c holds what readChunk returns.
  asio::awaitable<bool> frameHeader(const ws::Decoder::Frame& f, Chunk& c) {
    if (f.kind == ws::Decoder::Frame::Bad) {
      c = co_await fail(f.fault);
      co_return true;
    }
    beg_ += f.size;
    if (f.kind == ws::Decoder::Frame::Control) co_return co_await controlFrame(c, f);
    if (f.len == 0) {
      // An empty frame: the last one still ends the message.
      ws::Fault fault = ws::Fault::None;
      Chunk e = payload(0, fault);
      if (fault != ws::Fault::None) {
        c = co_await fail(fault);
        co_return true;
      }
      if (!e.fin) co_return false;
      c = e;
      co_return true;
    }
    co_return false;
  }

  // As Beast does: pings answered, pongs dropped, a close answered with its code and the
  // connection torn down.
  asio::awaitable<bool> controlFrame(Chunk& c, const ws::Decoder::Frame& f) {
    const std::uint8_t op = f.op;
    const std::uint8_t* payload = f.payload.data();
    const std::size_t len = f.payload.size();
    if (op == ws::Pong) co_return false;
    if (op == ws::Ping) {
      if (wrClose_ || closing()) co_return false;
      std::array<std::uint8_t, 2 + 125> out;
      ws::putHeader(out.data(), true, ws::Pong, len);
      std::memcpy(out.data() + 2, payload, len);
      auto held = co_await writeLock().lock();
      if (wrClose_ || closing()) co_return false;
      auto [ec, n] = co_await wire::writeAll(transport(), asio::buffer(out.data(), 2 + len));
      if (ec) {
        c = Chunk{ec};
        co_return true;
      }
      co_return false;
    }
    websocket::close_reason cr;
    if (f.closeCode != ws::code::kNoStatus) cr = closeReason(f.closeCode, f.closeReason);
    received_ = cr;
    closeSeen_ = true;
    if (wrClose_ || closing()) {
      // The answer to our close: the closing handshake finishes the connection.
      c = Chunk{websocket::error::closed};
      co_return true;
    }
    enterClosing();
    auto held = co_await writeLock().lock();
    error_code ec;
    if (!wrClose_) {
      wrClose_ = true;
      ec = co_await writeClose(cr.code == websocket::close_code::none ? std::uint16_t(websocket::close_code::normal)
                                                                      : std::uint16_t(cr.code),
                               {});
    }
    // The peer closed: that is how the connection ended, however the transport now ends. Its
    // teardown goes on in the background, within the closing limit, and holds up nothing.
    c = Chunk{websocket::error::closed};
    if (ec) {
      abort();
      co_return true;
    }
    asio::co_spawn(timer_.get_executor(), finish(std::static_pointer_cast<FramePeer>(shared_from_this())), asio::detached);
    co_return true;
  }

  static asio::awaitable<void> finish(std::shared_ptr<FramePeer> self) {
    if (auto ec = co_await self->teardown()) self->abort();
    self->end();
  }

  // Fails the connection: a close frame with code when none has gone out, then the teardown.
  asio::awaitable<Chunk> fail(ws::Fault fault) {
    const std::uint16_t code = ws::closeCodeOf(fault);
    const error_code why = ws::errorOf(fault);
    enterClosing();
    if (!wrClose_ && !closing()) {
      auto held = co_await writeLock().lock();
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
    std::array<std::uint8_t, 2 + ws::kMaxControl> out;
    std::size_t len = 0;
    if (code != std::uint16_t(websocket::close_code::none)) len = ws::putClosePayload(out.data() + 2, code, reason);
    ws::putHeader(out.data(), true, ws::Close, len);
    auto [ec, n] = co_await wire::writeAll(transport(), asio::buffer(out.data(), 2 + len));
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
    auto held = co_await self->writeLock().lock();
    if (self->wrClose_ || self->closing() || self->ended_) co_return;
    std::array<std::uint8_t, 2> h{std::uint8_t(0x80 | ws::Ping), 0};
    auto [ec, n] = co_await wire::writeAll(self->transport(), asio::buffer(h));
    (void)ec;  // a failed write shows in the reader
  }

  const std::size_t maxMessage_;
  const base::Duration idle_;
  const base::Duration closeLimit_;
  ws::Decoder dec_;  // the frames the peer sends
  asio::steady_timer timer_;      // the idle or closing limit
  base::WakeEvent closeWait_;     // our close waiting for the reader to see the answer
  std::optional<S> sock_;         // the transport
  std::optional<wire::SocketReader> reader_;  // plain TCP: the data path's reads of sock_

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t beg_ = kFrameHeadroom;  // unread bytes are [beg_, end_)
  std::size_t end_ = kFrameHeadroom;


  bool wrCont_ = false;     // the next frame written continues a message
  bool wrClose_ = false;    // our close frame is out
  bool closeSeen_ = false;  // the peer's close frame came in
  bool closingLimit_ = false;  // the closing limit runs instead of the idle one
  std::uint32_t timerGen_ = 0;
  bool started_ = false;  // the upgrade is done
  bool reading_ = false;
  bool ended_ = false;
  bool timedOut_ = false;
  int idleCount_ = 0;
  websocket::close_reason received_;
};

}  // namespace tolvane::relay
