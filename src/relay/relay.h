// The relay server: agents keep a control connection here under their ID, clients with a relay
// access token ask for a session with an agent, and the relay joins the agent's session
// connection with the client's and passes their WebSocket messages frame by frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "relay/proxy_protocol.h"

namespace tolvane::relay {

using base::Error;
using base::Result;
namespace asio = boost::asio;

struct Config {
  // host:port to listen on; ":PORT" listens on every interface, port 0 picks a free port.
  std::string Listen = "127.0.0.1:8080";
  // The accepted relay access tokens (at least one).
  std::vector<std::string> Tokens;
  // How far an agent's signed time may be behind the relay's clock, and how far ahead of it
  // (at most Skew): an agent whose clock is ahead by more learns the relay's time from the
  // refusal and signs again, so a small allowance that way is enough.
  base::Duration Skew = std::chrono::minutes(5);
  base::Duration SkewAhead = std::chrono::seconds(30);
  // Serve wss with this context; plain ws when none.
  std::shared_ptr<asio::ssl::context> TLS;
  // Where log lines go; none means no logging.
  base::Logf Logf;

  // Limits. The defaults are the production values; tests shorten them.
  // A client's request ends when the agent's session connection has not arrived within it.
  base::Duration JoinLimit = std::chrono::seconds(20);
  // A peer silent for half of it is pinged; silent for all of it, it is dropped.
  base::Duration IdleTimeout = std::chrono::seconds(60);
  // TLS handshake plus HTTP request, and every WebSocket closing handshake.
  base::Duration HandshakeLimit = std::chrono::seconds(10);
  // After shutdown starts, connections still open after this are dropped.
  base::Duration ShutdownGrace = std::chrono::seconds(5);
  // Largest incoming message on session connections (larger ones end the connection).
  std::size_t MaxMessage = std::size_t(1) << 20;
  // Largest incoming message on control connections.
  std::size_t MaxControlMessage = std::size_t(64) << 10;
  // Bytes read per step of forwarding, per direction of a joined session: at most one frame of
  // this size is held per direction. The buffer starts at 16 KiB (or this, when smaller) and
  // grows to this size once a message fills it, so a session that moves bulk data passes the
  // message of a 32 KiB write as one frame while other sessions keep the small buffer.
  std::size_t FrameBuffer = std::size_t(64) << 10;
  // Client requests waiting for one agent at the same time, counted from the moment a request
  // is let through to its upgrade.
  std::size_t MaxPendingPerAgent = 64;
  // Pairing requests let through per source address and agent: one per this interval, so that
  // a stranger cannot spend a pairing code's tries within moments of it being shown (more are
  // refused with 429); zero for no limit.
  base::Duration PairInterval = std::chrono::seconds(10);

  // Caps against connections that hold resources without authenticating. A source address is
  // an IPv4 address or an IPv6 /64 network (what one host usually has). A connection over
  // one of the connection caps is closed as soon as it is accepted, costing nothing but a count.
  // Connections of every kind open at once.
  std::size_t MaxConnections = 10000;
  // Connections still in their TLS handshake or HTTP upgrade, in total and per source address.
  std::size_t MaxHandshakes = 1000;
  std::size_t MaxHandshakesPerSource = 20;
  // Agent control connections per source address; more are refused with 503.
  std::size_t MaxAgentsPerSource = 100;
  // Per source address, client connections (waiting or joined), and session connections of
  // either side (a client's, or an agent's for a session); each counts until its connection is
  // closed, so stalled and closing sessions count too. More are refused with 503.
  std::size_t MaxClientsPerSource = 200;
  std::size_t MaxSessionsPerSource = 1000;
  // Percent of MaxConnections that session connections may not take, so that agents' control
  // connections and health checks still get in when sessions have taken the rest.
  std::size_t ReservePercent = 10;
  // Kernel send and receive buffer sizes of session connections (SO_SNDBUF and SO_RCVBUF, of
  // which Linux doubles what is asked), so that a session whose receiver stops reading pins
  // little kernel memory; 0 leaves them to the system.
  std::size_t SessionSocketBuffer = std::size_t(256) << 10;
  // Agent authorizations remembered to refuse a replayed one, in total and per source address.
  // Each is kept for the time its signed time stays within the skew, so the per-address bound
  // counts an address's agent connections of the last minutes, open or closed; over it, further
  // agents from there are refused with 503. When the total is reached, the address holding the
  // most gives up its oldest entry for each new one.
  std::size_t MaxRecentAuths = 100000;
  std::size_t MaxRecentAuthsPerSource = 1000;
  // Refusals and failed handshakes past the first few of an interval are not logged one by
  // one but counted, and the counts logged as one line at the end of the interval.
  base::Duration RefusalLogInterval = std::chrono::seconds(10);

  // Load balancers whose connections begin with a PROXY header (version 1 or 2) naming the
  // client; none means no connection may send one. The client's address then stands for the
  // connection in logs and under the per-address caps. The header must arrive within
  // HandshakeLimit; a malformed one ends that connection.
  std::vector<AddressPrefix> ProxyFrom;
  // host:port of a second listener that answers GET /metrics in the Prometheus text format
  // (and /healthz); none when empty.
  std::string MetricsListen;

  // Tests only: added to the system clock, for a relay whose clock is off.
  base::Duration ClockOffset{};
};

// Loads a PEM certificate chain and its private key into a server TLS context (TLS 1.2 and up).
Result<std::shared_ptr<asio::ssl::context>> loadTLS(const std::string& certFile, const std::string& keyFile);

class Server {
 public:
  struct Counts {
    std::size_t agents = 0;       // control connections online
    std::size_t pending = 0;      // client requests waiting for their agent
    std::size_t joined = 0;       // joined sessions
    std::size_t connections = 0;  // open TCP connections of every kind
    std::size_t handshakes = 0;   // connections still in their TLS handshake or HTTP upgrade
    std::uint64_t refused = 0;    // connections closed at once since the start (caps, no descriptors)
  };

  // Binds the listener; nothing is accepted until Run.
  static Result<std::shared_ptr<Server>> Listen(asio::any_io_executor ex, Config cfg);
  ~Server();

  asio::ip::tcp::endpoint Endpoint() const;
  // The metrics listener's address (unspecified when there is none).
  asio::ip::tcp::endpoint MetricsEndpoint() const;
  // "ws://HOST:PORT" or "wss://HOST:PORT" of the listener.
  std::string URL() const;

  // Serves until ctx ends; then closes every connection (1001 "relay shutting down"), drops
  // those still open after the grace period, and returns when all have ended.
  asio::awaitable<void> Run(base::Context ctx);

  Counts counts() const;

  // From now on /healthz answers 503, so that load balancers send no new connections here;
  // everything else goes on until Run's context ends.
  void Drain();
  bool Draining() const;
  // Replaces the accepted relay access tokens; connections already in are not touched. Fails,
  // keeping the old ones, when tokens is empty or holds an empty token.
  Result<void> SetTokens(const std::vector<std::string>& tokens);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::relay
