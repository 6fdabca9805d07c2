// The agent engine: keeps the control connection to the relay up, serves forwarded sessions
// to the local RDP/VNC server for paired devices, and pairs new devices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "identity/identity.h"
#include "pairing/store.h"
#include "pairing/exchange.h"
#include "pairing/window.h"
#include "tunnel/relay_dial.h"
#include "tunnel/tls.h"
#include "tunnel/websocket.h"

namespace tolvane::tunnel {

class Stream;
using base::Context;
using base::Duration;
using namespace std::chrono_literals;

// "device is not paired"
extern const Error errNotPaired;

// The waits and limits of the engine. Production uses the defaults; tests shorten them.
struct AgentTimings {
  Duration backoffStart = 1s;      // first wait after a failed control connection
  Duration backoffMax = 30s;       // longest wait between attempts
  Duration longConnection = 60s;   // a connection that lasted longer restarts the back-off
  // Each wait is moved by a random amount of up to this fraction of it, either way, so that
  // agents that lost the relay together do not all come back in the same moment.
  double backoffSpread = 0.3;
  Duration keepAlive = 25s;        // ping period on the control connection
  Duration pongLimit = 10s;        // time for the pong
  Duration targetDial = 5s;        // connecting to the local server
  Duration handshake = 15s;        // a session's TLS handshake and greeting
  Duration pairingLimit = 60s;     // a whole pairing session
  Duration finish = 5s;            // waiting for the device to close its side
  Duration pipeGrace = 10s;        // the local side's time after the device finished
  Duration upgrade = kUpgradeLimit;  // the relay's answer to a WebSocket upgrade
  Duration sessionIdle = 20s;      // a session connection silent this long is pinged
  Duration sessionPongLimit = 10s; // and dropped when nothing answers within this
  // Sessions held before their greeting (forwarded ones until the device's key has been
  // checked and greeted, pairing ones to their end): more are rejected at once.
  std::size_t maxWaiting = 32;
  // Refusals beyond the first refusalLines of an interval are counted, not logged one by one,
  // and the counts logged as one line at the interval's end.
  Duration refusalInterval = 10s;
  std::size_t refusalLines = 10;
};

// The wait before the next attempt at the control connection: step, moved by a random amount
// of up to spread of it either way (none when spread is 0).
Duration spreadWait(Duration step, double spread);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Set by the builder before Run.
  std::string RelayURL;
  identity::IdentityPtr Identity;
  std::shared_ptr<pairing::Store> Devices;
  std::string Target;  // later only through SetTarget
  std::string Name;
  std::string Proto;   // later only through SetTarget
  std::function<void()> OnOnline;
  base::Logf Logf;
  AgentTimings timings;

  // Keeps the control connection up until ctx ends; returns ctx's error.
  boost::asio::awaitable<Error> Run(Context ctx);
  bool Online() const { return online_.load(); }

  // Forwarded sessions.
  std::uint64_t track(const std::string& fingerprint, std::function<void()> cancel);
  void untrack(const std::string& fingerprint, std::uint64_t number);
  int EndSessions(const std::string& fingerprint);
  void SetTarget(std::string target, std::string proto);
  std::pair<std::string, std::string> TargetInfo() const;

  // Pairing: a new window replaces the old one; the invite carries its secret.
  Result<pairing::Invite> OpenPairing();

  // The engine's parts, public for tests.
  boost::asio::awaitable<Result<WebSocketPtr>> dial(Context ctx, std::string path);
  boost::asio::awaitable<Error> serveControl(Context ctx);
  // A place among the sessions held before their greeting; given back when it is destroyed
  // or released. Empty ones hold nothing.
  class WaitingSlot {
   public:
    WaitingSlot() = default;
    explicit WaitingSlot(Agent* a) : a_(a) {}
    WaitingSlot(WaitingSlot&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    WaitingSlot& operator=(WaitingSlot&&) = delete;
    ~WaitingSlot() { release(); }
    void release();

   private:
    Agent* a_ = nullptr;
  };
  // A place for one more session before its greeting; empty when maxWaiting are held.
  std::optional<WaitingSlot> takeWaiting();
  std::size_t waiting() const;

  // The session's place under the bound goes with it (none when called directly); so does the
  // control connection for a pairing session's reject.
  boost::asio::awaitable<void> serveConnection(Context ctx, WebSocketPtr ctl, std::string sid, WaitingSlot slot);
  boost::asio::awaitable<void> serveConnection(Context ctx, WebSocketPtr ctl, std::string sid) {
    return serveConnection(std::move(ctx), std::move(ctl), std::move(sid), WaitingSlot());
  }
  boost::asio::awaitable<void> servePairing(Context ctx, std::string sid, WebSocketPtr ctl, WaitingSlot slot);
  boost::asio::awaitable<void> servePairing(Context ctx, std::string sid) {
    return servePairing(std::move(ctx), std::move(sid), nullptr, WaitingSlot());
  }
  pairing::Response redeem(const pairing::Request& req, const base::Bytes& phoneKey);
  Result<TLSConfig> tlsConfig(KeyCheck check) const;
  std::string sessionPath(const std::string& sid) const;
  Duration clockOffset() const { return Duration(clockOffset_.load()); }

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    if (Logf) Logf(fmt::format(f, std::forward<A>(args)...));
  }

 private:
  boost::asio::awaitable<void> keepAlive(Context ctx, WebSocketPtr ws, std::shared_ptr<Error> lost);
  // A refusal's log line while the interval's budget lasts; else counted under `what` for the
  // interval's summary line.
  void logRefusal(std::string_view what, std::string line);
  boost::asio::awaitable<void> refusalSummary(Context ctx);
  // Sends a reject for sid on the control connection (errors are ignored).
  boost::asio::awaitable<void> reject(WebSocketPtr ctl, std::string sid, std::string reason);
  boost::asio::awaitable<void> pairingExchange(Context ctx, std::shared_ptr<Stream> stream, std::string shortSID);

  mutable std::mutex mu_;
  std::shared_ptr<pairing::Window> window_;                                       // guarded by mu_
  std::map<std::string, std::map<std::uint64_t, std::function<void()>>> sessions_;  // guarded by mu_
  std::uint64_t nextID_ = 0;                                                      // guarded by mu_
  std::size_t waiting_ = 0;                                                       // guarded by mu_
  struct RefusalTally {
    std::size_t lines = 0;                                  // logged one by one this interval
    std::vector<std::pair<std::string, std::uint64_t>> counts;  // the rest, in order of first use
    bool summaryDue = false;                                // a summary task waits for the interval's end
  };
  RefusalTally refusals_;                                                         // guarded by mu_
  std::optional<Context> runCtx_;                                                 // guarded by mu_
  std::atomic<std::int64_t> clockOffset_{0};
  std::atomic<bool> online_{false};
};

// The first 8 characters of a session ID (all of it when shorter).
std::string shortID(std::string_view sid);
// A device's requested name made fit to show: trimmed, control characters removed, at most
// 64 characters, "phone" when nothing is left.
std::string deviceName(std::string_view s);

}  // namespace tolvane::tunnel
