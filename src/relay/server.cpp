#include <openssl/rand.h>

#include <array>
#include <deque>
#include <functional>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "relay/auth.h"
#include "relay/relay.h"

namespace tolvane::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kServerName = "tolvane-relay";
constexpr std::string_view kReady = R"({"type":"ready"})";
constexpr std::size_t kMaxCloseReason = 123;  // what fits in a close frame
constexpr std::size_t kMaxRequestHeader = 8 << 10;

// A mutex for coroutines on one thread: lock() waits in line, unlock() hands over to the
// next waiter.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  asio::awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto t = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    waiters_.push_back(t);
    co_await t->async_wait(use);  // unlock() cancels the wait and leaves locked_ set for us
  }

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
  }

 private:
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

struct Unlock {
  AsyncMutex& m;
  ~Unlock() { m.unlock(); }
};

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The longest start of s that is at most max bytes and does not cut a UTF-8 sequence.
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

// What one read from a WebSocket produced.
struct Piece {
  error_code ec;
  std::size_t n = 0;
  bool text = false;
  bool fin = false;
};

// One accepted WebSocket of any kind, seen without its transport (TCP or TLS). It has one
// reader; writers take writeMu for each frame or message, so frames of different messages
// never interleave and Beast never sees two writes at once.
class Peer {
 public:
  Peer(asio::any_io_executor ex, std::string remote) : remote(std::move(remote)), writeMu_(std::move(ex)) {}
  virtual ~Peer() = default;

  virtual asio::awaitable<Piece> readSome(asio::mutable_buffer b) = 0;
  // A whole message into b (for control connections).
  virtual asio::awaitable<Piece> readMessage(beast::flat_buffer& b) = 0;
  // The close frame the peer sent.
  virtual websocket::close_reason received() const = 0;
  // Drops the connection at once.
  virtual void abort() = 0;

  // One frame of a message; fin ends the message.
  asio::awaitable<error_code> writeFrame(bool text, bool fin, asio::const_buffer b) {
    if (closing_) co_return asio::error::operation_aborted;
    co_await writeMu_.lock();
    Unlock u{writeMu_};
    if (closing_) co_return asio::error::operation_aborted;
    co_return co_await doWrite(text, fin, b);
  }

  asio::awaitable<error_code> send(std::string_view text) {
    co_return co_await writeFrame(true, true, asio::buffer(text.data(), text.size()));
  }

  // Starts the closing handshake once; later calls do nothing. Ends when the peer has
  // answered, the handshake time limit has passed, or the connection failed.
  asio::awaitable<void> close(websocket::close_reason cr) {
    if (closing_) co_return;
    closing_ = true;
    co_await writeMu_.lock();
    Unlock u{writeMu_};
    co_await doClose(cr);
  }

  bool closing() const { return closing_; }

  const std::string remote;

 protected:
  virtual asio::awaitable<error_code> doWrite(bool text, bool fin, asio::const_buffer b) = 0;
  virtual asio::awaitable<void> doClose(websocket::close_reason cr) = 0;

 private:
  AsyncMutex writeMu_;
  bool closing_ = false;
};

template <class S>
class WsPeer final : public Peer {
 public:
  WsPeer(S&& s, std::string remote) : Peer(s.get_executor(), std::move(remote)), ws(std::move(s)) {}

  asio::awaitable<Piece> readSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await ws.async_read_some(b, use);
    co_return Piece{ec, n, ws.got_text(), ws.is_message_done()};
  }

  asio::awaitable<Piece> readMessage(beast::flat_buffer& b) override {
    auto [ec, n] = co_await ws.async_read(b, use);
    co_return Piece{ec, n, ws.got_text(), true};
  }

  websocket::close_reason received() const override { return ws.reason(); }

  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<S> ws;

 protected:
  asio::awaitable<error_code> doWrite(bool text, bool fin, asio::const_buffer b) override {
    ws.text(text);
    auto [ec, n] = co_await ws.async_write_some(fin, b, use);
    co_return ec;
  }

  asio::awaitable<void> doClose(websocket::close_reason cr) override {
    auto [ec] = co_await ws.async_close(cr, use);
    if (ec) abort();
  }
};

struct AgentConn {
  std::string id;
  std::shared_ptr<Peer> peer;
};

// One client request, from its arrival to the end of the joined pair.
struct Session {
  enum class State { Pending, Claimed, Joined, Ended };
  enum class Side { Client, Agent };

  Session(asio::any_io_executor ex) : timer(std::move(ex)) {}

  std::string id;
  std::string agentID;
  std::string mode;
  std::shared_ptr<Peer> client;
  std::shared_ptr<Peer> agent;
  State state = State::Pending;
  asio::steady_timer timer;                 // the join limit
  websocket::close_reason endReason;        // given to an agent connection that comes too late
  std::chrono::steady_clock::time_point joinedAt;
  std::int64_t up = 0;    // client to agent
  std::int64_t down = 0;  // agent to client

  std::string_view shortID() const { return std::string_view(id).substr(0, 8); }
  Peer& peer(Side s) { return s == Side::Client ? *client : *agent; }
};

const char* sideName(Session::Side s) { return s == Session::Side::Client ? "client" : "agent"; }
Session::Side otherSide(Session::Side s) {
  return s == Session::Side::Client ? Session::Side::Agent : Session::Side::Client;
}

// How a connection ended, for log lines.
std::string endText(const error_code& ec, const Peer& p) {
  if (ec == websocket::error::closed) {
    if (p.closing()) return "closed by the relay";
    return "closed by the peer (" + closeText(p.received()) + ")";
  }
  if (ec == beast::error::timeout) return "timed out (no answer to pings)";
  if (ec == websocket::error::message_too_big) return "sent a message over the size limit";
  if (isWebSocketError(ec)) return "protocol error: " + ec.message();
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
    return "connection lost";
  }
  return "connection failed: " + ec.message();
}

struct Route {
  enum class Kind { Control, AgentSession, Client } kind;
  std::string agentID;
  std::string sessionID;  // AgentSession
  std::string mode;       // Client
};

struct Refusal {
  http::status status;
  std::string body;
  std::string authenticate;  // WWW-Authenticate, when set
};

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

// ---------------------------------------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor e, Config c)
      : ex(e), cfg(std::move(c)), tokens(cfg.Tokens), acceptor(e), drained(e) {}

  asio::any_io_executor ex;
  Config cfg;
  TokenSet tokens;
  tcp::acceptor acceptor;
  bool stopping = false;

  // Every open connection, so shutdown can reach it.
  struct ConnEntry {
    std::function<void()> stop;
    std::function<void()> abort;
  };
  std::map<std::uint64_t, ConnEntry> conns;
  std::uint64_t nextConn = 0;
  std::size_t tasks = 0;       // spawned coroutines still running
  asio::steady_timer drained;  // woken when tasks reaches 0

  std::map<std::string, std::shared_ptr<AgentConn>, std::less<>> agents;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> pending;  // waiting for the agent
  std::map<std::string, std::size_t, std::less<>> pendingPerAgent;
  std::size_t joined = 0;

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    if (cfg.Logf) cfg.Logf(fmt::format(f, std::forward<A>(args)...));
  }

  base::Time now() const { return std::chrono::system_clock::now() + cfg.ClockOffset; }

  void spawn(asio::awaitable<void> task) {
    ++tasks;
    asio::co_spawn(ex, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          self->logf("internal error: {}", x.what());
        } catch (...) {
          self->logf("internal error");
        }
      }
      if (--self->tasks == 0) self->drained.cancel();
    });
  }

  // Registers a connection for shutdown for as long as the handle lives.
  class ConnHandle {
   public:
    explicit ConnHandle(Impl& impl) : impl_(impl), id_(++impl.nextConn) { impl_.conns[id_]; }
    ~ConnHandle() { impl_.conns.erase(id_); }
    ConnHandle(const ConnHandle&) = delete;
    ConnHandle& operator=(const ConnHandle&) = delete;
    void set(std::function<void()> stop, std::function<void()> abort) {
      impl_.conns[id_] = ConnEntry{std::move(stop), std::move(abort)};
    }

   private:
    Impl& impl_;
    std::uint64_t id_;
  };

  void stop() {
    if (stopping) return;
    stopping = true;
    logf("shutting down");
    error_code ignored;
    acceptor.close(ignored);
    std::vector<std::shared_ptr<Session>> waiting;
    for (auto& [id, s] : pending) waiting.push_back(s);
    for (auto& s : waiting) endWaiting(s, closeReason(websocket::close_code::going_away, "relay shutting down"));
    std::vector<std::function<void()>> stops;
    for (auto& [id, c] : conns) {
      if (c.stop) stops.push_back(c.stop);
    }
    for (auto& f : stops) f();
  }

  void abortAll() {
    std::vector<std::function<void()>> aborts;
    for (auto& [id, c] : conns) {
      if (c.abort) aborts.push_back(c.abort);
    }
    for (auto& f : aborts) f();
  }

  asio::awaitable<void> drain() {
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

  // ---- connections ----

  asio::awaitable<void> serveTCP(tcp::socket sock) {
    auto self = shared_from_this();
    error_code ec;
    auto ep = sock.remote_endpoint(ec);
    std::string remote = ec ? "unknown" : endpointText(ep);
    sock.set_option(tcp::no_delay(true), ec);
    ConnHandle handle(*this);
    beast::tcp_stream stream(std::move(sock));
    if (!cfg.TLS) {
      co_await serveHTTP(std::move(stream), std::move(remote), handle);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *cfg.TLS);
    auto close = [s = &tls] { beast::get_lowest_layer(*s).close(); };
    handle.set(close, close);
    beast::get_lowest_layer(tls).expires_after(cfg.HandshakeLimit);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, use);
    if (hec) {
      if (!stopping) logf("tls handshake with {} failed: {}", remote, hec.message());
      co_return;
    }
    co_await serveHTTP(std::move(tls), std::move(remote), handle);
  }

  template <class S>
  asio::awaitable<void> serveHTTP(S stream, std::string remote, ConnHandle& handle) {
    auto self = shared_from_this();
    auto close = [s = &stream] { beast::get_lowest_layer(*s).close(); };
    handle.set(close, close);

    beast::flat_buffer buf;
    std::optional<http::request_parser<http::empty_body>> parser(std::in_place);
    parser->header_limit(kMaxRequestHeader);
    beast::get_lowest_layer(stream).expires_after(cfg.HandshakeLimit);
    auto [ec, n] = co_await http::async_read(stream, buf, *parser, use);
    if (ec) {
      if (stopping) co_return;
      if (ec == http::error::end_of_stream && buf.size() == 0) co_return;  // connected and left: a port probe
      if (ec == beast::error::timeout) {
        logf("bad request from {}: no request within {}", remote, base::formatDuration(cfg.HandshakeLimit));
        co_return;
      }
      logf("bad request from {}: {}", remote, ec.message());
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        co_await answer(stream, http::status::bad_request, 11, false, "bad request");
      }
      co_return;
    }
    auto& req = parser->get();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));

    if (!websocket::is_upgrade(req)) {
      bool head = req.method() == http::verb::head;
      if (path == "/" && (req.method() == http::verb::get || head)) {
        co_await answer(stream, http::status::ok, req.version(), head, "tolvane relay\n");
      } else if (path == "/") {
        co_await answer(stream, http::status::method_not_allowed, req.version(), head, "method not allowed");
      } else if (path.starts_with("/v1/")) {
        logf("refused {} {} from {}: not a websocket upgrade", std::string_view(req.method_string()), path, remote);
        co_await answer(stream, http::status::upgrade_required, req.version(), head, "websocket upgrade required");
      } else {
        co_await answer(stream, http::status::not_found, req.version(), head, "not found");
      }
      co_return;
    }

    auto decision = route(req, path);
    if (auto* refusal = std::get_if<Refusal>(&decision)) {
      logf("refused {} from {}: {} {}", path, remote, static_cast<unsigned>(refusal->status), refusal->body);
      co_await answer(stream, refusal->status, req.version(), false, refusal->body, refusal->authenticate);
      co_return;
    }
    Route r = std::get<Route>(std::move(decision));
    std::shared_ptr<Session> claimed;
    if (r.kind == Route::Kind::AgentSession) {
      auto it = pending.find(r.sessionID);
      claimed = it->second;
      claim(claimed);
    }

    beast::get_lowest_layer(stream).expires_never();
    auto peer = std::make_shared<WsPeer<S>>(std::move(stream), remote);
    handle.set([this, peer] { spawn(peer->close(closeReason(websocket::close_code::going_away, "relay shutting down"))); },
               [peer] { peer->abort(); });
    auto& ws = peer->ws;
    ws.set_option(websocket::stream_base::timeout{cfg.HandshakeLimit, cfg.IdleTimeout, true});
    ws.set_option(websocket::stream_base::decorator([offset = cfg.ClockOffset](websocket::response_type& res) {
      res.set(http::field::server, kServerName);
      res.set(http::field::date, httpDate(std::chrono::system_clock::now() + offset));
    }));
    ws.auto_fragment(false);
    ws.read_message_max(r.kind == Route::Kind::Control ? cfg.MaxControlMessage : cfg.MaxMessage);
    auto [aec] = co_await ws.async_accept(req, use);
    parser.reset();
    buf = beast::flat_buffer();
    if (aec) {
      logf("websocket handshake with {} failed: {}", remote, aec.message());
      if (claimed) sessionEnded(claimed, Session::Side::Agent, aec, *peer);
      co_return;
    }
    if (stopping) {
      co_await peer->close(closeReason(websocket::close_code::going_away, "relay shutting down"));
      co_return;
    }
    switch (r.kind) {
      case Route::Kind::Control:
        co_await serveControl(peer, r.agentID);
        break;
      case Route::Kind::AgentSession:
        co_await serveAgentSession(peer, claimed);
        break;
      case Route::Kind::Client:
        co_await serveClient(peer, r.agentID, r.mode);
        break;
    }
  }

  // A plain HTTP answer, after which the connection ends.
  template <class S>
  asio::awaitable<void> answer(S& stream, http::status status, unsigned version, bool head, std::string_view body,
                               std::string_view authenticate = {}) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::server, kServerName);
    res.set(http::field::date, httpDate(now()));
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    if (!authenticate.empty()) res.set(http::field::www_authenticate, authenticate);
    if (status == http::status::upgrade_required) {
      res.set(http::field::upgrade, "websocket");
      res.set(http::field::connection, "Upgrade, close");
    }
    res.keep_alive(false);
    res.body() = std::string(body);
    res.prepare_payload();
    if (head) res.body().clear();
    beast::get_lowest_layer(stream).expires_after(cfg.HandshakeLimit);
    http::response_serializer<http::string_body> sr(res);
    if (head) sr.split(true);
    error_code ec;
    if (head) {
      std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, use);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream, sr, use);
    }
    if (ec) co_return;
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
      auto [sec] = co_await stream.async_shutdown(use);
      (void)sec;
    }
  }

  // Decides what an upgrade request is and whether it may proceed.
  std::variant<Route, Refusal> route(const http::request<http::empty_body>& req, std::string_view path) {
    auto notFound = [] { return Refusal{http::status::not_found, "not found", ""}; };
    auto segs = splitPath(path);
    if (segs.size() < 3 || segs[0] != "v1") return notFound();
    std::string_view authorization = req[http::field::authorization];

    if (segs[1] == "agent" && (segs.size() == 3 || (segs.size() == 5 && segs[3] == "session"))) {
      std::string_view id = segs[2];
      if (!isAgentID(id)) return notFound();
      AgentAuth a = checkAgentAuth(authorization, path, id, now(), cfg.Skew);
      if (a != AgentAuth::Ok) return Refusal{http::status::unauthorized, std::string(refusalText(a)), "TolvaneAgent"};
      if (segs.size() == 3) return Route{Route::Kind::Control, std::string(id), "", ""};
      std::string_view sid = segs[4];
      auto it = pending.find(sid);
      if (!isSessionID(sid) || it == pending.end() || it->second->agentID != id ||
          it->second->state != Session::State::Pending) {
        return Refusal{http::status::not_found, "unknown session", ""};
      }
      return Route{Route::Kind::AgentSession, std::string(id), std::string(sid), ""};
    }

    if ((segs[1] == "connect" || segs[1] == "pair") && segs.size() == 3) {
      std::string_view token = bearerToken(authorization);
      if (token.empty()) return Refusal{http::status::unauthorized, "unauthorized: missing token", "Bearer"};
      if (!tokens.contains(token)) return Refusal{http::status::unauthorized, "unauthorized: unknown token", "Bearer"};
      std::string_view id = segs[2];
      if (agents.find(id) == agents.end()) return Refusal{http::status::not_found, "agent not online", ""};
      auto count = pendingPerAgent.find(id);
      if (count != pendingPerAgent.end() && count->second >= cfg.MaxPendingPerAgent) {
        return Refusal{http::status::service_unavailable, "agent busy: too many waiting requests", ""};
      }
      return Route{Route::Kind::Client, std::string(id), "", std::string(segs[1])};
    }
    return notFound();
  }

  // ---- agents ----

  asio::awaitable<void> serveControl(std::shared_ptr<Peer> peer, std::string id) {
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

  void onControlMessage(const std::string& agentID, std::string_view text) {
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
    logf("session {}: rejected by the agent: {}", s->shortID(), base::quote(reason));
    endWaiting(s, closeReason(websocket::close_code::internal_error, reason.empty() ? "rejected by the agent" : reason));
  }

  asio::awaitable<void> serveAgentSession(std::shared_ptr<Peer> peer, std::shared_ptr<Session> s) {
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
    s->timer.cancel();
    logf("session {}: joined agent {} ({}) with client {}", s->shortID(), s->agentID, peer->remote, s->client->remote);
    auto ec = co_await s->client->send(kReady);
    if (ec && s->state == Session::State::Joined) sessionEnded(s, Session::Side::Client, ec, *s->client);
    co_await pump(s, Session::Side::Agent);
  }

  // ---- clients ----

  asio::awaitable<void> serveClient(std::shared_ptr<Peer> peer, std::string agentID, std::string mode) {
    auto self = shared_from_this();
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
    pending.emplace(sid, s);
    ++pendingPerAgent[agentID];
    logf("session {}: {} request for agent {} from {}", s->shortID(), mode, agentID, peer->remote);

    base::JsonWriter w;
    w.beginObject().stringMember("type", "open").stringMember("session", sid).stringMember("mode", mode).endObject();
    spawn(announce(agent->second, s, w.take()));
    spawn(joinTimer(s));
    co_await pump(s, Session::Side::Client);
  }

  asio::awaitable<void> announce(std::shared_ptr<AgentConn> agent, std::shared_ptr<Session> s, std::string msg) {
    auto self = shared_from_this();
    auto ec = co_await agent->peer->send(msg);
    if (ec && s->state == Session::State::Pending) {
      logf("session {}: agent {} went offline before it heard of the session", s->shortID(), s->agentID);
      endWaiting(s, closeReason(websocket::close_code::internal_error, "agent went offline"));
    }
  }

  asio::awaitable<void> joinTimer(std::shared_ptr<Session> s) {
    auto self = shared_from_this();
    if (s->state != Session::State::Pending && s->state != Session::State::Claimed) co_return;
    s->timer.expires_after(cfg.JoinLimit);
    co_await s->timer.async_wait(use);
    if (s->state == Session::State::Pending || s->state == Session::State::Claimed) {
      logf("session {}: agent {} did not answer within {}", s->shortID(), s->agentID, base::formatDuration(cfg.JoinLimit));
      endWaiting(s, closeReason(websocket::close_code::internal_error, "agent did not answer in time"));
    }
  }

  // ---- sessions ----

  void claim(const std::shared_ptr<Session>& s) {
    pending.erase(s->id);
    dropPendingCount(s->agentID);
    s->state = Session::State::Claimed;
  }

  void dropPendingCount(const std::string& agentID) {
    auto it = pendingPerAgent.find(agentID);
    if (it != pendingPerAgent.end() && --it->second == 0) pendingPerAgent.erase(it);
  }

  // Ends a session that has not been joined yet and closes its client with cr.
  void endWaiting(const std::shared_ptr<Session>& s, websocket::close_reason cr) {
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

  // One side of a session ended with ec (a read or write failure, or its close).
  void sessionEnded(const std::shared_ptr<Session>& s, Session::Side side, const error_code& ec, Peer& p) {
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

  asio::awaitable<void> closePeer(std::shared_ptr<Session> s, Session::Side side, websocket::close_reason cr) {
    co_await s->peer(side).close(cr);
  }

  static std::string byteText(std::int64_t n) { return fmt::format("{} B", n); }

  // Reads one side of a session and passes every frame to the other side as it comes.
  asio::awaitable<void> pump(std::shared_ptr<Session> s, Session::Side side) {
    auto self = shared_from_this();
    std::shared_ptr<Peer> from = side == Session::Side::Client ? s->client : s->agent;
    std::array<std::uint8_t, 64> small;
    std::unique_ptr<std::uint8_t[]> big;
    while (true) {
      bool joinedNow = s->state == Session::State::Joined;
      if (joinedNow && !big) big = std::make_unique<std::uint8_t[]>(cfg.FrameBuffer);
      asio::mutable_buffer b = joinedNow ? asio::buffer(big.get(), cfg.FrameBuffer) : asio::buffer(small);
      Piece piece = co_await from->readSome(b);
      if (piece.ec) {
        sessionEnded(s, side, piece.ec, *from);
        break;
      }
      if (s->state == Session::State::Ended) continue;  // closing: drop what still arrives
      if (s->state != Session::State::Joined) {
        logf("session {}: client sent a message before the session was ready", s->shortID());
        endWaiting(s, closeReason(websocket::close_code::policy_error, "message before ready"));
        continue;
      }
      auto to = side == Session::Side::Client ? s->agent : s->client;
      auto ec = co_await to->writeFrame(piece.text, piece.fin, asio::buffer(b.data(), piece.n));
      if (ec) {
        if (s->state == Session::State::Joined) sessionEnded(s, otherSide(side), ec, *to);
        continue;
      }
      (side == Session::Side::Client ? s->up : s->down) += std::int64_t(piece.n);
    }
  }
};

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
  return ctx;
}

Result<std::shared_ptr<Server>> Server::Listen(asio::any_io_executor ex, Config cfg) {
  if (cfg.Tokens.empty()) return Error::make("no relay access token");
  for (const auto& t : cfg.Tokens) {
    if (t.empty()) return Error::make("empty relay access token");
  }
  if (cfg.Skew <= base::Duration::zero()) return Error::make("the allowed clock skew must be positive");
  if (cfg.FrameBuffer == 0) cfg.FrameBuffer = 16 << 10;
  auto ep = resolveListen(ex, cfg.Listen);
  if (!ep) return ep.error();
  auto impl = std::make_shared<Impl>(ex, std::move(cfg));
  auto& acc = impl->acceptor;
  error_code ec;
  auto listenOn = [&](const tcp::endpoint& e) {
    error_code err;
    acc.close(err);
    acc.open(e.protocol(), err);
    if (!err && e.address().is_v6() && e.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), err);
    if (!err) acc.set_option(tcp::acceptor::reuse_address(true), err);
    if (!err) acc.bind(e, err);
    if (!err) acc.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = listenOn(*ep);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    // No IPv6 here: every IPv4 interface instead.
    ec = listenOn(tcp::endpoint(asio::ip::address_v4::any(), ep->port()));
  }
  if (ec) return Error::wrap(fmt::format("listen on {}: ", impl->cfg.Listen), Error::from(ec));
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() = default;

tcp::endpoint Server::Endpoint() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

std::string Server::URL() const {
  return fmt::format("{}://{}", impl_->cfg.TLS ? "wss" : "ws", endpointText(Endpoint()));
}

asio::awaitable<void> Server::Run(base::Context ctx) {
  auto self = impl_;
  auto reg = ctx.onCancel([self] { self->stop(); });
  if (ctx.done()) self->stop();
  if (!self->stopping) self->logf("listening on {}", URL());
  asio::steady_timer backoff(self->ex);
  while (!self->stopping) {
    auto [ec, sock] = co_await self->acceptor.async_accept(use);
    if (self->stopping) break;
    if (ec) {
      // Out of file descriptors and the like: wait a moment instead of spinning.
      self->logf("accept failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use);
      continue;
    }
    self->spawn(self->serveTCP(std::move(sock)));
  }
  co_await self->drain();
  self->logf("stopped");
}

Server::Counts Server::counts() const {
  Counts c;
  c.agents = impl_->agents.size();
  c.pending = impl_->pending.size();
  c.joined = impl_->joined;
  c.connections = impl_->conns.size();
  return c;
}

}  // namespace tolvane::relay
