// What lets a connection or request in: its place under the caps (ConnHandle), room for
// sessions and pairing requests, and the counting and logging of refusals.
#include <algorithm>

#include "relay/server_impl.h"

namespace tolvane::relay {

// Registers the connection on construction: it gets its own id, an entry in conns, and a handshake
// counted both relay-wide and under its source. The destructor undoes all of this, so the counts
// follow the handle's lifetime. No cap is checked here.
Server::Impl::ConnHandle::ConnHandle(Impl& impl, std::string source)
    : impl_(impl), id_(++impl.nextConn), source_(std::move(source)),
      deadline_(std::chrono::steady_clock::now() + impl.cfg.HandshakeLimit) {
  impl_.conns[id_];
  ++impl_.handshaking;
  ++impl_.sources[source_].handshakes;
}

Server::Impl::ConnHandle::~ConnHandle() {
  endHandshake();
  // Slots are returned under whatever source_ is now. An agent or session slot has its count in
  // that source's entry, which is why the lookup result is used unchecked.
  if (agentSlot_ || sessionSlot_) {
    auto it = impl_.sources.find(source_);
    if (agentSlot_) --it->second.agents;
    if (sessionSlot_) {
      --it->second.sessions;
      --impl_.sessionConns;
    }
    if (clientSlot_) --it->second.clients;
    impl_.releaseSource(it);
  }
  impl_.conns.erase(id_);
}

void Server::Impl::ConnHandle::endHandshake() {
  // The flag makes a second call harmless: the destructor calls this even when the handshake ended
  // long before.
  if (!inHandshake_) return;
  inHandshake_ = false;
  --impl_.handshaking;
  auto it = impl_.sources.find(source_);
  --it->second.handshakes;
  impl_.releaseSource(it);
}

// Moves only the handshake count, so call it before any slot is taken; the destructor gives slots
// back under the new source_. On false the connection stays counted under its old source.
bool Server::Impl::ConnHandle::moveSource(std::string source) {
  if (source == source_) return true;
  auto created = impl_.sources.try_emplace(source);
  auto& c = created.first->second;
  if (inHandshake_ && c.handshakes >= impl_.cfg.MaxHandshakesPerSource) {
    // Drops the entry this call created, so that a refused move leaves no empty source behind.
    if (created.second) impl_.sources.erase(created.first);
    return false;
  }
  if (inHandshake_) {
    ++c.handshakes;
    auto it = impl_.sources.find(source_);
    --it->second.handshakes;
    impl_.releaseSource(it);
  }
  source_ = std::move(source);
  return true;
}

// Checks no cap itself: sessionRoom is asked first, and as that reserves nothing, its answer holds
// only until another connection takes a slot.
void Server::Impl::ConnHandle::takeSessionSlot(bool client) {
  if (sessionSlot_) return;
  auto& c = impl_.sources[source_];  // there while this connection is in handshake
  ++c.sessions;
  ++impl_.sessionConns;
  sessionSlot_ = true;
  if (client) {
    ++c.clients;
    clientSlot_ = true;
  }
}

std::optional<Refusal> Server::Impl::sessionRoom(const ConnHandle& conn, bool client) const {
  auto it = sources.find(conn.source());
  std::size_t clients = it == sources.end() ? 0 : it->second.clients;
  std::size_t sessions = it == sources.end() ? 0 : it->second.sessions;
  if (client && clients >= cfg.MaxClientsPerSource) {
    return Refusal{http::status::service_unavailable, "relay busy: too many client connections from this address", "",
                   "address_client_limit"};
  }
  if (sessions >= cfg.MaxSessionsPerSource) {
    return Refusal{http::status::service_unavailable, "relay busy: too many sessions from this address", "",
                   "address_session_limit"};
  }
  // A client's request needs room for its agent's connection too.
  if (sessionConns + (client ? 2 : 1) > sessionPool()) {
    // With a pool of 10 and 9 connections counted, a client is refused (9 + 2 > 10) while an
    // agent's connection still fits (9 + 1 = 10).
    return Refusal{http::status::service_unavailable, "relay busy: too many sessions", "", "session_limit"};
  }
  return std::nullopt;
}

// Unlike the session slot, the cap check and the taking are one step here. A repeated call
// succeeds without counting twice.
bool Server::Impl::ConnHandle::takeAgentSlot() {
  if (agentSlot_) return true;
  auto& c = impl_.sources[source_];  // there while this connection is in handshake
  if (c.agents >= impl_.cfg.MaxAgentsPerSource) return false;
  ++c.agents;
  agentSlot_ = true;
  return true;
}

void Server::Impl::countRefusal(std::string_view reason) {
  auto it = metrics.refusals.find(reason);
  if (it == metrics.refusals.end()) {
    metrics.refusals.emplace(std::string(reason), 1);
  } else {
    ++it->second;
  }
}

// Once kMaxRefusalSources addresses are held, refusals from new ones still count by kind but not
// by address, which bounds the memory a flood of addresses can use.
void Server::Impl::tallyRefusal(std::string_view what, std::string_view source) {
  auto& counts = tally.counts;
  auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == what; });
  if (it == counts.end()) {
    counts.emplace_back(std::string(what), 1);
  } else {
    ++it->second;
  }
  auto src = tally.bySource.find(source);
  if (src != tally.bySource.end()) {
    ++src->second;
  } else if (tally.bySource.size() < kMaxRefusalSources) {
    tally.bySource.emplace(std::string(source), 1);
  }
  startRefusalTimer();
}

// At most one wait runs at a time. The first refusal after a summary opens the next interval, so a
// quiet relay runs no timer.
void Server::Impl::startRefusalTimer() {
  if (refusalTimerRunning || stopping) return;
  refusalTimerRunning = true;
  spawn(refusalSummaries());
}

asio::awaitable<void> Server::Impl::refusalSummaries() {
  // Keeps the Impl alive across the wait.
  auto self = shared_from_this();
  refusalTimer.expires_after(cfg.RefusalLogInterval);
  co_await refusalTimer.async_wait(use);
  logRefusalSummary();
  refusalTimerRunning = false;
}

void Server::Impl::logRefusalSummary() {
  // Takes the tally and leaves an empty one, so each refusal appears in one summary only.
  RefusalTally t = std::exchange(tally, RefusalTally{});
  if (t.counts.empty()) return;
  std::string line = fmt::format("refusals in the last {} not logged one by one:", base::formatDuration(cfg.RefusalLogInterval));
  const char* sep = " ";
  for (const auto& [what, n] : t.counts) {
    line += fmt::format("{}{} {}", sep, what, n);
    sep = ", ";
  }
  auto most = std::max_element(t.bySource.begin(), t.bySource.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most != t.bySource.end()) line += fmt::format("; most from {} ({})", most->first, most->second);
  logf("{}", line);
}

// A nullopt answer also records the attempt, so asking again within PairInterval for the same
// source and agent is refused. A refusal records nothing and does not extend the wait.
std::optional<Refusal> Server::Impl::pairingRoom(std::string_view source, std::string_view agentID) {
  if (cfg.PairInterval <= base::Duration::zero()) return std::nullopt;
  auto t = std::chrono::steady_clock::now();
  // Attempts are appended in steady-clock order, so the first one still young enough ends the
  // sweep.
  while (!pairTryOrder.empty() && t - pairTryOrder.front().first >= cfg.PairInterval) {
    auto it = pairTries.find(pairTryOrder.front().second);
    // The times must match, so an old queue item cannot erase a later attempt under the same key.
    if (it != pairTries.end() && it->second == pairTryOrder.front().first) pairTries.erase(it);
    pairTryOrder.pop_front();
  }
  std::string key = fmt::format("{} {}", source, agentID);
  auto it = pairTries.find(key);
  if (it != pairTries.end()) {
    // Rounded up, so a client that waits as told is not early: with a 10 s interval and a try 7.2
    // s ago, 2.8 s remain and the answer says 3.
    auto wait = std::chrono::ceil<std::chrono::seconds>(cfg.PairInterval - (t - it->second));
    return Refusal{http::status::too_many_requests,
                   fmt::format("too many pairing requests from this address: try again in {}s", std::max<std::int64_t>(wait.count(), 1)),
                   "", "pair_rate_limit"};
  }
  // When full, new pairs are refused rather than old ones dropped, since dropping one would let
  // its pair try again early.
  if (pairTries.size() >= kMaxPairTries) {
    return Refusal{http::status::too_many_requests, "too many pairing requests: try again later", "", "pair_rate_limit"};
  }
  // The key is copied here before the next line moves it, and both records share t, which the
  // sweep's comparison relies on.
  pairTries.emplace(key, t);
  pairTryOrder.emplace_back(t, std::move(key));
  return std::nullopt;
}

}  // namespace tolvane::relay
