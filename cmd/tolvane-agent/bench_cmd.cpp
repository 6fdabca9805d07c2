#include "bench_cmd.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "base/wake_event.h"
#include "commands.h"
#include "identity/identity.h"
#include "pairing/store.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tunnel/agent.h"
#include "tunnel/client.h"
#include "tunnel/stream.h"

namespace tolvane::agentcmd {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Duration;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

// One object for the whole process, returned by reference, so limits changed by a caller hold for
// later runs.
BenchTimings& benchTimings() {
  static BenchTimings t;
  return t;
}

// Shared in the same way. A step left empty falls back to the agent's own store or session call in
// revokeEndsSession.
RevokeSteps& benchRevokeSteps() {
  static RevokeSteps s;
  return s;
}

namespace {

// The largest piece written or read at a time, on both sides; 1 MiB takes 32 full pieces.
constexpr std::size_t kChunk = 32768;

Duration since(std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() - t; }
std::string ms(Duration d) { return base::formatDuration(base::roundDuration(d, 1ms)); }

// Progress of a transfer on standard error, only when it is a terminal.
class Progress {
 public:
  Progress(std::string label, std::int64_t total) : label_(std::move(label)), total_(total), tty_(platform::isTerminal(2)) {}
  // Clears the line on early returns too, so a later message does not land behind a half-written
  // count.
  ~Progress() { done(); }
  void update(std::int64_t n) {
    if (!tty_ || total_ <= 0) return;
    auto now = std::chrono::steady_clock::now();
    // Redraws at most five times a second, however small the pieces are.
    if (now - last_ < 200ms) return;
    last_ = now;
    // The carriage return draws over the previous count, and the shift by 20 turns bytes into
    // whole MiB.
    std::fprintf(stderr, "\r%s: %lld of %lld MiB", label_.c_str(), static_cast<long long>(n >> 20),
                 static_cast<long long>(total_ >> 20));
    std::fflush(stderr);
    shown_ = true;
  }
  void done() {
    if (shown_) {
      // Goes back to the start of the line and erases to its end. Resetting shown_ makes a second
      // call, such as the destructor's, do nothing.
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
      shown_ = false;
    }
  }

 private:
  std::string label_;
  std::int64_t total_;
  bool tty_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Each call generates a new identity, so two clients with the same token are still different
// devices to the agent.
Result<tunnel::Client> newClient(const std::string& relay, const std::string& token) {
  auto id = identity::Generate();
  if (!id) return id.error();
  tunnel::Client c;
  c.relay = tunnel::Relay{relay, token};
  c.Identity = *id;
  return c;
}

// Opens a stream and sends its command as the first bytes. If the command can't be written the
// stream is closed here, so a caller gets either a started stream or an error with nothing left to
// close.
asio::awaitable<Result<tunnel::RemotePtr>> open(const base::Context& ctx, const tunnel::Client& c,
                                                const base::Bytes& agentKey, std::vector<std::uint8_t> command) {
  auto remote = co_await c.Open(ctx, agentKey);
  if (!remote) co_return remote.error();
  auto w = co_await (*remote)->Write(command);
  if (!w) {
    co_await (*remote)->Close();
    co_return w.error();
  }
  co_return std::move(*remote);
}

}  // namespace

// The letter, then for 'd' and 'u' the count as eight bytes, highest first. For 64 MiB, 67108864
// or 0x04000000, the bytes after the letter are 0 0 0 0 4 0 0 0. serveBenchConn reads them back in
// the same order.
std::vector<std::uint8_t> command(char c, std::int64_t n) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(c)};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((std::uint64_t(n) >> (i * 8)) & 0xff));
  return out;
}

namespace {

void report(const std::string& label, std::int64_t n, Duration d) {
  double secs = std::chrono::duration<double>(d).count();
  // Sizes are shown in MiB but the rate is in decimal megabits: 64 MiB in 2 s is 67108864 * 8 / 2
  // / 1e6, about 268.4. A zero duration gives 0 instead of a division by zero.
  double mbit = secs > 0 ? double(n) * 8 / secs / 1e6 : 0;
  base::stderrLogger().printf("{}: {} MiB in {} = {:.1f} Mbit/s", label, n / 1048576, ms(d), mbit);
}

// Reads until the stream ends, not until n bytes have come, so surplus bytes are noticed as well
// as missing ones. This relies on the target closing its connection after the last byte.
asio::awaitable<Error> download(const base::Context& ctx, const tunnel::Client& c, const base::Bytes& key,
                                std::int64_t n) {
  auto s = co_await open(ctx, c, key, command('d', n));
  if (!s) co_return s.error();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buf(kChunk);
  std::int64_t got = 0;
  Error err;
  Progress progress("download", n);
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    if (!r) {
      // The end of the stream is the normal way out; the byte count below decides whether it came
      // too early.
      if (!r.error().is(base::ErrEOF)) err = r.error();
      break;
    }
    got += std::int64_t(*r);
    progress.update(got);
  }
  progress.done();
  // Taken before Close, so that closing does not count towards the rate.
  Duration took = since(start);
  co_await (*s)->Close();
  if (err) co_return Error::wrap("download: ", err, fmt::format(" after {} of {} bytes", got, n));
  if (got != n) co_return Error::make(fmt::format("download: got {} of {} bytes", got, n));
  report("agent -> client (desktop to phone)", n, took);
  co_return Error();
}

// Sends n bytes and waits for the target's one-byte answer before stopping the clock.
asio::awaitable<Error> upload(const base::Context& ctx, const tunnel::Client& c, const base::Bytes& key,
                              std::int64_t n) {
  auto s = co_await open(ctx, c, key, command('u', n));
  if (!s) co_return s.error();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buf(kChunk);
  RAND_bytes(buf.data(), int(buf.size()));
  Error err;
  {
    Progress progress("upload", n);
    for (std::int64_t sent = 0; sent < n;) {
      // The last piece may be shorter than the buffer, so exactly n bytes go out; the target waits
      // for that number.
      std::size_t k = std::size_t(std::min<std::int64_t>(kChunk, n - sent));
      auto w = co_await (*s)->Write(std::span<const std::uint8_t>(buf.data(), k));
      if (!w) {
        err = w.error();
        break;
      }
      sent += std::int64_t(k);
      progress.update(sent);
    }
  }
  // A finished Write shows that the data was handed over, not that it arrived. The target answers
  // once it has read the full count, so the time measured covers delivery too.
  if (!err) {
    std::array<std::uint8_t, 1> ack{};
    auto r = co_await (*s)->Read(ack);
    if (!r) err = Error::wrap("upload: no acknowledgement: ", r.error());
  }
  Duration took = since(start);
  co_await (*s)->Close();
  if (err) co_return err;
  report("client -> agent (phone to desktop)", n, took);
  co_return Error();
}

// Opens an echo session, revokes the phone under it, then tries one more echo. Here a failed write
// or read is the success case, and a returned byte means that the session survived.
asio::awaitable<Error> revokeEndsSession(const base::Context& ctx, tunnel::Agent& agent, const tunnel::Client& c,
                                         const base::Bytes& key) {
  auto s = co_await open(ctx, c, key, std::vector<std::uint8_t>(1, 'e'));
  if (!s) co_return s.error();
  // Shared because the detached coroutine below uses the session too and may outlast this
  // function.
  std::shared_ptr<tunnel::Remote> session(std::move(*s));
  std::string fp = identity::Fingerprint(c.Identity->PublicKey());
  const RevokeSteps& steps = benchRevokeSteps();
  auto [removed, removeErr] = steps.remove ? steps.remove(agent, fp) : agent.Devices->Remove(fp);
  if (removeErr) {
    co_await session->Close();
    co_return removeErr;
  }
  // A revocation that removed nothing leaves the phone able to come back.
  if (removed.size() != 1) {
    co_await session->Close();
    co_return Error::make(fmt::format("revoking removed {} devices, want 1", removed.size()));
  }
  int ended = steps.endSessions ? steps.endSessions(agent, fp) : agent.EndSessions(fp);
  // Exactly one is expected, so the sessions of the earlier stages must have been closed before
  // this runs.
  if (ended != 1) {
    co_await session->Close();
    co_return Error::make(fmt::format("revoking ended {} sessions, want 1", ended));
  }
  using Answer = asio::experimental::channel<void(boost::system::error_code, Error)>;
  // Room for one result lets the coroutine deliver and finish even when nobody is receiving any
  // more because the limit passed first.
  auto answered = std::make_shared<Answer>(ctx.executor(), 1);
  asio::co_spawn(
      ctx.executor(),
      [session, answered]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 1> b{0};
        Error err;
        if (auto w = co_await session->Write(b); !w) err = w.error();
        if (!err) {
          if (auto r = co_await session->Read(b); !r) err = r.error();
        }
        answered->try_send(boost::system::error_code(), err);
      },
      asio::detached);
  // Wait for the answer, at most the limit (or until the bench is interrupted).
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ctx.executor(), benchTimings().revokeLimit);
  // Cancelling the timer ends the wait below early when the bench is interrupted. The registration
  // is declared after the timer it refers to, so it is destroyed first.
  auto reg = ctx.onCancel([&timer] { timer.cancel(); });
  bool got = false;
  Error readErr;
  // Cancelling a timer does not affect a wait that starts later, so a context that has already
  // ended must skip the wait.
  if (!ctx.done()) {
    // The first of the two to complete ends the wait. With as_tuple a cancelled timer counts as a
    // completion instead of throwing, and index 0 means that the echo attempt reported.
    auto first = co_await (answered->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
      auto [ec, err] = std::get<0>(first);
      got = !ec;
      readErr = err;
    }
  }
  // After a timeout the coroutine may still be waiting in Read, so the session is given up
  // whatever the outcome.
  session->Abort();
  // An interrupted run returns the context's error, not a verdict on the revocation.
  if (ctx.done()) co_return ctx.err();
  if (!got) co_return Error::make("a revoked phone's open session did not end");
  if (readErr) {
    base::stderrLogger().print("revoking a phone ended its open session");
    co_return Error();
  }
  co_return Error::make("a revoked phone's open session still answers");
}

// The target's side of one connection: reads the command letter and serves it until done or until
// an error. Returning destroys the socket and so closes the connection, which is the end that
// download waits for.
asio::awaitable<void> serveBenchConn(tcp::socket conn, std::shared_ptr<const std::vector<std::uint8_t>> payload) {
  std::uint8_t cmd = 0;
  auto [e1, n1] = co_await asio::async_read(conn, asio::buffer(&cmd, 1), asio::as_tuple(asio::use_awaitable));
  if (e1) co_return;
  if (cmd == 'e') {
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Bytes that arrived are echoed before the error is looked at.
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(conn, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (ec) co_return;
    }
  }
  std::array<std::uint8_t, 8> cnt{};
  auto [e2, n2] = co_await asio::async_read(conn, asio::buffer(cnt), asio::as_tuple(asio::use_awaitable));
  if (e2) co_return;
  std::int64_t count = 0;
  // Rebuilds the count, highest byte first. For 64 MiB the value goes 4, 1024, 262144, 67108864
  // over the last four bytes. Shifting as unsigned avoids overflow in the signed type.
  for (auto b : cnt) count = std::int64_t((std::uint64_t(count) << 8) | b);
  if (cmd == 'd') {
    for (std::int64_t sent = 0; sent < count;) {
      std::size_t k = std::size_t(std::min<std::int64_t>(std::int64_t(payload->size()), count - sent));
      auto [wec, wn] = co_await asio::async_write(conn, asio::buffer(payload->data(), k), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      sent += std::int64_t(k);
    }
  } else if (cmd == 'u') {
    std::vector<std::uint8_t> buf(kChunk);
    std::int64_t got = 0;
    while (got < count) {
      // Never asks for more than is outstanding, so got ends exactly at count.
      std::size_t want = std::size_t(std::min<std::int64_t>(std::int64_t(buf.size()), count - got));
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
      got += std::int64_t(n);
      if (ec) co_return;
    }
    std::uint8_t ack = 1;
    co_await asio::async_write(conn, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

// Accepts connections until the listener fails or is closed, serving each in a coroutine of its
// own, so a slow or broken one does not hold up the next. The shared pointer keeps the acceptor
// alive while the loop waits on it.
asio::awaitable<void> serveTarget(std::shared_ptr<tcp::acceptor> listener) {
  // Filled once and shared by the connections, so producing data costs no time during a download.
  auto payload = std::make_shared<std::vector<std::uint8_t>>(kChunk);
  RAND_bytes(payload->data(), int(payload->size()));
  for (;;) {
    auto [ec, conn] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm, which can hold back small writes and would distort the one-byte
    // round trips.
    conn.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(listener->get_executor(), serveBenchConn(std::move(conn), payload), asio::detached);
  }
}

namespace {

// Everything the bench started, undone in order on every way out: the agent stopped, the
// temporary folder removed, the listener closed.
struct Cleanup {
  base::Context agentCtx;
  std::filesystem::path dir;
  std::shared_ptr<tcp::acceptor> listener;
  ~Cleanup() {
    agentCtx.cancel();
    // The path stays empty until the temporary folder exists, so a failure to create it leaves
    // nothing to remove.
    if (!dir.empty()) {
      std::error_code ec;
      // The error_code form does not throw for file system errors, which would be fatal in a
      // destructor.
      std::filesystem::remove_all(dir, ec);
    }
    boost::system::error_code ignored;
    // Makes the pending accept fail, which ends the loop in serveTarget.
    listener->close(ignored);
  }
};

}  // namespace

asio::awaitable<base::Error> bench(const base::Context& ctx, const Args& args) {
  base::FlagSet fs("bench");
  std::string* relay = relayURL(fs);
  TokenFlags tokens = tokenFlags(fs);
  std::int64_t* mb = fs.IntChecked("mb", 64, "MiB to transfer in each direction", [](std::int64_t v) {
    if (v < 0) return std::string("must not be negative");
    // The byte count (v MiB) must fit in a signed 64-bit number.
    if (v > std::numeric_limits<std::int64_t>::max() / 1048576) return std::string("too large");
    return std::string();
  });
  std::int64_t* pings = fs.IntChecked("pings", 30, "round trips to time", [](std::int64_t v) {
    return v < 1 ? std::string("must be at least 1") : std::string();
  });
  bool* verbose = fs.Bool("v", false, "log the in-process agent too");
  if (auto r = fs.parse(args); !r) co_return r.error();
  auto token = relayToken(fs, tokens);
  if (!token) co_return token.error();
  if (token->empty()) co_return Error::make("-token (or $TOLVANE_RELAY_TOKEN) is required");

  auto ex = ctx.executor();
  auto listener = std::make_shared<tcp::acceptor>(ex);
  {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    listener->open(ep.protocol(), ec);
    if (!ec) listener->bind(ep, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Error::wrap("listen tcp 127.0.0.1:0: ", Error::from(ec));
  }
  asio::co_spawn(ex, serveTarget(listener), asio::detached);

  base::Context agentCtx = ctx.withCancel();
  Cleanup cleanup{agentCtx, {}, listener};
  std::string dirName;
  {
    auto dir = platform::makeTempDir("tolvane-bench-");
    if (!dir) co_return dir.error();
    cleanup.dir = std::filesystem::path(std::u8string(dir->begin(), dir->end()));
    dirName = *dir;
  }

  auto agentID = identity::Generate();
  if (!agentID) co_return agentID.error();
  auto agent = std::make_shared<tunnel::Agent>();
  agent->RelayURL = *relay;
  agent->Identity = *agentID;
  agent->Devices = std::make_shared<pairing::Store>(joinPath(dirName, "devices.json"));
  agent->Target = fmt::format("127.0.0.1:{}", listener->local_endpoint().port());
  agent->Name = "bench";
  agent->Proto = "rdp";
  auto online = std::make_shared<bool>(false);
  base::WakeEvent onlineWait(ex);
  agent->OnOnline = [online, &onlineWait] {
    if (!*online) {
      *online = true;
      onlineWait.notify();
    }
  };
  if (*verbose) {
    agent->Logf = [](std::string_view m) { base::stderrLogger().print("[agent] " + std::string(m)); };
  }
  auto inv = agent->OpenPairing();
  if (!inv) co_return inv.error();
  asio::co_spawn(ex, [agent, agentCtx]() -> asio::awaitable<void> { co_await agent->Run(agentCtx); },
                 asio::detached);

  {
    base::Context wait = ctx.withTimeout(benchTimings().onlineLimit);
    auto reg = wait.onCancel([&onlineWait] { onlineWait.notify(); });
    if (!*online && !wait.done()) co_await onlineWait.wait();
    if (!*online) {
      if (ctx.done()) co_return ctx.err();
      co_return Error::make("agent did not come online (check -relay)");
    }
  }
  auto& log = base::stderrLogger();
  log.printf("relay {}, agent {} online", *relay, agent->Identity->ID());
  const base::Bytes& agentKey = agent->Identity->PublicKey();

  auto phone = newClient(*relay, *token);
  if (!phone) co_return phone.error();
  auto start = std::chrono::steady_clock::now();
  {
    auto [resp, err] = co_await phone->Pair(ctx, *inv, "bench phone");
    if (err) co_return Error::wrap("pairing: ", err);
  }
  log.printf("pairing: {}", ms(since(start)));

  {
    auto [resp, err] = co_await phone->Pair(ctx, *inv, "bench phone");
    if (!err) co_return Error::make("an invite was redeemed twice");
  }

  auto stranger = newClient(*relay, *token);
  if (!stranger) co_return stranger.error();
  {
    auto s = co_await stranger->Open(ctx, agentKey);
    if (s) {
      co_await (*s)->Close();
      co_return Error::make("an unpaired device was not refused: <nil>");
    }
    if (!s.error().is(tunnel::ErrNotPaired)) {
      co_return Error::wrap("an unpaired device was not refused: ", s.error());
    }
    log.print("unpaired device refused");
  }

  start = std::chrono::steady_clock::now();
  auto echo = co_await open(ctx, *phone, agentKey, std::vector<std::uint8_t>(1, 'e'));
  if (!echo) co_return echo.error();
  log.printf("session setup: {}", ms(since(start)));

  std::vector<Duration> samples;
  for (std::int64_t i = 0; i < *pings; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::array<std::uint8_t, 1> b{0};
    if (auto w = co_await (*echo)->Write(b); !w) {
      (*echo)->Abort();
      co_return w.error();
    }
    if (auto r = co_await (*echo)->Read(b); !r) {
      (*echo)->Abort();
      co_return r.error();
    }
    samples.push_back(since(t0));
  }
  co_await (*echo)->Close();
  std::sort(samples.begin(), samples.end());
  auto tenth = [](Duration d) { return base::formatDuration(base::roundDuration(d, 100us)); };
  log.printf("round trip: min {}, median {}, max {} ({} samples)", tenth(samples.front()),
             tenth(samples[samples.size() / 2]), tenth(samples.back()), samples.size());

  std::int64_t n = *mb * 1048576;
  if (Error err = co_await download(ctx, *phone, agentKey, n)) co_return err;
  if (Error err = co_await upload(ctx, *phone, agentKey, n)) co_return err;
  if (Error err = co_await revokeEndsSession(ctx, *agent, *phone, agentKey)) co_return err;
  co_return Error();
}

}  // namespace tolvane::agentcmd
