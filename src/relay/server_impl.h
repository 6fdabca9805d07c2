// Internals of the relay server shared by its source files: Server::Impl and what its parts
// share (the connection types are in peer.h, the session types in session.h). Impl's members
// are defined by responsibility: listener.cpp (accept loop, PROXY header, TLS set-up,
// shutdown), admission.cpp (caps, pairing room, refusals), routing.cpp (which handler an
// upgrade request goes to), session_broker.cpp (control connections, waiting requests, joins
// and forwarding), metrics.cpp. The templated HTTP/WebSocket code lives in serve_http.h and is
// built once per transport (serve_ws.cpp, serve_wss.cpp), so each file compiles on its own.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/wake_event.h"
#include "relay/auth.h"
#include "relay/peer.h"
#include "relay/relay.h"
#include "relay/session.h"

typedef struct ssl_st SSL;

namespace tolvane::relay {

inline constexpr std::string_view kServerName = "tolvane-relay";
inline constexpr std::string_view kReady = R"({"type":"ready"})";
inline constexpr std::size_t kMaxCloseReason = 123;  // what fits in a close frame
inline constexpr std::size_t kMaxRequestHeader = 8 << 10;
// The forwarding buffer of a session direction until a message fills it (Config::FrameBuffer).
inline constexpr std::size_t kFirstFrameBuffer = 4 << 10;
// Refusals and failed handshakes logged one by one per interval of Config::RefusalLogInterval;
// the rest are counted in the interval's summary line.
inline constexpr std::size_t kRefusalLines = 20;
// Request paths and agent reject reasons are cut to this many bytes in log lines.
inline constexpr std::size_t kMaxLoggedText = 120;
// Source addresses whose refusals the summary keeps apart (to name the busiest one).
inline constexpr std::size_t kMaxRefusalSources = 1024;
// Source address and agent pairs whose last pairing request is remembered; past this many
// within the interval, pairing requests are refused until some are forgotten.
inline constexpr std::size_t kMaxPairTries = 100000;
// Metrics requests served at the same time; more are closed when accepted.
inline constexpr std::size_t kMaxMetricsConnections = 16;
// The health check's path, answered on both listeners before any routing.
inline constexpr std::string_view kHealthPath = "/healthz";
// Upper bounds, in seconds, of the session set-up time histogram's buckets.
inline constexpr std::array<double, 12> kSetupBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,   1,    2.5,   5,    10,  20};

std::string endpointText(const tcp::endpoint& ep);
// What the per-source caps count by: an IPv4 address (also when mapped into IPv6), or the /64
// network of an IPv6 address, written as text.
std::string sourceOf(const asio::ip::address& a);
// The longest start of s that is at most max bytes and does not cut a UTF-8 sequence.
std::string_view truncateUTF8(std::string_view s, std::size_t max);
websocket::close_reason closeReason(std::uint16_t code, std::string_view reason);
std::string closeText(const websocket::close_reason& cr);
bool isWebSocketError(const error_code& ec);
// Closes a connection over a cap as soon as it is accepted, with a 503 whose body, "relay busy: "
// and over, tells the client why; written without waiting (a new socket's buffer takes it).
void refuseAtAccept(tcp::socket& sock, std::string_view over);

struct Route {
  enum class Kind { Control, AgentSession, Client } kind;
  std::string agentID;
  std::string sessionID;  // AgentSession
  std::string mode;       // Client
};

// How long a session ticket lets a client resume (its lifetime hint). Tickets are stateless:
// the relay keeps nothing per ticket, whatever their lifetime.
inline constexpr base::Duration kTicketLifetime = std::chrono::hours(24);
// The status of a request in early data that must wait for the handshake (RFC 8470).
inline constexpr auto kTooEarly = static_cast<http::status>(425);

// Whether a request that may be a replay of early data can be acted on before the handshake is
// done: an agent's session connection (a session is joined only once, under a signed value
// for its path that is good for the allowed skew only), and a client's session request when
// the early data came through the relay's own TLS (recorded: a replay cannot bring it again,
// see the early data record of loadTLS; behind a proxy the relay cannot tell a replay, which
// would announce a second session to the agent). Not the control connection or a pairing
// request, which gain nothing from it, nor anything else.
bool earlyDataSafe(http::verb method, std::string_view path, bool recorded);
// The request came as early data through a TLS-terminating proxy ("Early-Data: 1", RFC 8470).
bool markedEarly(const http::request<http::empty_body>& req);
// Asks for a session ticket on the connections whose successors resume and send early data: an
// agent's control connection, an agent's session connection and a client's session request
// (each use takes a ticket, so each connection that may have used one gets the next). None
// elsewhere.
void issueTicket(SSL* ssl, const Route& r);

struct Refusal {
  http::status status;
  std::string body;
  std::string authenticate;  // WWW-Authenticate, when set
  std::string_view reason;   // the label it is counted under in the metrics
};

// What the relay counts about itself for /metrics, beyond what its tables hold.
struct Metrics {
  // Payload bytes passed on, by the side that sent them (Session::Side): client to agent, agent
  // to client. Atomic so that a reader on another thread sees whole values; added relaxed.
  std::array<std::atomic<std::uint64_t>, 2> forwarded{};
  std::uint64_t joinedTotal = 0;
  // Refusals of requests and connections by reason.
  std::map<std::string, std::uint64_t, std::less<>> refusals;
  // Session set-up times: counts per bucket of kSetupBuckets (the last one past them all).
  std::array<std::uint64_t, kSetupBuckets.size() + 1> setupCounts{};
  double setupSum = 0;
  std::uint64_t setupCount = 0;

  void setUp(std::chrono::steady_clock::duration took);
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor e, Config c)
      : ex(e), cfg(std::move(c)), tokens(cfg.Tokens), recentAuths(cfg.MaxRecentAuths, cfg.MaxRecentAuthsPerSource), acceptor(e),
        metricsAcceptor(e), drained(e), refusalTimer(e) {}
  ~Impl();

  asio::any_io_executor ex;
  Config cfg;
  TokenSet tokens;
  RecentAuths recentAuths;
  tcp::acceptor acceptor;
  tcp::acceptor metricsAcceptor;  // open when cfg.MetricsListen is set
  std::size_t metricsConnections = 0;
  bool stopping = false;
  bool draining = false;  // /healthz answers 503
  Metrics metrics;
  // Opened at start and given up only to accept and close a connection when the process has
  // run out of descriptors, so that the listener does not stay readable with nothing done.
  int reserveFd = -1;

  // Every open connection, so shutdown can reach it.
  struct ConnEntry {
    std::function<void()> stop;
    std::function<void()> abort;
  };
  std::map<std::uint64_t, ConnEntry> conns;
  std::uint64_t nextConn = 0;
  std::size_t tasks = 0;       // spawned coroutines still running
  base::WakeEvent drained;  // notified when tasks reaches 0

  std::map<std::string, std::shared_ptr<AgentConn>, std::less<>> agents;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> pending;  // waiting for the agent
  std::map<std::string, std::size_t, std::less<>> pendingPerAgent;
  std::size_t joined = 0;

  // What the per-source caps count, by sourceOf; an entry lives while a count is above zero.
  struct SourceCounts {
    std::size_t handshakes = 0;
    std::size_t agents = 0;
    std::size_t clients = 0;   // client connections
    std::size_t sessions = 0;  // session connections of either side, clients' included
    bool empty() const { return handshakes == 0 && agents == 0 && sessions == 0; }
  };
  std::unordered_map<std::string, SourceCounts> sources;
  // Drops the entry of it when nothing is counted there any more.
  void releaseSource(std::unordered_map<std::string, SourceCounts>::iterator it) {
    if (it->second.empty()) sources.erase(it);
  }
  std::size_t sessionConns = 0;  // session connections of either side, open now
  // The last pairing request let through, by source address and agent ID ("SOURCE AGENT"),
  // and the same in the order they came, to forget them once the interval has passed.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> pairTries;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> pairTryOrder;
  // Why a pairing request from source for agentID may not be let through now, if it may not;
  // else it is noted as the pair's last one.
  std::optional<Refusal> pairingRoom(std::string_view source, std::string_view agentID);
  // Session connections allowed at once: the connection cap less its reserve.
  std::size_t sessionPool() const { return cfg.MaxConnections - cfg.MaxConnections * cfg.ReservePercent / 100; }
  std::size_t handshaking = 0;  // connections in their TLS handshake or HTTP upgrade

  // Refusals and failed handshakes of the current interval, for its summary line.
  struct RefusalTally {
    std::vector<std::pair<std::string, std::uint64_t>> counts;  // by what, in order of first use
    std::map<std::string, std::uint64_t, std::less<>> bySource;
    std::size_t lines = 0;  // logged one by one
  };
  RefusalTally tally;
  std::uint64_t refusedConnections = 0;  // closed at once since the start
  asio::steady_timer refusalTimer;
  bool refusalTimerRunning = false;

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
      if (--self->tasks == 0) self->drained.notify();
    });
  }

  // Registers a connection for shutdown for as long as the handle lives, and holds its place
  // under the caps: in handshake from its acceptance until endHandshake, and among the agent
  // control connections of its source once takeAgentSlot succeeded.
  class ConnHandle {
   public:
    ConnHandle(Impl& impl, std::string source);
    ~ConnHandle();
    ConnHandle(const ConnHandle&) = delete;
    ConnHandle& operator=(const ConnHandle&) = delete;
    void set(std::function<void()> stop, std::function<void()> abort) {
      impl_.conns[id_] = ConnEntry{std::move(stop), std::move(abort)};
    }
    const std::string& source() const { return source_; }
    // When the TLS handshake and the HTTP request together must have ended.
    std::chrono::steady_clock::time_point handshakeDeadline() const { return deadline_; }
    void endHandshake();
    // The connection stands for another source from now on (the client a load balancer
    // names); false, leaving it as it was, when that source is at its handshake cap.
    bool moveSource(std::string source);
    // Counts this connection as an agent control connection of its source; false when the
    // source is at its cap.
    bool takeAgentSlot();
    // Counts this connection as a session connection of its source and of the session pool,
    // and a client's also as a client connection; room must have been checked (sessionRoom).
    void takeSessionSlot(bool client);

   private:
    Impl& impl_;
    std::uint64_t id_;
    std::string source_;
    std::chrono::steady_clock::time_point deadline_;
    bool inHandshake_ = true;
    bool agentSlot_ = false;
    bool sessionSlot_ = false;
    bool clientSlot_ = false;
  };

  // A place among an agent's waiting client requests, taken when a request is let through to
  // its upgrade; given back when dropped, unless handed to the session it became.
  class PendingSlot {
   public:
    PendingSlot() = default;
    PendingSlot(Impl& impl, std::string agentID) : impl_(&impl), agentID_(std::move(agentID)) {
      ++impl.pendingPerAgent[agentID_];
    }
    PendingSlot(PendingSlot&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)), agentID_(std::move(o.agentID_)) {}
    PendingSlot& operator=(PendingSlot&&) = delete;
    ~PendingSlot() {
      if (impl_) impl_->dropPendingCount(agentID_);
    }
    // The session holds the place from now on.
    void handOver() { impl_ = nullptr; }

   private:
    Impl* impl_ = nullptr;
    std::string agentID_;
  };

  // Counts a refusal for the interval's summary line (connections refused at once have no
  // line of their own).
  void tallyRefusal(std::string_view what, std::string_view source);
  // A refusal or failed handshake: its own line while the interval's budget of lines lasts,
  // else counted under what.
  template <class... A>
  void logRefusal(std::string_view what, std::string_view source, fmt::format_string<A...> f, A&&... args) {
    if (tally.lines < kRefusalLines) {
      ++tally.lines;
      logf(f, std::forward<A>(args)...);
      startRefusalTimer();
      return;
    }
    tallyRefusal(what, source);
  }
  void startRefusalTimer();
  // Counts a refusal under reason for the metrics.
  void countRefusal(std::string_view reason);
  asio::awaitable<void> refusalSummaries();
  // Logs the summary of the interval, if anything was counted, and starts a new one.
  void logRefusalSummary();
  // Accepts one waiting connection into the reserved descriptor and closes it at once; false
  // when there was no reserved descriptor (it is opened again for the next time).
  bool shedConnection();

  void stop();

  void abortAll();

  asio::awaitable<void> drain();

  // ---- connections ----

  // A new connection: closed at once when over a cap, else served.
  void accepted(tcp::socket sock, const tcp::endpoint& ep);
  // Whether a is one of the load balancers that put a PROXY header first.
  bool isBalancer(const asio::ip::address& a) const;
  asio::awaitable<void> serveTCP(tcp::socket sock, tcp::endpoint ep, std::unique_ptr<ConnHandle> conn, bool viaBalancer);
  // Reads the PROXY header a balancer puts first, exactly to its end, and makes the client it
  // names the connection's remote end and source; false when the connection is to end.
  asio::awaitable<bool> readProxyHeader(beast::tcp_stream& stream, std::string& remote, ConnHandle& handle);

  // ---- health and metrics ----

  // The status and body of a health check.
  std::pair<http::status, std::string_view> health() const;
  asio::awaitable<void> acceptMetrics();
  asio::awaitable<void> serveMetrics(tcp::socket sock);
  std::string metricsText() const;
  // The HTTP exchange and, for an accepted upgrade, the WebSocket's whole life; S is a plain or
  // TLS stream (instantiated in serve_ws.cpp and serve_wss.cpp).
  template <class S>
  asio::awaitable<void> serveHTTP(S stream, std::string remote, ConnHandle& handle);
  // A plain HTTP answer, after which the connection ends.
  template <class S>
  asio::awaitable<void> answer(S& stream, http::status status, unsigned version, bool head, std::string_view body,
                               std::string_view authenticate = {});
  // The TLS handshake, then serveHTTP over it.
  asio::awaitable<void> serveTLS(beast::tcp_stream stream, std::string remote, ConnHandle& handle);



  // Decides what an upgrade request is and whether it may proceed. A request let through holds
  // its place under the caps: the connection's agent slot, or the client's pending slot.
  std::variant<Route, Refusal> route(const http::request<http::empty_body>& req, std::string_view path, ConnHandle& conn,
                                     std::optional<PendingSlot>& slot);

  // Why a session connection (a client's when client, else an agent's) from conn's source may
  // not be let through now, if it may not.
  std::optional<Refusal> sessionRoom(const ConnHandle& conn, bool client) const;

  // ---- agents ----

  asio::awaitable<void> serveControl(std::shared_ptr<Peer> peer, std::string id);

  void onControlMessage(const std::string& agentID, std::string_view text);

  // The agent's connection joins its claimed session and the client hears "ready"; nothing
  // when the session ended first (it then has no agent).
  void joinSession(std::shared_ptr<SessionPeer> peer, const std::shared_ptr<Session>& s);
  asio::awaitable<void> tellReady(std::shared_ptr<Session> s);
  asio::awaitable<void> serveAgentSession(std::shared_ptr<SessionPeer> peer, std::shared_ptr<Session> s);

  // ---- clients ----

  // A client's request becomes a waiting session and its agent hears of it; null when it cannot
  // (the agent went offline), with the reason the client's connection is closed with.
  std::shared_ptr<Session> openSession(std::shared_ptr<SessionPeer> peer, const std::string& agentID,
                                       const std::string& mode, PendingSlot& slot, websocket::close_reason& refusal);
  asio::awaitable<void> serveClient(std::shared_ptr<SessionPeer> peer, std::shared_ptr<Session> s,
                                    websocket::close_reason refusal);

  asio::awaitable<void> announce(std::shared_ptr<AgentConn> agent, std::shared_ptr<Session> s, std::string msg);

  asio::awaitable<void> joinTimer(std::shared_ptr<Session> s);

  // ---- sessions ----

  void claim(const std::shared_ptr<Session>& s);

  void dropPendingCount(const std::string& agentID);

  // Ends a session that has not been joined yet and closes its client with cr.
  void endWaiting(const std::shared_ptr<Session>& s, websocket::close_reason cr);

  // One side of a session ended with ec (a read or write failure, or its close).
  void sessionEnded(const std::shared_ptr<Session>& s, Session::Side side, const error_code& ec, Peer& p);

  asio::awaitable<void> closePeer(std::shared_ptr<Session> s, Session::Side side, websocket::close_reason cr);

  // 1023 B, 1.0 KiB, 5.0 MiB: the way the system writes byte counts.
  static std::string byteText(std::int64_t n);

  // Reads one side of a session and passes every frame to the other side as it comes.
  asio::awaitable<void> pump(std::shared_ptr<Session> s, Session::Side side);
};

extern template asio::awaitable<void> Server::Impl::serveHTTP<beast::tcp_stream>(beast::tcp_stream, std::string,
                                                                                   ConnHandle&);

}  // namespace tolvane::relay
