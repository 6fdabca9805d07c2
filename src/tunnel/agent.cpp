/*
 * Keeps one control connection to a relay open and turns "open" messages read from it into
 * coroutines, which dial a connection of their own for the session and run a TLS server handshake
 * over it. Forwarded sessions reach the local target first, look the peer's key up in the device
 * store, send a one-byte greeting and then pipe bytes both ways. Pairing sessions take any key,
 * read one request line and store the key once the pairing window accepts the secret. The session
 * table, waiting count, window, target and refusal tally are shared under mu_, which is not held
 * across a co_await.
 */
#include "tunnel/agent.h"

#include <algorithm>
#include <cerrno>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/encoding.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "tunnel/net.h"
#include "tunnel/stream.h"
#include "tunnel/tls_conn.h"

namespace tolvane::tunnel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using base::formatDuration;
using base::quote;
using base::str;

// Comes from the key check inside the handshake and from the second lookup after it; both end the
// session as refused, not as a failed check.
const Error errNotPaired = Error::sentinel("device is not paired");

namespace {

// Wall-clock time, because it is compared with the relay's time and stored as the pairing time.
// Elapsed time is measured with steady_clock instead.
base::Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

constexpr std::string_view kBusy = "busy: too many sessions waiting for their key check";

// Whether a failed connection failed for want of something on this computer (descriptors,
// buffers, memory) rather than for want of a listener.
bool localShortage(const Error& e) {
  // ENFILE, the system-wide limit on open files, has no asio name and is built by hand;
  // no_descriptors covers only the limit of this process.
  return e.hasCode(asio::error::no_descriptors) || e.hasCode(boost::system::error_code(ENFILE, boost::system::system_category())) ||
         e.hasCode(asio::error::no_buffer_space) || e.hasCode(asio::error::no_memory);
}

// What a device is told when the agent could not open its session connection.
std::string dialFailure(const Error& e) {
  if (const auto* r = e.as<RefusedError>()) return "session connection failed: " + r->Status + " " + r->Reason;
  return "session connection failed: " + e.text();
}

}  // namespace

// substr cuts the count to what is there, and position 0 is valid even in an empty view, so no
// length check is needed.
std::string shortID(std::string_view sid) { return std::string(sid.substr(0, 8)); }

// With a step of 10s and a spread of 0.3 the factor lies between 0.7 and 1.3, so the wait falls
// between 7s and 13s. The floor of 1 ms keeps a tiny step or a large spread from giving a zero or
// negative wait.
Duration spreadWait(Duration step, double spread) {
  if (spread <= 0) return step;
  // One generator per thread, seeded on first use, so that concurrent callers need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_real_distribution<double> factor(1 - spread, 1 + spread);
  auto ms = std::chrono::duration<double, std::milli>(step) * factor(rng);
  // Whole milliseconds, so that the log shows the wait as it is.
  return std::max(Duration(std::chrono::milliseconds(1)), Duration(std::chrono::round<std::chrono::milliseconds>(ms)));
}

// The part after the agent's ID makes this differ from the control path, which is how dial decides
// to allow early data.
std::string Agent::sessionPath(const std::string& sid) const {
  return "/v1/agent/" + Identity->ID() + "/session/" + sid;
}

// Goes round once per control connection. The error of a lost connection is only logged; the loop
// ends, and the function returns, only when ctx is done.
asio::awaitable<Error> Agent::Run(Context ctx) {
  {
    std::lock_guard lock(mu_);
    // Kept for logRefusal, which is handed no context but needs one to start its summary task.
    runCtx_ = ctx;
  }
  Duration backoff = timings.backoffStart;
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    Error err = co_await serveControl(ctx);
    if (ctx.done()) co_return ctx.err();
    Duration wait = backoff;
    // With the defaults, failures in a row wait 1s, 2s, 4s, 8s, 16s and then 30s before the random
    // shift. An attempt that lasted over 60s, dialling included, starts again at 1s.
    if (std::chrono::steady_clock::now() - start > timings.longConnection) wait = timings.backoffStart;
    Duration spread = spreadWait(wait, timings.backoffSpread);
    logf("relay control connection lost: {}; retrying in {}", str(err), formatDuration(spread));
    co_await base::sleep(ctx, spread);
    // Doubles the unshifted wait, so that the random parts do not add up from one attempt to the
    // next.
    backoff = std::min(wait * 2, timings.backoffMax);
    if (ctx.done()) co_return ctx.err();
  }
}

// Makes at most two attempts. The second happens only when the relay refused the first over the
// clock and sent its own time, and the auth is then built anew with the corrected time.
asio::awaitable<Result<WebSocketPtr>> Agent::dial(Context ctx, std::string path) {
  for (int attempt = 0;; ++attempt) {
    auto auth = Identity->RelayAuth(path, now() + clockOffset());
    if (!auth) co_return auth.error();
    // A session's connection may go as early data: its path is joined only once, so a replay of
    // it is refused. The control connection gains nothing from it and does not.
    const bool early = path != "/v1/agent/" + Identity->ID();
    auto ws = co_await dialRelay(ctx, RelayURL, path, *auth, timings.upgrade, early);
    // A second refusal goes back as it is, but an offset stored by then stays for later calls.
    if (ws || attempt > 0) co_return ws;
    const RefusedError* refused = ws.error().as<RefusedError>();
    if (refused == nullptr || refused->Reason != "unauthorized: clock skew" ||
        refused->RelayTime.time_since_epoch().count() == 0) {
      co_return ws;
    }
    // Relay minus local: relay 12:05:00 against local 12:00:00 gives +5 minutes, which the next
    // attempt adds to now(). It is taken from the uncorrected clock, so a new offset replaces the
    // old one instead of adding to it.
    Duration offset = refused->RelayTime - now();
    auto magnitude = [](Duration d) { return base::roundDuration(d < Duration::zero() ? -d : d, std::chrono::seconds(1)); };
    // Read before the store below, to tell a correction that has become outdated (the clock was
    // set right meanwhile) from a refusal with no correction in use.
    Duration before = clockOffset();
    // The relay's time has whole seconds: less than a second apart is no skew of ours.
    if (offset > -std::chrono::seconds(1) && offset < std::chrono::seconds(1)) {
      clockOffset_.store(0);
      if (magnitude(before) > Duration::zero()) {
        logf("this computer's clock agrees with the relay's again (it was {} off); using its own time",
             formatDuration(magnitude(before)));
      } else {
        logf("the relay refused this computer's time as off, yet the two clocks agree to the second; trying once more");
      }
      continue;
    }
    clockOffset_.store(offset.count());
    logf("this computer's clock is {} off the relay's; using the relay's time (setting the clock right fixes this "
         "for good)",
         formatDuration(magnitude(offset)));
  }
}

// Reads one message at a time and gives each accepted session a coroutine of its own, so a slow
// dial does not hold up the next open. Returns why the connection was not made or was lost, or
// ctx's error once ctx is done.
asio::awaitable<Error> Agent::serveControl(Context ctx) {
  auto dialed = co_await dial(ctx, "/v1/agent/" + Identity->ID());
  if (!dialed) co_return dialed.error();
  WebSocketPtr ws = *dialed;
  online_.store(true);
  // On every way out: offline, and the connection dropped at once.
  auto offline = base::onExit([this, ws] {
    online_.store(false);
    ws->abort();
  });

  auto [target, proto] = TargetInfo();
  logf("online as {} ({}), forwarding to {}", Identity->ID(), quote(Name), target);
  // Runs on every successful connection, reconnects included, and before the first read, so a slow
  // callback delays the first open.
  if (OnOnline) OnOnline();

  // A child context, because ctx lives on across reconnects while the keep-alive must stop with
  // this one connection.
  Context keepCtx = ctx.withCancel();
  auto endKeepAlive = base::onExit([keepCtx] { keepCtx.cancel(); });
  // Shared because the keep-alive is detached and may still be running after this frame is gone.
  auto lost = std::make_shared<Error>();  // set by the keep-alive when the relay stopped answering
  asio::co_spawn(ctx.executor(), keepAlive(keepCtx, ws, lost), asio::detached);

  auto reg = ctx.onCancel([ws] { ws->abort(); });
  auto self = shared_from_this();
  for (;;) {
    if (ctx.done()) co_return ctx.err();
    // Control messages are small; longer text cannot be one and is skipped like binary data.
    auto msg = co_await readMessage(*ws, 4096);
    if (!msg) {
      // The order matters: ending ctx and a missed pong both abort the connection, so the read
      // error would only be their consequence. It is reported when neither is the cause.
      if (ctx.done()) co_return ctx.err();
      if (*lost) co_return *lost;
      co_return describe(msg.error());
    }
    if (msg->type != MessageType::Text || msg->tooLong) continue;
    auto m = decodeControl(msg->bytes);
    if (!m || m->Type != "open" || m->Session.empty()) continue;
    // The place is taken here, as each open is read, so that a burst of them cannot pass the
    // bound before the sessions' tasks run.
    auto slot = takeWaiting();
    if (!slot) {
      logRefusal("sessions refused as busy",
                 fmt::format("{} {}: refused: {}", m->Mode == "pair" ? "pairing" : "session", shortID(m->Session), kBusy));
      std::string sid = m->Session, reason(kBusy);  // named: see websocket.h on temporaries
      co_await reject(ws, sid, reason);
      continue;
    }
    // Any mode other than "pair", an empty one included, is served as a forwarded session. Both
    // kinds get ctx, not keepCtx, so losing the control connection does not cancel sessions
    // already started.
    if (m->Mode == "pair") {
      asio::co_spawn(ctx.executor(), self->servePairing(ctx, m->Session, ws, std::move(*slot)), asio::detached);
    } else {
      asio::co_spawn(ctx.executor(), self->serveConnection(ctx, ws, m->Session, std::move(*slot)), asio::detached);
    }
  }
}

// Ends a connection whose relay went silent; the read in serveControl then fails and Run dials
// again. With the defaults that is noticed about 35s after the last pong: 25s of sleep and 10s of
// waiting.
asio::awaitable<void> Agent::keepAlive(Context ctx, WebSocketPtr ws, std::shared_ptr<Error> lost) {
  auto self = shared_from_this();
  for (;;) {
    auto slept = co_await base::sleep(ctx, timings.keepAlive);
    if (!slept) co_return;
    auto pong = co_await ws->ping(timings.pongLimit);
    if (pong) continue;
    if (ctx.done()) co_return;
    // Set before the close, so that serveControl finds it when its read fails. Other ping failures
    // leave it empty, and the read error is reported instead.
    if (pong.error().is(base::ErrDeadlineExceeded)) {
      *lost = Error::make("no answer to pings for " + formatDuration(timings.pongLimit));
    }
    // A relay that does not answer is gone: close, and let Run dial again.
    Context closeCtx = ctx.withTimeout(timings.finish);
    auto reg = closeCtx.onCancel([ws] { ws->abort(); });
    co_await ws->close(1001, "ping timeout");
    ws->abort();
    co_return;
  }
}

Result<TLSConfig> Agent::tlsConfig(KeyCheck check) const { return serverTLSConfig(*Identity, std::move(check)); }

asio::awaitable<void> Agent::reject(WebSocketPtr ctl, std::string sid, std::string reason) {
  std::string msg = encodeControl({"reject", sid, "", reason});
  co_await ctl->write(MessageType::Text, base::asBytes(msg));
}

// The local server is dialled before the relay, so that when it cannot be reached a reject goes
// out and no session connection is made. From the handshake on, a refusal ends the stream and no
// longer uses the control connection.
asio::awaitable<void> Agent::serveConnection(Context ctx, WebSocketPtr ctl, std::string sid, WaitingSlot slot) {
  // Keeps the agent alive while this coroutine is suspended; the key check and the cleanup below
  // hold a bare this.
  auto self = shared_from_this();
  std::string shortSID = shortID(sid);
  auto [target, proto] = TargetInfo();

  auto local = co_await dialTCP(ctx, target, timings.targetDial);
  if (!local) {
    logf("session {}: cannot reach {}: {}", shortSID, target, local.error().text());
    // Out of descriptors or the like is this computer's trouble, not a missing server.
    std::string reason =
        localShortage(local.error()) ? "busy: " + local.error().text() : "nothing is listening on " + target;
    co_await reject(ctl, sid, reason);
    co_return;
  }
  tcp::socket sock = std::move(*local);

  auto ws = co_await dial(ctx, sessionPath(sid));
  if (!ws) {
    boost::system::error_code ignored;
    sock.close(ignored);
    logf("session {}: {}", shortSID, ws.error().text());
    std::string reason = dialFailure(ws.error());
    // Once ctx is done the control connection is being dropped as well, so a reject would have
    // nowhere to go.
    if (!ctx.done()) co_await reject(ctl, sid, reason);
    co_return;
  }
  auto stream = std::make_shared<Stream>(ctx, *ws);

  // The device's key decides, on every handshake, through the store. A store that cannot be
  // read is this computer's failure: the device is dropped, not told that it is not paired.
  pairing::Device device;
  auto cfg = tlsConfig([this, &device](std::span<const std::uint8_t> spki) -> Error {
    auto found = Devices->Lookup(base::Bytes(spki.begin(), spki.end()));
    // A type of its own, so that the refusal branch below can tell a store failure from an
    // unpaired device.
    if (!found) return Error::record(CheckFailedError{found.error()});
    if (!found->second) return errNotPaired;
    device = found->first;
    return Error();
  });
  if (!cfg) {
    boost::system::error_code ignored;
    sock.close(ignored);
    stream->Abort();
    co_return;
  }
  auto tc = std::make_unique<TLSConn>(*cfg, stream, ssl::stream_base::server);

  // The session is tracked from the end of its handshake on, before the greeting. A revocation
  // from then on ends it through EndSessions; one that came while the handshake was under way
  // (after the key check) is caught by looking the key up again once tracked.
  Context sessionCtx = ctx.withCancel();
  std::string fingerprint;
  std::uint64_t number = 0;
  // Both values are captured by reference because they are set only after the handshake. Number 0
  // means untracked, as track counts from 1.
  auto untrackOnExit = base::onExit([this, sessionCtx, &fingerprint, &number] {
    if (number != 0) untrack(fingerprint, number);
    sessionCtx.cancel();
  });

  Error refused;
  {
    Context hsCtx = ctx.withTimeout(timings.handshake);
    // Aborting the stream is what makes a pending handshake or greeting fail when the time is up.
    auto reg = hsCtx.onCancel([stream] { stream->Abort(); });
    if (hsCtx.done()) {
      refused = hsCtx.err();
    } else {
      auto ec = co_await tc->handshake();
      refused = handshakeError(*cfg, ec);
      if (!refused) {
        fingerprint = device.Fingerprint();
        // Must come before the lookup. A device removed just before this is missed by EndSessions
        // but found gone by Lookup; one removed after the lookup has its session in the table.
        // This needs callers to remove the device from the store before they call EndSessions.
        number = track(fingerprint, [sessionCtx] { sessionCtx.cancel(); });
        auto still = Devices->Lookup(device.Key);
        if (!still) {
          refused = Error::record(CheckFailedError{still.error()});
        } else if (!still->second || sessionCtx.done()) {
          refused = errNotPaired;
        }
      }
      if (!refused) {
        // Client::Open waits for this byte before it hands the session out, so a device refused
        // after its handshake does not take the session for open.
        const std::uint8_t greeting = 0x01;
        std::span<const std::uint8_t> g(&greeting, 1);
        auto w = co_await tc->write(g);
        if (!w) refused = w.error();
      }
      // The abort at the deadline shows up as some stream error; the log gets the timeout behind
      // it instead.
      if (refused && hsCtx.done() && !ctx.done()) refused = hsCtx.err();
    }
  }
  if (refused) {
    boost::system::error_code ignored;
    sock.close(ignored);
    if (refused.as<CheckFailedError>() != nullptr) {
      logf("session {}: dropped: cannot check the device's key: {}", shortSID, refused.text());
      stream->Abort();
      co_return;
    }
    logf("session {}: refused: {}", shortSID, refused.text());
    // Finish instead of Abort gives the device time to read a TLS alert; Client::Open searches its
    // error for "bad certificate" to report that it is not paired.
    co_await stream->Finish(timings.finish);
    co_return;
  }
  slot.release();  // greeted: the session no longer counts against the bound

  logf("session {}: {} connected", shortSID, base::safeText(device.Name));
  // Until here the handshake limit bounded a silent peer; from now on the idle pings have to.
  stream->watch(timings.sessionIdle, timings.sessionPongLimit);
  PipeOptions pipeOptions;
  pipeOptions.grace = timings.pipeGrace;
  auto remote = tlsRemote(std::move(tc));
  // Takes over both ends. EndSessions stops the pipe by cancelling sessionCtx.
  auto [stats, err] = co_await Pipe(sessionCtx, std::move(sock), std::move(remote), pipeOptions);
  logf("session {}: {} ended after {} ({}); {}", shortSID, base::safeText(device.Name),
       formatDuration(base::roundDuration(stats.Duration, std::chrono::milliseconds(1))), stats.String(),
       errOrDone(err));
}

// Clearing a_ makes a repeated call harmless, so an explicit release followed by the destructor
// gives back one place. Takes mu_, so it must not run on a held slot while mu_ is locked; the slot
// must not outlive its agent.
void Agent::WaitingSlot::release() {
  if (a_ == nullptr) return;
  std::lock_guard lock(a_->mu_);
  --a_->waiting_;
  a_ = nullptr;
}

// Test and increment share one lock, so two callers cannot both take the last place.
std::optional<Agent::WaitingSlot> Agent::takeWaiting() {
  std::lock_guard lock(mu_);
  if (waiting_ >= timings.maxWaiting) return std::nullopt;
  ++waiting_;
  return std::optional<WaitingSlot>(std::in_place, this);
}

std::size_t Agent::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// With the defaults, 12 refusals in one interval give 10 lines and 2 counts. The choice is made
// under mu_ but logging happens after it, so Logf does not run with the lock held.
void Agent::logRefusal(std::string_view what, std::string line) {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    // Before Run there is no context for a summary task, so every refusal is logged by itself.
    bool own = refusals_.lines < timings.refusalLines || !runCtx_;
    if (own) {
      ++refusals_.lines;
    } else {
      auto it = std::find_if(refusals_.counts.begin(), refusals_.counts.end(), [&](const auto& c) { return c.first == what; });
      if (it == refusals_.counts.end()) {
        refusals_.counts.emplace_back(std::string(what), 1);
      } else {
        ++it->second;
      }
    }
    // The first refusal of an interval starts the task even when nothing has been counted yet,
    // because the task is also what resets the line budget.
    if (runCtx_ && !refusals_.summaryDue) {
      refusals_.summaryDue = true;
      ctx = runCtx_;
    }
    if (!own) line.clear();
  }
  if (!line.empty()) logf("{}", line);
  if (ctx) asio::co_spawn(ctx->executor(), refusalSummary(*ctx), asio::detached);
}

asio::awaitable<void> Agent::refusalSummary(Context ctx) {
  auto self = shared_from_this();
  // The result is not checked: when ctx ends early, the counts so far are still logged.
  co_await base::sleep(ctx, timings.refusalInterval);
  RefusalTally t;
  {
    std::lock_guard lock(mu_);
    // Resets lines, counts and summaryDue in one step, so the next refusal opens a new interval.
    t = std::exchange(refusals_, RefusalTally{});
  }
  if (t.counts.empty()) co_return;
  std::string line = fmt::format("refusals in the last {} not logged one by one:", formatDuration(timings.refusalInterval));
  const char* sep = " ";
  // The line ends like "one by one: sessions refused as busy 7, pairing refused 2".
  for (const auto& [what, n] : t.counts) {
    line += fmt::format("{}{} {}", sep, what, n);
    sep = ", ";
  }
  logf("{}", line);
}

// Numbers are unique across all devices, so several sessions of one device can be removed
// independently.
std::uint64_t Agent::track(const std::string& fingerprint, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  std::uint64_t n = ++nextID_;
  sessions_[fingerprint][n] = std::move(cancel);
  return n;
}

void Agent::untrack(const std::string& fingerprint, std::uint64_t number) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(fingerprint);
  // Normal after EndSessions, which has already erased the device's entry when the session cleans
  // up.
  if (it == sessions_.end()) return;
  it->second.erase(number);
  if (it->second.empty()) sessions_.erase(it);
}

// The callbacks run with mu_ held, so they must not call anything that locks it, untrack included.
// Returns how many sessions were cancelled.
int Agent::EndSessions(const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(fingerprint);
  if (it == sessions_.end()) return 0;
  int n = 0;
  for (auto& [number, cancel] : it->second) {
    cancel();
    ++n;
  }
  sessions_.erase(it);
  return n;
}

// Both fields change under one lock, so TargetInfo cannot return a mixed pair. A running session
// keeps the target it read at its start.
void Agent::SetTarget(std::string target, std::string proto) {
  std::lock_guard lock(mu_);
  Target = std::move(target);
  Proto = std::move(proto);
}

std::pair<std::string, std::string> Agent::TargetInfo() const {
  std::lock_guard lock(mu_);
  return {Target, Proto};
}

// ---- pairing ----

Result<pairing::Invite> Agent::OpenPairing() {
  // Uses steady_clock as redeem does; the two must agree for the window's times to be comparable.
  auto w = pairing::NewWindow(std::chrono::steady_clock::now());
  if (!w) return w.error();
  std::string proto;
  {
    std::lock_guard lock(mu_);
    // Replaces an earlier window, so later requests are checked against the new secret only.
    window_ = *w;
    proto = Proto;
  }
  pairing::Invite inv;
  inv.Relay = RelayURL;
  inv.AgentKey = Identity->PublicKey();
  inv.Secret = (*w)->Secret();
  inv.Name = Name;
  inv.Proto = proto;
  return inv;
}

// Works on bytes in three passes: skip leading white space, find the end of the last other
// character, then decode and filter. A byte that starts no sequence counts as one character, so
// every pass moves forward.
std::string deviceName(std::string_view s) {
  // Trim Unicode white space, drop control and format characters (C0, DEL, C1, bidirectional
  // controls, zero-width characters, line separators: nothing that could change how a log line,
  // the devices table or a menu shows), keep at most 64 code points.
  auto isSpaceAt = [&](std::string_view t, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    len = 1;
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    if (c == 0xC2 && i + 1 < t.size() && (static_cast<unsigned char>(t[i + 1]) == 0x85 ||
                                           static_cast<unsigned char>(t[i + 1]) == 0xA0)) {
      len = 2;
      return true;
    }
    if (c == 0xE1 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x9A &&
        static_cast<unsigned char>(t[i + 2]) == 0x80) {
      len = 3;
      return true;
    }
    if (c == 0xE2 && i + 2 < t.size()) {
      unsigned char b1 = static_cast<unsigned char>(t[i + 1]), b2 = static_cast<unsigned char>(t[i + 2]);
      // The three-byte spaces U+2000 to U+200A, U+2028, U+2029, U+202F and U+205F.
      if ((b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
          (b1 == 0x81 && b2 == 0x9F)) {
        len = 3;
        return true;
      }
    }
    if (c == 0xE3 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
        static_cast<unsigned char>(t[i + 2]) == 0x80) {
      len = 3;
      return true;
    }
    return false;
  };
  // Leading white space.
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && isSpaceAt(s, begin, len)) begin += len;
  // Trailing white space: walk forward remembering where the last non-space run ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (isSpaceAt(s, i, len)) {
      i += len;
    } else {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The lead byte gives the length: 0xE2 means three bytes. The min below stops a sequence cut
      // off at the end from running past it.
      std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      i = std::min(s.size(), i + n);
      end = i;
    }
  }
  std::string_view trimmed = s.substr(begin, end - begin);
  std::string out;
  std::size_t runes = 0;
  // Only characters that are kept count towards the 64, so dropped ones do not shorten the name.
  for (std::size_t i = 0; i < trimmed.size() && runes < 64;) {
    unsigned char c = static_cast<unsigned char>(trimmed[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    n = std::min(n, trimmed.size() - i);
    char32_t r = c;
    if (n > 1) {
      // The mask keeps the lead byte's payload: for E2 80 8B, n is 3, 0x7F >> 3 is 0x0F, and the
      // value grows from 0x2 to 0x80 to 0x200B.
      r = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(trimmed[i + k]) & 0x3F);
    }
    if (!base::controlRune(r)) {
      out.append(trimmed.substr(i, n));
      ++runes;
    }
    i += n;
  }
  if (out.empty()) return "phone";
  return out;
}

// Copies the window pointer under mu_ and works without the lock, since logRefusal and TargetInfo
// take it themselves. The copy keeps the window alive if OpenPairing replaces it meanwhile.
// Failures come back as a response with a text for the phone.
pairing::Response Agent::redeem(const pairing::Request& req, const base::Bytes& phoneKey) {
  std::shared_ptr<pairing::Window> w;
  {
    std::lock_guard lock(mu_);
    w = window_;
  }
  if (!w) return pairing::Response{false, "", "", pairing::ErrClosed.text()};
  auto secret = base::decodeBase64URL(req.Secret);
  if (!secret) return pairing::Response{false, "", "", pairing::ErrWrongSecret.text()};
  Error err = w->Redeem(*secret, std::chrono::steady_clock::now());
  if (err) {
    logRefusal("pairing refused", "pairing refused: " + err.text());
    return pairing::Response{false, "", "", err.text()};
  }
  std::string name = deviceName(req.Name);
  pairing::Device d;
  d.Name = name;
  d.Key = phoneKey;
  d.Paired = now();
  // Saved before the answer says yes, because serveConnection accepts only keys it finds in the
  // store. The phone gets a fixed text and the cause goes to the log.
  if (auto added = Devices->Add(d); !added) {
    logf("pairing: cannot save the device: {}", added.error().text());
    return pairing::Response{false, "", "", "the computer could not save the pairing"};
  }
  logf("paired with {} ({})", quote(name), identity::Fingerprint(phoneKey));
  return pairing::Response{true, Name, TargetInfo().second, ""};
}

// One deadline covers the dial and the exchange. ctl is null when this is called directly, and a
// failed dial is then only logged.
asio::awaitable<void> Agent::servePairing(Context parent, std::string sid, WebSocketPtr ctl,
                                          [[maybe_unused]] WaitingSlot slot) {  // held to the end
  auto self = shared_from_this();
  std::string shortSID = shortID(sid);
  Context ctx = parent.withTimeout(timings.pairingLimit);
  auto end = base::onExit([ctx] { ctx.cancel(); });

  auto ws = co_await dial(ctx, sessionPath(sid));
  if (!ws) {
    logf("pairing {}: {}", shortSID, ws.error().text());
    std::string reason = dialFailure(ws.error());
    if (ctl && !ctx.done()) co_await reject(ctl, sid, reason);
    co_return;
  }
  auto stream = std::make_shared<Stream>(ctx, *ws);
  co_await pairingExchange(ctx, stream, shortSID);
  co_await stream->Finish(timings.finish);
}

asio::awaitable<void> Agent::pairingExchange(Context ctx, std::shared_ptr<Stream> stream, std::string shortSID) {
  // Any key may pair; it becomes the device's key if the secret is right.
  auto phoneKey = std::make_shared<base::Bytes>();
  // The key that gets stored is the one the phone used in the handshake, not something named in
  // its request.
  auto cfg = tlsConfig([phoneKey](std::span<const std::uint8_t> spki) -> Error {
    phoneKey->assign(spki.begin(), spki.end());
    return Error();
  });
  if (!cfg) co_return;
  TLSConn tc(*cfg, stream, ssl::stream_base::server);
  auto ec = co_await tc.handshake();
  if (Error err = handshakeError(*cfg, ec)) {
    logf("pairing {}: {}", shortSID, (ctx.done() ? ctx.err() : err).text());
    co_return;
  }

  // One request line of at most 4096 bytes, line feed included.
  std::string line;
  std::array<char, 4096> buf;
  std::size_t have = 0;
  for (;;) {
    // Tested before reading, so a full buffer without a line feed ends the session, while a line
    // whose feed is byte 4096 still passes.
    if (have == buf.size()) {
      logf("pairing {}: {}", shortSID, base::ErrEOF.text());
      co_return;
    }
    auto n = co_await tc.read({reinterpret_cast<std::uint8_t*>(buf.data()) + have, buf.size() - have});
    if (!n) {
      logf("pairing {}: {}", shortSID, (ctx.done() ? ctx.err() : n.error()).text());
      co_return;
    }
    // Searches only the new bytes, as the earlier ones held no line feed. For "abc\nxy" the line
    // is the first 4 bytes and the rest is ignored.
    auto* nl = static_cast<char*>(std::memchr(buf.data() + have, '\n', *n));
    have += *n;
    if (nl != nullptr) {
      line.assign(buf.data(), std::size_t(nl - buf.data()) + 1);
      break;
    }
  }

  // Preset, so a line that cannot be decoded is still answered.
  pairing::Response answer{false, "", "", "malformed pairing request"};
  if (auto req = pairing::decodeRequest(line)) answer = redeem(*req, *phoneKey);
  std::string out = pairing::encodeResponse(answer) + "\n";
  (void)co_await tc.write({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
}

}  // namespace tolvane::tunnel
