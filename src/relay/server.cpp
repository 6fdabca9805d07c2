#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/rand.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/fast_open.h"
#include "relay/server_impl.h"
#include "tunnel/tls.h"

namespace tolvane::relay {

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string sourceOf(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string_view truncateUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

websocket::close_reason closeReason(std::uint16_t code, std::string_view reason) {
  websocket::close_reason cr;
  cr.code = code;
  auto r = truncateUTF8(reason, kMaxCloseReason);
  cr.reason.assign(r.data(), r.size());
  return cr;
}

std::string closeText(const websocket::close_reason& cr) {
  if (cr.code == websocket::close_code::none) return "no status";
  if (cr.reason.empty()) return fmt::format("{}", cr.code);
  return fmt::format("{} {}", cr.code, base::quote(std::string_view(cr.reason.data(), cr.reason.size())));
}

bool isWebSocketError(const error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

const char* sideName(Session::Side s) { return s == Session::Side::Client ? "client" : "agent"; }
Session::Side otherSide(Session::Side s) {
  return s == Session::Side::Client ? Session::Side::Agent : Session::Side::Client;
}

std::string endText(const error_code& ec, const Peer& p) {
  if (ec == websocket::error::closed) {
    if (p.closing()) return "closed by the relay";
    return "closed by the peer (" + closeText(p.received()) + ")";
  }
  if (ec == beast::error::timeout) return "timed out (no answer to pings)";
  if (ec == websocket::error::message_too_big) return "sent a message over the size limit";
  if (isWebSocketError(ec)) return "protocol error: " + ec.message();
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) {
    return "connection lost";
  }
  return "connection failed: " + ec.message();
}

namespace {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isSessionID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

Result<tcp::endpoint> resolveListen(asio::any_io_executor ex, const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Error::make(fmt::format("listen address {}: missing port", base::quote(listen)));
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  unsigned long portNum = 0;
  try {
    std::size_t used = 0;
    portNum = std::stoul(port, &used);
    if (used != port.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error::make(fmt::format("listen address {}: bad port", base::quote(listen)));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), std::uint16_t(portNum));
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, std::uint16_t(portNum));
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    return Error::wrap(fmt::format("listen address {}: ", base::quote(listen)), Error::from(ec));
  }
  return results.begin()->endpoint();
}

}  // namespace

namespace {

// The 503 of a connection refused as it is accepted, on its descriptor. What the request
// already sent is read first, so that the close is an orderly one and the answer is not lost
// to a reset; nothing here ever waits.
void answerBusy(int fd, std::string_view over) {
  std::array<char, 4096> sink;
  for (int i = 0; i < 4 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  std::string body = fmt::format("relay busy: {}", over);
  std::string res = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nServer: {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kServerName, body.size(), body);
  (void)::send(fd, res.data(), res.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

void refuseAtAccept(tcp::socket& sock, std::string_view over) {
  answerBusy(sock.native_handle(), over);
  error_code ignored;
  sock.close(ignored);
}

// ---------------------------------------------------------------------------------------------

Server::Impl::~Impl() {
  if (reserveFd >= 0) ::close(reserveFd);
}

Server::Impl::ConnHandle::ConnHandle(Impl& impl, std::string source)
    : impl_(impl), id_(++impl.nextConn), source_(std::move(source)),
      deadline_(std::chrono::steady_clock::now() + impl.cfg.HandshakeLimit) {
  impl_.conns[id_];
  ++impl_.handshaking;
  ++impl_.sources[source_].handshakes;
}

Server::Impl::ConnHandle::~ConnHandle() {
  endHandshake();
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
  if (!inHandshake_) return;
  inHandshake_ = false;
  --impl_.handshaking;
  auto it = impl_.sources.find(source_);
  --it->second.handshakes;
  impl_.releaseSource(it);
}

bool Server::Impl::ConnHandle::moveSource(std::string source) {
  if (source == source_) return true;
  auto created = impl_.sources.try_emplace(source);
  auto& c = created.first->second;
  if (inHandshake_ && c.handshakes >= impl_.cfg.MaxHandshakesPerSource) {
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
    return Refusal{http::status::service_unavailable, "relay busy: too many sessions", "", "session_limit"};
  }
  return std::nullopt;
}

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

void Server::Impl::startRefusalTimer() {
  if (refusalTimerRunning || stopping) return;
  refusalTimerRunning = true;
  spawn(refusalSummaries());
}

asio::awaitable<void> Server::Impl::refusalSummaries() {
  auto self = shared_from_this();
  refusalTimer.expires_after(cfg.RefusalLogInterval);
  co_await refusalTimer.async_wait(use);
  logRefusalSummary();
  refusalTimerRunning = false;
}

void Server::Impl::logRefusalSummary() {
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

bool Server::Impl::shedConnection() {
  if (reserveFd < 0) {
    reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return false;
  }
  // Give up the reserved descriptor for a moment: the connection is accepted into it, told
  // why and closed, so the client learns at once and the listener stops reporting it.
  ::close(reserveFd);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    answerBusy(fd, "out of file descriptors");
    ::close(fd);
    ++refusedConnections;
    countRefusal("out_of_descriptors");
    std::string source = "unknown";
    if ((addr.ss_family == AF_INET || addr.ss_family == AF_INET6) && len <= sizeof addr) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), &addr, std::min<std::size_t>(len, ep.capacity()));
      ep.resize(std::min<std::size_t>(len, ep.capacity()));
      source = sourceOf(ep.address());
    }
    tallyRefusal("out of file descriptors", source);
  }
  reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

void Server::Impl::stop() {
  if (stopping) return;
  stopping = true;
  logf("shutting down");
  error_code ignored;
  acceptor.close(ignored);
  metricsAcceptor.close(ignored);
  refusalTimer.cancel();
  std::vector<std::shared_ptr<Session>> waiting;
  for (auto& [id, s] : pending) waiting.push_back(s);
  for (auto& s : waiting) endWaiting(s, closeReason(websocket::close_code::going_away, "relay shutting down"));
  std::vector<std::function<void()>> stops;
  for (auto& [id, c] : conns) {
    if (c.stop) stops.push_back(c.stop);
  }
  for (auto& f : stops) f();
}

void Server::Impl::abortAll() {
  std::vector<std::function<void()>> aborts;
  for (auto& [id, c] : conns) {
    if (c.abort) aborts.push_back(c.abort);
  }
  for (auto& f : aborts) f();
}

asio::awaitable<void> Server::Impl::drain() {
  if (tasks > 0) {
    drained.expires_after(cfg.ShutdownGrace);
    co_await drained.async_wait(use);
  }
  if (tasks > 0) {
    logf("dropping {} connections still open after {}", conns.size(), base::formatDuration(cfg.ShutdownGrace));
    abortAll();
  }
  while (tasks > 0) {
    drained.expires_at(asio::steady_timer::time_point::max());
    co_await drained.async_wait(use);
  }
}

bool Server::Impl::isBalancer(const asio::ip::address& a) const {
  return std::any_of(cfg.ProxyFrom.begin(), cfg.ProxyFrom.end(), [&](const AddressPrefix& p) { return p.contains(a); });
}

void Server::Impl::accepted(tcp::socket sock, const tcp::endpoint& ep) {
  std::string source = sourceOf(ep.address());
  // A balancer's connections come from many clients: the per-address cap applies once its
  // header has named the client.
  bool viaBalancer = isBalancer(ep.address());
  const char* over = nullptr;
  const char* reason = nullptr;
  if (conns.size() >= cfg.MaxConnections) {
    over = "over the connection limit";
    reason = "connection_limit";
  } else if (handshaking >= cfg.MaxHandshakes) {
    over = "over the handshake limit";
    reason = "handshake_limit";
  } else if (auto it = sources.find(source);
             !viaBalancer && it != sources.end() && it->second.handshakes >= cfg.MaxHandshakesPerSource) {
    over = "over the per-address handshake limit";
    reason = "address_handshake_limit";
  }
  if (over) {
    refuseAtAccept(sock, over);
    ++refusedConnections;
    countRefusal(reason);
    tallyRefusal(over, source);
    return;
  }
  // Counted from here, before the next connection is accepted.
  spawn(serveTCP(std::move(sock), ep, std::make_unique<ConnHandle>(*this, std::move(source)), viaBalancer));
}

asio::awaitable<bool> Server::Impl::readProxyHeader(beast::tcp_stream& stream, std::string& remote, ConnHandle& handle) {
  auto close = [s = &stream] { s->close(); };
  handle.set(close, close);
  std::array<std::uint8_t, 16 + kMaxProxyV2Body> buf;
  std::size_t have = 0;
  stream.expires_at(handle.handshakeDeadline());
  while (true) {
    auto p = parseProxyHeader(std::span<const std::uint8_t>(buf.data(), have));
    if (p.state == ProxyParse::State::Bad) {
      countRefusal("proxy_header");
      logRefusal("bad proxy headers", handle.source(), "bad PROXY header from {}: {}", remote, p.error);
      co_return false;
    }
    if (p.state == ProxyParse::State::Done) {
      if (!p.source) co_return true;  // the balancer's own connection (a health check)
      std::string client = endpointText(*p.source);
      if (!handle.moveSource(sourceOf(p.source->address()))) {
        ++refusedConnections;
        countRefusal("address_handshake_limit");
        tallyRefusal("over the per-address handshake limit", sourceOf(p.source->address()));
        co_return false;
      }
      remote = std::move(client);
      co_return true;
    }
    // Exactly what the header still needs: the bytes after it belong to TLS or HTTP.
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(buf.data() + have, p.need - have), use);
    have += n;
    if (ec) {
      if (stopping || (ec == asio::error::eof && have == 0)) co_return false;
      countRefusal("proxy_header");
      if (ec == beast::error::timeout) {
        logRefusal("no proxy header in time", handle.source(), "bad PROXY header from {}: none within {}", remote,
                   base::formatDuration(cfg.HandshakeLimit));
      } else {
        logRefusal("bad proxy headers", handle.source(), "bad PROXY header from {}: {}", remote, ec.message());
      }
      co_return false;
    }
  }
}

asio::awaitable<void> Server::Impl::serveTCP(tcp::socket sock, tcp::endpoint ep, std::unique_ptr<ConnHandle> conn,
                                             bool viaBalancer) {
  auto self = shared_from_this();
  error_code ec;
  std::string remote = endpointText(ep);
  sock.set_option(tcp::no_delay(true), ec);
  ConnHandle& handle = *conn;
  beast::tcp_stream stream(std::move(sock));
  if (viaBalancer && !co_await readProxyHeader(stream, remote, handle)) co_return;
  if (cfg.TLS) {
    co_await serveTLS(std::move(stream), std::move(remote), handle);
  } else {
    co_await serveHTTP(std::move(stream), std::move(remote), handle);
  }
}

std::optional<Refusal> Server::Impl::pairingRoom(std::string_view source, std::string_view agentID) {
  if (cfg.PairInterval <= base::Duration::zero()) return std::nullopt;
  auto t = std::chrono::steady_clock::now();
  while (!pairTryOrder.empty() && t - pairTryOrder.front().first >= cfg.PairInterval) {
    auto it = pairTries.find(pairTryOrder.front().second);
    if (it != pairTries.end() && it->second == pairTryOrder.front().first) pairTries.erase(it);
    pairTryOrder.pop_front();
  }
  std::string key = fmt::format("{} {}", source, agentID);
  auto it = pairTries.find(key);
  if (it != pairTries.end()) {
    auto wait = std::chrono::ceil<std::chrono::seconds>(cfg.PairInterval - (t - it->second));
    return Refusal{http::status::too_many_requests,
                   fmt::format("too many pairing requests from this address: try again in {}s", std::max<std::int64_t>(wait.count(), 1)),
                   "", "pair_rate_limit"};
  }
  if (pairTries.size() >= kMaxPairTries) {
    return Refusal{http::status::too_many_requests, "too many pairing requests: try again later", "", "pair_rate_limit"};
  }
  pairTries.emplace(key, t);
  pairTryOrder.emplace_back(t, std::move(key));
  return std::nullopt;
}

std::variant<Route, Refusal> Server::Impl::route(const http::request<http::empty_body>& req, std::string_view path,
                                                 ConnHandle& conn, std::optional<PendingSlot>& slot) {
  auto notFound = [] { return Refusal{http::status::not_found, "not found", "", "not_found"}; };
  auto segs = splitPath(path);
  if (segs.size() < 3 || segs[0] != "v1") return notFound();
  std::string_view authorization = req[http::field::authorization];

  if (segs[1] == "agent" && (segs.size() == 3 || (segs.size() == 5 && segs[3] == "session"))) {
    std::string_view id = segs[2];
    if (!isAgentID(id)) return notFound();
    bool control = segs.size() == 3;
    // The per-source cap first: it costs less than checking a signature.
    if (control) {
      auto it = sources.find(conn.source());
      if (it != sources.end() && it->second.agents >= cfg.MaxAgentsPerSource) {
        return Refusal{http::status::service_unavailable, "relay busy: too many agent connections from this address", "",
                       "address_agent_limit"};
      }
    }
    auto t = now();
    AgentAuth a = checkAgentAuth(authorization, path, id, t, cfg.Skew, cfg.SkewAhead);
    if (!a.ok()) {
      return Refusal{http::status::unauthorized, a.refusal(), "TolvaneAgent",
                     a.kind == AgentAuth::Kind::ClockSkew ? "agent_clock_skew" : "agent_unauthorized"};
    }
    if (control) {
      // A session's path names a session that can be joined only once, so only control
      // connections need their values remembered; that happens last, once the request has
      // passed every other check.
      std::string forgotFrom;
      switch (recentAuths.add(id, path, a.stamp, conn.source(), t, cfg.Skew, &forgotFrom)) {
        case RecentAuths::Result::New:
          break;
        case RecentAuths::Result::Seen:
          return Refusal{http::status::unauthorized, AgentAuth{AgentAuth::Kind::Replayed, ""}.refusal(), "TolvaneAgent",
                         "agent_replayed"};
        case RecentAuths::Result::SourceFull:
          return Refusal{http::status::service_unavailable, "relay busy: too many recent agent connections from this address",
                         "", "address_recent_auths"};
      }
      if (!forgotFrom.empty()) {
        logRefusal("authorizations forgotten early", forgotFrom,
                   "replay memory full ({} entries): forgot the oldest authorization from {} early", recentAuths.size(),
                   forgotFrom);
      }
      conn.takeAgentSlot();  // room was checked above, and nothing ran since
      return Route{Route::Kind::Control, std::string(id), "", ""};
    }
    std::string_view sid = segs[4];
    auto it = pending.find(sid);
    if (!isSessionID(sid) || it == pending.end() || it->second->agentID != id ||
        it->second->state != Session::State::Pending) {
      return Refusal{http::status::not_found, "unknown session", "", "unknown_session"};
    }
    if (auto refusal = sessionRoom(conn, false)) {
      // The client waiting for this session hears it at once, not at the join limit.
      auto s = it->second;  // endWaiting takes it out of pending
      endWaiting(s, closeReason(websocket::close_code::try_again_later, refusal->body));
      return *refusal;
    }
    conn.takeSessionSlot(false);
    return Route{Route::Kind::AgentSession, std::string(id), std::string(sid), ""};
  }

  if ((segs[1] == "connect" || segs[1] == "pair") && segs.size() == 3) {
    std::string_view token = bearerToken(authorization);
    if (token.empty()) return Refusal{http::status::unauthorized, "unauthorized: missing token", "Bearer", "client_unauthorized"};
    if (!tokens.contains(token)) {
      return Refusal{http::status::unauthorized, "unauthorized: unknown token", "Bearer", "client_unauthorized"};
    }
    std::string_view id = segs[2];
    if (agents.find(id) == agents.end()) return Refusal{http::status::not_found, "agent not online", "", "agent_not_online"};
    auto count = pendingPerAgent.find(id);
    if (count != pendingPerAgent.end() && count->second >= cfg.MaxPendingPerAgent) {
      return Refusal{http::status::service_unavailable, "agent busy: too many waiting requests", "", "agent_busy"};
    }
    if (auto refusal = sessionRoom(conn, true)) return *refusal;
    if (segs[1] == "pair") {
      if (auto refusal = pairingRoom(conn.source(), id)) return *refusal;
    }
    // Counted from now on, so requests upgrading at the same time cannot pass the caps together.
    conn.takeSessionSlot(true);
    slot.emplace(*this, std::string(id));
    return Route{Route::Kind::Client, std::string(id), "", std::string(segs[1])};
  }
  return notFound();
}

asio::awaitable<void> Server::Impl::serveControl(std::shared_ptr<Peer> peer, std::string id) {
  auto self = shared_from_this();
  auto conn = std::make_shared<AgentConn>(AgentConn{id, peer});
  auto& slot = agents[id];
  auto old = std::exchange(slot, conn);
  if (old) {
    logf("agent {} online from {}, replacing the connection from {}", id, peer->remote, old->peer->remote);
    spawn(old->peer->close(closeReason(websocket::close_code::policy_error, "replaced by a newer connection")));
  } else {
    logf("agent {} online from {}", id, peer->remote);
  }

  beast::flat_buffer buf;
  error_code ec;
  while (true) {
    auto p = co_await peer->readMessage(buf);
    if (p.ec) {
      ec = p.ec;
      break;
    }
    if (p.text) {
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      onControlMessage(id, text);
    }
    buf.consume(buf.size());
    if (buf.capacity() > 4096) buf.shrink_to_fit();
  }

  auto it = agents.find(id);
  if (it != agents.end() && it->second == conn) {
    agents.erase(it);
    logf("agent {} offline: {}", id, endText(ec, *peer));
  } else {
    logf("agent {}: replaced control connection from {} ended: {}", id, peer->remote, endText(ec, *peer));
  }
  if (ec != websocket::error::closed) peer->abort();
}

void Server::Impl::onControlMessage(const std::string& agentID, std::string_view text) {
  auto v = base::parseJSON(text);
  if (!v) return;
  auto o = base::asObject(*v, "control message");
  if (!o || *o == nullptr) return;
  std::string type, session, reason;
  if (!base::readMember(**o, "type", type) || !base::readMember(**o, "session", session) ||
      !base::readMember(**o, "reason", reason)) {
    return;
  }
  if (type != "reject" || session.empty()) return;
  auto it = pending.find(session);
  if (it == pending.end() || it->second->agentID != agentID) {
    logf("agent {}: reject for unknown session {}", agentID, base::quote(truncateUTF8(session, 64)));
    return;
  }
  auto s = it->second;
  logf("session {}: rejected by the agent: {}", s->shortID(), base::quote(truncateUTF8(reason, kMaxLoggedText)));
  endWaiting(s, closeReason(websocket::close_code::internal_error, reason.empty() ? "rejected by the agent" : reason));
}

asio::awaitable<void> Server::Impl::serveAgentSession(std::shared_ptr<SessionPeer> peer, std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  if (s->state != Session::State::Claimed) {
    logf("session {}: agent connection from {} arrived after the session ended", s->shortID(), peer->remote);
    co_await peer->close(s->endReason);
    co_return;
  }
  s->agent = peer;
  s->state = Session::State::Joined;
  s->joinedAt = std::chrono::steady_clock::now();
  ++joined;
  ++metrics.joinedTotal;
  metrics.setUp(s->joinedAt - s->requestedAt);
  s->timer.cancel();
  logf("session {}: joined agent {} ({}) with client {}", s->shortID(), s->agentID, peer->remote, s->client->remote);
  auto ec = co_await s->client->send(kReady);
  if (ec && s->state == Session::State::Joined) sessionEnded(s, Session::Side::Client, ec, *s->client);
  co_await pump(s, Session::Side::Agent);
}

asio::awaitable<void> Server::Impl::serveClient(std::shared_ptr<SessionPeer> peer, std::string agentID, std::string mode,
                                                PendingSlot slot) {
  auto self = shared_from_this();
  auto requestedAt = std::chrono::steady_clock::now();
  auto agent = agents.find(agentID);
  if (agent == agents.end()) {
    logf("{} request for agent {} from {}: agent went offline", mode, agentID, peer->remote);
    co_await peer->close(closeReason(websocket::close_code::internal_error, "agent not online"));
    co_return;
  }
  std::string sid;
  std::array<std::uint8_t, 16> raw;
  do {
    if (RAND_bytes(raw.data(), int(raw.size())) != 1) {
      logf("{} request for agent {} from {}: no random session ID", mode, agentID, peer->remote);
      co_await peer->close(closeReason(websocket::close_code::internal_error, "internal error"));
      co_return;
    }
    sid = base::base64URL(raw);
  } while (pending.contains(sid));

  auto s = std::make_shared<Session>(ex);
  s->id = sid;
  s->agentID = agentID;
  s->mode = mode;
  s->client = peer;
  s->requestedAt = requestedAt;
  pending.emplace(sid, s);
  slot.handOver();
  logf("session {}: {} request for agent {} from {}", s->shortID(), mode, agentID, peer->remote);

  base::JsonWriter w;
  w.beginObject().stringMember("type", "open").stringMember("session", sid).stringMember("mode", mode).endObject();
  spawn(announce(agent->second, s, w.take()));
  spawn(joinTimer(s));
  co_await pump(s, Session::Side::Client);
}

asio::awaitable<void> Server::Impl::announce(std::shared_ptr<AgentConn> agent, std::shared_ptr<Session> s, std::string msg) {
  auto self = shared_from_this();
  auto ec = co_await agent->peer->send(msg);
  if (ec && s->state == Session::State::Pending) {
    logf("session {}: agent {} went offline before it heard of the session", s->shortID(), s->agentID);
    endWaiting(s, closeReason(websocket::close_code::internal_error, "agent went offline"));
  }
}

asio::awaitable<void> Server::Impl::joinTimer(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  if (s->state != Session::State::Pending && s->state != Session::State::Claimed) co_return;
  s->timer.expires_after(cfg.JoinLimit);
  co_await s->timer.async_wait(use);
  if (s->state == Session::State::Pending || s->state == Session::State::Claimed) {
    logf("session {}: agent {} did not answer within {}", s->shortID(), s->agentID, base::formatDuration(cfg.JoinLimit));
    endWaiting(s, closeReason(websocket::close_code::internal_error, "agent did not answer in time"));
  }
}

void Server::Impl::claim(const std::shared_ptr<Session>& s) {
  pending.erase(s->id);
  dropPendingCount(s->agentID);
  s->state = Session::State::Claimed;
}

void Server::Impl::dropPendingCount(const std::string& agentID) {
  auto it = pendingPerAgent.find(agentID);
  if (it != pendingPerAgent.end() && --it->second == 0) pendingPerAgent.erase(it);
}

void Server::Impl::endWaiting(const std::shared_ptr<Session>& s, websocket::close_reason cr) {
  if (s->state == Session::State::Ended || s->state == Session::State::Joined) return;
  if (s->state == Session::State::Pending) {
    pending.erase(s->id);
    dropPendingCount(s->agentID);
  }
  s->state = Session::State::Ended;
  s->endReason = cr;
  s->timer.cancel();
  spawn(s->client->close(cr));
}

void Server::Impl::sessionEnded(const std::shared_ptr<Session>& s, Session::Side side, const error_code& ec, Peer& p) {
  bool clean = ec == websocket::error::closed;
  if (!clean) p.abort();
  if (s->state == Session::State::Ended) return;
  if (s->state != Session::State::Joined) {
    // Only the client is there before the join (or the agent's connection failed its handshake).
    if (s->state == Session::State::Pending) {
      pending.erase(s->id);
      dropPendingCount(s->agentID);
    }
    s->state = Session::State::Ended;
    s->timer.cancel();
    if (side == Session::Side::Client) {
      s->endReason = closeReason(websocket::close_code::going_away, "client went away");
      logf("session {}: client left before the agent answered: {}", s->shortID(), endText(ec, p));
    } else {
      logf("session {}: agent connection failed: {}", s->shortID(), endText(ec, p));
      spawn(s->client->close(closeReason(websocket::close_code::internal_error, "agent connection failed")));
    }
    return;
  }
  s->state = Session::State::Ended;
  --joined;

  websocket::close_reason cr;
  std::string name = sideName(side);
  if (clean && !p.closing()) {
    cr = p.received();
    if (cr.code == websocket::close_code::none) cr = closeReason(websocket::close_code::normal, "");
  } else if (clean || p.closing()) {
    cr = closeReason(websocket::close_code::going_away, "relay shutting down");
  } else if (ec == beast::error::timeout) {
    cr = closeReason(websocket::close_code::going_away, name + " timed out");
  } else if (ec == websocket::error::message_too_big) {
    cr = closeReason(websocket::close_code::internal_error, name + " sent a message over the size limit");
  } else if (isWebSocketError(ec)) {
    cr = closeReason(websocket::close_code::internal_error, name + " broke the websocket protocol");
  } else {
    cr = closeReason(websocket::close_code::going_away, name + " went away");
  }
  spawn(closePeer(s, otherSide(side), cr));
  auto took = std::chrono::steady_clock::now() - s->joinedAt;
  logf("session {}: {} {}; lasted {}, client to agent {}, agent to client {}", s->shortID(), name, endText(ec, p),
       base::formatDuration(base::roundDuration(std::chrono::duration_cast<base::Duration>(took), std::chrono::milliseconds(1))),
       byteText(s->up), byteText(s->down));
}

asio::awaitable<void> Server::Impl::closePeer(std::shared_ptr<Session> s, Session::Side side, websocket::close_reason cr) {
  co_await s->peer(side).close(cr);
}

std::string Server::Impl::byteText(std::int64_t n) {
  if (n >= (1 << 20)) return fmt::format("{:.1f} MiB", double(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KiB", double(n) / 1024);
}

asio::awaitable<void> Server::Impl::pump(std::shared_ptr<Session> s, Session::Side side) {
  auto self = shared_from_this();
  std::shared_ptr<SessionPeer> from = side == Session::Side::Client ? s->client : s->agent;
  // Before the join only a message sent too early can arrive; a little of it is enough.
  constexpr std::size_t kBeforeJoin = 64;
  std::size_t limit = 0;
  while (true) {
    bool joinedNow = s->state == Session::State::Joined;
    if (joinedNow && limit == 0) limit = std::min(cfg.FrameBuffer, kFirstFrameBuffer);
    Chunk c = co_await from->readChunk(joinedNow ? limit : kBeforeJoin);
    if (c.ec) {
      sessionEnded(s, side, c.ec, *from);
      break;
    }
    if (s->state == Session::State::Ended) {
      // closing: drop what still arrives
    } else if (s->state != Session::State::Joined) {
      logf("session {}: client sent a message before the session was ready", s->shortID());
      endWaiting(s, closeReason(websocket::close_code::policy_error, "message before ready"));
    } else {
      auto to = side == Session::Side::Client ? s->agent : s->client;
      // Frames that came in with this one's last bytes leave in the same write.
      std::array<Chunk, kMaxFrames> frames{c};
      std::size_t count = 1, bytes = c.n;
      while (count < kMaxFrames) {
        auto more = from->takeBuffered(limit);
        if (!more) break;
        frames[count++] = *more;
        bytes += more->n;
      }
      auto ec = co_await to->writeFramesInPlace(std::span(frames.data(), count));
      if (ec) {
        if (s->state == Session::State::Joined) sessionEnded(s, otherSide(side), ec, *to);
      } else {
        (side == Session::Side::Client ? s->up : s->down) += std::int64_t(bytes);
        metrics.forwarded[std::size_t(side)].fetch_add(bytes, std::memory_order_relaxed);
      }
      // A message that did not fit: bulk data, which crosses in fewer frames with a bigger buffer.
      if (!c.fin && c.n == limit && limit < cfg.FrameBuffer) limit = cfg.FrameBuffer;
    }
  }
}

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<asio::ssl::context>> loadTLS(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return Error::wrap(certFile + ": ", Error::from(ec));
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return Error::wrap(keyFile + ": ", Error::from(ec));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Error::make(fmt::format("{}: the key does not belong to the certificate in {}", keyFile, certFile));
  }
  SSL_CTX* c = ctx->native_handle();
  if (!tunnel::pinKeyExchange(c)) return Error::make("tls: cannot set the key exchange groups");
  // No client resumes a relay connection: no tickets are sent, and no sessions kept for it.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  return ctx;
}

Result<std::shared_ptr<Server>> Server::Listen(asio::any_io_executor ex, Config cfg) {
  if (cfg.Tokens.empty()) return Error::make("no relay access token");
  for (const auto& t : cfg.Tokens) {
    if (t.empty()) return Error::make("empty relay access token");
  }
  if (cfg.Skew <= base::Duration::zero()) return Error::make("the allowed clock skew must be positive");
  if (cfg.SkewAhead < base::Duration::zero()) return Error::make("the allowed clock skew ahead must not be negative");
  if (cfg.FrameBuffer == 0) cfg.FrameBuffer = 64 << 10;
  if (cfg.ReservePercent > 90) return Error::make("the connection reserve must be at most 90 percent");
  auto ep = resolveListen(ex, cfg.Listen);
  if (!ep) return ep.error();
  std::optional<tcp::endpoint> metricsEp;
  if (!cfg.MetricsListen.empty()) {
    auto m = resolveListen(ex, cfg.MetricsListen);
    if (!m) return m.error();
    metricsEp = *m;
  }
  auto impl = std::make_shared<Impl>(ex, std::move(cfg));
  error_code ec;
  auto listenOn = [&](tcp::acceptor& acc, const tcp::endpoint& e) {
    error_code err;
    acc.close(err);
    acc.open(e.protocol(), err);
    if (!err && e.address().is_v6() && e.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), err);
    if (!err) acc.set_option(tcp::acceptor::reuse_address(true), err);
    if (!err) acc.bind(e, err);
    if (!err) acc.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  auto listenAnyFamily = [&](tcp::acceptor& acc, const tcp::endpoint& e) {
    auto err = listenOn(acc, e);
    if (err && e.address().is_v6() && e.address().is_unspecified()) {
      // No IPv6 here: every IPv4 interface instead.
      err = listenOn(acc, tcp::endpoint(asio::ip::address_v4::any(), e.port()));
    }
    return err;
  };
  ec = listenAnyFamily(impl->acceptor, *ep);
  if (ec) return Error::wrap(fmt::format("listen on {}: ", impl->cfg.Listen), Error::from(ec));
  // Where the host allows it (net.ipv4.tcp_fastopen=3), a client with a good cookie sends its
  // upgrade request or ClientHello with its SYN; such a connection is accepted at once and then
  // counts against the caps like any other.
  platform::fastOpenListen(impl->acceptor, int(std::clamp<std::size_t>(impl->cfg.MaxHandshakes, 1, 4096)));
  if (metricsEp) {
    ec = listenAnyFamily(impl->metricsAcceptor, *metricsEp);
    if (ec) return Error::wrap(fmt::format("metrics: listen on {}: ", impl->cfg.MetricsListen), Error::from(ec));
  }
  impl->reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (impl->reserveFd < 0) {
    return Error::wrap("reserving a descriptor: ", Error::from(std::error_code(errno, std::generic_category())));
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() = default;

tcp::endpoint Server::Endpoint() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

tcp::endpoint Server::MetricsEndpoint() const {
  error_code ec;
  if (!impl_->metricsAcceptor.is_open()) return {};
  return impl_->metricsAcceptor.local_endpoint(ec);
}

std::string Server::URL() const {
  return fmt::format("{}://{}", impl_->cfg.TLS ? "wss" : "ws", endpointText(Endpoint()));
}

asio::awaitable<void> Server::Run(base::Context ctx) {
  auto self = impl_;
  auto reg = ctx.onCancel([self] { self->stop(); });
  if (ctx.done()) self->stop();
  if (!self->stopping) {
    self->logf("listening on {}", URL());
    if (self->metricsAcceptor.is_open()) {
      self->logf("metrics on http://{}/metrics", endpointText(MetricsEndpoint()));
      self->spawn(self->acceptMetrics());
    }
  }
  asio::steady_timer backoff(self->ex);
  while (!self->stopping) {
    tcp::endpoint ep;
    auto [ec, sock] = co_await self->acceptor.async_accept(ep, use);
    if (self->stopping) break;
    if (ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category())) {
      // The connection waits in the listen queue and would be reported again at once.
      if (self->shedConnection()) continue;
    } else if (ec == asio::error::connection_aborted) {
      continue;  // the client left before it was accepted
    }
    if (ec) {
      // Out of memory and the like, or no reserved descriptor: wait a moment instead of spinning.
      self->countRefusal("accept_failed");
      self->tallyRefusal(fmt::format("accept failed ({})", ec.message()), "unknown");
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use);
      continue;
    }
    self->accepted(std::move(sock), ep);
  }
  self->logRefusalSummary();
  co_await self->drain();
  self->logf("stopped");
}

Server::Counts Server::counts() const {
  Counts c;
  c.agents = impl_->agents.size();
  c.pending = impl_->pending.size();
  c.joined = impl_->joined;
  c.connections = impl_->conns.size();
  c.handshakes = impl_->handshaking;
  c.refused = impl_->refusedConnections;
  return c;
}

void Server::Drain() {
  if (impl_->draining) return;
  impl_->draining = true;
  impl_->logf("draining: health checks fail from now on");
}

bool Server::Draining() const { return impl_->draining; }

Result<void> Server::SetTokens(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return Error::make("no relay access token");
  for (const auto& t : tokens) {
    if (t.empty()) return Error::make("empty relay access token");
  }
  impl_->tokens = TokenSet(tokens);
  return {};
}

std::string Server::MetricsText() const { return impl_->metricsText(); }

}  // namespace tolvane::relay

