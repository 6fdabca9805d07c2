#include "tunnel/stream.h"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/wake_event.h"
#include "tunnel/relay_dial.h"
#include "wire/sockio.h"

namespace tolvane::tunnel {

using tcp = asio::ip::tcp;
using base::Context;
using base::ErrEOF;
using boost::system::error_code;

namespace {
// Text messages longer than this cannot be the marker and are skipped unread.
constexpr std::size_t kTextLimit = 4096;
}  // namespace

Stream::Stream(Context ctx, WebSocketPtr ws) : ctx_(std::move(ctx)), ws_(std::move(ws)) {
  reg_ = ctx_.onCancel([weak = std::weak_ptr<WebSocket>(ws_)] {
    if (auto w = weak.lock()) w->abort();
  });
}


StreamPtr NewStream(Context ctx, WebSocketPtr ws) { return std::make_shared<Stream>(std::move(ctx), std::move(ws)); }

Error Stream::failure(const Error& e) const {
  if (ctx_.done()) return ctx_.err();
  return cause_ ? cause_ : e;
}

asio::awaitable<Result<std::size_t>> Stream::Read(std::span<std::uint8_t> p) {
  if (p.empty()) co_return std::size_t(0);
  while (!eof_) {
    if (ctx_.done()) co_return ctx_.err();
    waiting_ = true;
    auto piece = co_await ws_->readSome(p);
    waiting_ = false;
    ++received_;
    if (!piece) {
      if (const auto* c = piece.error().as<CloseError>(); c != nullptr && c->code == 1000 && !ctx_.done()) {
        eof_ = true;
        break;
      }
      co_return failure(piece.error());
    }
    if (piece->type == MessageType::Binary) {
      if (piece->size > 0) co_return piece->size;
      continue;  // an empty message, or an empty piece of one
    }
    // A text message: gather up to kTextLimit bytes (p serves as scratch) and look for the
    // marker; anything longer is read to its end and dropped.
    text_.assign(reinterpret_cast<const char*>(p.data()), std::min(piece->size, kTextLimit + 1));
    bool done = piece->done;
    while (!done) {
      auto more = co_await ws_->readSome(p);
      if (!more) co_return failure(more.error());
      if (text_.size() <= kTextLimit) {
        text_.append(reinterpret_cast<const char*>(p.data()), std::min(more->size, kTextLimit + 1 - text_.size()));
      }
      done = more->done;
    }
    if (text_.size() > kTextLimit) continue;
    if (text_ == eofMessage) {
      eof_ = true;
    } else if (auto m = decodeControl(text_); m && m->Type == "eof") {
      eof_ = true;
    }
  }
  co_return ErrEOF;
}

asio::awaitable<Result<std::size_t>> Stream::Write(std::span<const std::uint8_t> p) {
  if (p.empty()) co_return std::size_t(0);
  if (ctx_.done()) co_return ctx_.err();
  auto r = co_await ws_->write(MessageType::Binary, p);
  if (!r) co_return failure(r.error());
  co_return p.size();
}

asio::awaitable<Result<std::size_t>> Stream::WriteOwned(std::span<std::uint8_t> p) {
  if (p.empty()) co_return std::size_t(0);
  if (ctx_.done()) co_return ctx_.err();
  auto r = co_await ws_->writeOwned(MessageType::Binary, p);
  if (!r) co_return failure(r.error());
  co_return p.size();
}

asio::awaitable<Result<void>> Stream::CloseWrite() {
  if (ctx_.done()) co_return ctx_.err();
  auto r = co_await ws_->write(MessageType::Text, base::asBytes(eofMessage));
  if (!r) co_return failure(r.error());
  co_return base::ok();
}

asio::awaitable<Result<void>> Stream::Close() {
  if (ctx_.done()) co_return ctx_.err();
  auto r = co_await ws_->close(1000, "");
  if (!r) co_return failure(r.error());
  co_return base::ok();
}

void Stream::Abort() { ws_->abort(); }

// The watch's state: a timer on the Stream (no task of its own, so an idle session pays a
// timer and its pending wait), whose handler holds only a weak reference.
struct Stream::Watch {
  Watch(asio::any_io_executor ex, base::Duration idle, base::Duration limit) : timer(std::move(ex)), idle(idle), limit(limit) {}
  asio::steady_timer timer;
  base::Duration idle, limit;
  std::uint64_t seen = 0;
  bool asked = false;                // a ping is out; the next tick judges
  std::shared_ptr<bool> ponged;
};

Stream::~Stream() = default;

void Stream::watch(base::Duration idle, base::Duration limit) {
  if (watch_) return;
  watch_ = std::make_unique<Watch>(ws_->executor(), idle, limit);
  armWatch(idle);
}

void Stream::armWatch(base::Duration d) {
  watch_->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
  watch_->timer.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->onWatch();
  });
}

void Stream::onWatch() {
  if (ctx_.done() || cause_) return;
  Watch& w = *watch_;
  if (!w.asked) {
    bool quiet = received_ == w.seen && waiting_;
    w.seen = received_;
    if (!quiet) {
      armWatch(w.idle);
      return;
    }
    // Nothing came in for a while, and the reader waits: ask the far end. The ping's own
    // limit is longer than ours, so the verdict is ours, with our cause.
    w.asked = true;
    w.ponged = std::make_shared<bool>(false);
    asio::co_spawn(
        ws_->executor(),
        [ws = ws_, ponged = w.ponged, limit = w.limit]() -> asio::awaitable<void> {
          if (co_await ws->ping(limit * 2)) *ponged = true;
        },
        asio::detached);
    armWatch(w.limit);
    return;
  }
  w.asked = false;
  if (*w.ponged || received_ != w.seen || !waiting_) {
    w.seen = received_;
    armWatch(w.idle);
    return;
  }
  cause_ = Error::make("no answer to pings for " + base::formatDuration(w.limit));
  Abort();
}

asio::awaitable<void> Stream::Finish(base::Duration timeout) {
  auto self = shared_from_this();
  if (auto r = co_await CloseWrite(); !r) {
    Abort();
    co_return;
  }
  asio::steady_timer timer(ws_->executor(), std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  timer.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->Abort();
  });
  std::array<std::uint8_t, 4096> sink;
  while (co_await Read(sink)) {
  }
  co_await Close();
  timer.cancel();
}

std::string byteCount(std::int64_t n) {
  if (n >= 1 << 20) return fmt::format("{:.1f} MiB", double(n) / double(1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KiB", double(n) / 1024.0);
}

std::string Stats::String() const { return fmt::format("up {}, down {}", byteCount(Up), byteCount(Down)); }

void closeWrite(tcp::socket& c) {
  error_code ec;
  c.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) c.close(ec);
}

namespace {

// Each direction copies through a buffer of kCopyBuffer bytes, which grows to kBulkBuffer once
// a read fills it: bulk data then crosses in fewer, larger messages (fewer system calls and
// wake-ups on every hop), while interactive sessions, whose reads are small, keep the small one.
constexpr std::size_t kCopyBuffer = 32 * 1024;
constexpr std::size_t kBulkBuffer = 128 * 1024;

// What the two copiers of a Pipe and the Pipe itself share. Only the io thread touches it.
struct PipeState {
  PipeState(tcp::socket l, RemotePtr r)
      : local(std::move(l)), remote(std::move(r)), wake(local.get_executor()) {}

  void closeLocal() {
    if (localClosed) return;
    localClosed = true;
    error_code ec;
    local.close(ec);
  }
  Error localError(error_code ec, std::string_view what) const {
    if (localClosed || ec == asio::error::operation_aborted) return base::ErrClosedConn;
    return Error::wrap(what, Error::from(ec));
  }
  void report(bool& done, int& order) {
    done = true;
    order = ++reports;
    wake.notify();
  }

  tcp::socket local;
  wire::SocketReader localReader{local};  // the only reader of local
  RemotePtr remote;
  base::WakeEvent wake;  // notified on every report
  std::int64_t up = 0, down = 0;
  bool upDone = false, downDone = false, localClosed = false;
  int reports = 0, upOrder = 0, downOrder = 0;
  Error upErr, downErr;
  ByteBuffer upBuf{kCopyBuffer}, downBuf{kCopyBuffer};
};

// A buffer that a read filled grows to the bulk size.
void growIfFilled(ByteBuffer& buf, std::size_t n) {
  if (n == buf.size() && buf.size() < kBulkBuffer) buf.grow(kBulkBuffer);
}

asio::awaitable<void> copyUp(std::shared_ptr<PipeState> st) {
  Error err;
  bool clean = false;
  for (;;) {
    auto [ec, n] = co_await st->localReader.readSome(asio::buffer(st->upBuf.data(), st->upBuf.size()));
    if (n > 0) {
      auto w = co_await st->remote->Write({st->upBuf.data(), n});
      if (!w) {
        err = w.error();
        break;
      }
      st->up += std::int64_t(*w);
      growIfFilled(st->upBuf, n);
    }
    if (ec) {
      if (ec == asio::error::eof && !st->localClosed) {
        clean = true;
      } else {
        err = st->localError(ec, "read local: ");
      }
      break;
    }
  }
  if (clean) {
    if (auto r = co_await st->remote->CloseWrite(); !r) err = r.error();
  }
  st->upErr = err;
  st->report(st->upDone, st->upOrder);
}

asio::awaitable<void> copyDown(std::shared_ptr<PipeState> st) {
  Error err;
  bool clean = false;
  for (;;) {
    auto r = co_await st->remote->Read(st->downBuf.span());
    if (!r) {
      if (r.error().is(ErrEOF)) {
        clean = true;
      } else {
        err = r.error();
      }
      break;
    }
    auto [ec, n] = co_await wire::writeAll(st->local, asio::buffer(st->downBuf.data(), *r));
    st->down += std::int64_t(n);
    if (ec) {
      err = st->localError(ec, "write local: ");
      break;
    }
    growIfFilled(st->downBuf, n);
  }
  if (clean && !st->localClosed) closeWrite(st->local);
  st->downErr = err;
  st->report(st->downDone, st->downOrder);
}

}  // namespace

asio::awaitable<std::pair<Stats, Error>> Pipe(Context ctx, tcp::socket local, RemotePtr remote, PipeOptions opts) {
  using clock = std::chrono::steady_clock;
  auto ex = local.get_executor();
  auto st = std::make_shared<PipeState>(std::move(local), std::move(remote));
  // Ending ctx, or leaving Pipe, drops the session.
  Context pctx = ctx.withCancel();
  auto watcher = pctx.onCancel([st] { st->remote->Abort(); });

  const auto start = clock::now();
  asio::co_spawn(ex, copyUp(st), asio::detached);
  asio::co_spawn(ex, copyDown(st), asio::detached);

  Error err;
  bool upSeen = false, downSeen = false, graceOn = false, graceFired = false;
  clock::time_point graceAt{};
  for (;;) {
    st->wake.reset();  // the reports so far are read below
    // Take the reports in the order they came.
    for (;;) {
      bool up = st->upDone && !upSeen, down = st->downDone && !downSeen;
      if (!up && !down) break;
      if (up && (!down || st->upOrder < st->downOrder)) {
        upSeen = true;
        if (!err) err = st->upErr;
      } else {
        downSeen = true;
        if (!err) err = st->downErr;
        // The remote side has finished; the local side gets a grace period to finish too.
        if (!graceOn) {
          graceOn = true;
          graceAt = clock::now() + std::chrono::duration_cast<clock::duration>(opts.grace);
        }
      }
    }
    if ((upSeen && downSeen) || err) break;
    if (graceOn && !graceFired && clock::now() >= graceAt) {
      graceFired = true;
      st->closeLocal();
      continue;
    }
    co_await st->wake.waitUntil(graceOn && !graceFired ? graceAt : clock::time_point::max());
  }

  // A session that broke ends the local connection with a reset, so that the program on it
  // can tell a broken tunnel from an orderly end of the other side.
  Error shown = quiet(err);
  if (shown && !st->localClosed) {
    error_code ignored;
    st->local.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  st->closeLocal();
  if (err) {
    st->remote->Abort();
  } else {
    co_await st->remote->Close();
  }
  while (!st->upDone || !st->downDone) {
    st->wake.reset();
    co_await st->wake.wait();
  }
  pctx.cancel();

  Stats stats;
  stats.Up = st->up;
  stats.Down = st->down;
  stats.Duration = std::chrono::duration_cast<base::Duration>(clock::now() - start);
  co_return std::make_pair(stats, shown);
}

}  // namespace tolvane::tunnel
