// The relay's health check and its figures in the Prometheus text format, served on a listener
// of their own so that the public port needs no path that tells them.
#include <algorithm>

#include "base/scope_exit.h"
#include "relay/auth.h"
#include "relay/server_impl.h"

namespace tolvane::relay {

namespace {

// Refusal reasons listed even before their first refusal, so that a rate over them starts at 0.
constexpr std::string_view kKnownRefusals[] = {
    "connection_limit",     "handshake_limit",    "address_handshake_limit", "address_agent_limit",
    "out_of_descriptors",   "accept_failed",      "tls_handshake",           "request_timeout",
    "bad_request",          "proxy_header",       "proxy_not_allowed",       "not_websocket",
    "websocket_handshake",  "not_found",          "client_unauthorized",     "agent_unauthorized",
    "agent_clock_skew",     "agent_replayed",     "address_recent_auths",    "agent_not_online",
    "agent_busy",           "unknown_session",    "address_client_limit",    "address_session_limit",
    "session_limit",        "pair_rate_limit",    "too_early",
};

// Every sample of a family has to follow its two header lines directly, so callers write this
// first and then the samples. The help text goes in unescaped and must hold no newline or
// backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

// The lookup finds the first bound that is not below the time, so a time equal to a bound counts
// under it, as "le" demands. With bounds 0.1 and 0.5, for example, 0.1 goes to slot 0, 0.3 to slot
// 1 and 2.0 to slot 2, so setupCounts needs one slot more than there are bounds. Slots hold their
// own counts only; metricsText adds them up.
void Metrics::setUp(std::chrono::steady_clock::duration took) {
  double secs = std::chrono::duration<double>(took).count();
  auto bucket = std::lower_bound(kSetupBuckets.begin(), kSetupBuckets.end(), secs) - kSetupBuckets.begin();
  ++setupCounts[std::size_t(bucket)];
  setupSum += secs;
  ++setupCount;
}

// Either flag is enough to fail the check: stop() sets stopping even if draining was never set.
std::pair<http::status, std::string_view> Server::Impl::health() const {
  if (draining || stopping) return {http::status::service_unavailable, "draining\n"};
  return {http::status::ok, "ok\n"};
}

// Builds the whole text afresh for each scrape. It takes no lock on the containers it reads, so it
// must run where nothing changes them meanwhile. Doubled braces in the format strings come out as
// single ones around the labels.
std::string Server::Impl::metricsText() const {
  std::string out;
  family(out, "tolvane_relay_agents_online", "gauge", "Agent control connections online.");
  out += fmt::format("tolvane_relay_agents_online {}\n", agents.size());
  family(out, "tolvane_relay_pending_requests", "gauge", "Client requests waiting for their agent's session connection.");
  out += fmt::format("tolvane_relay_pending_requests {}\n", pending.size());
  family(out, "tolvane_relay_sessions_joined", "gauge", "Sessions joined and passing data now.");
  out += fmt::format("tolvane_relay_sessions_joined {}\n", joined);
  family(out, "tolvane_relay_sessions_joined_total", "counter", "Sessions joined since the start.");
  out += fmt::format("tolvane_relay_sessions_joined_total {}\n", metrics.joinedTotal);
  family(out, "tolvane_relay_connections", "gauge", "Open connections of every kind.");
  out += fmt::format("tolvane_relay_connections {}\n", conns.size());
  family(out, "tolvane_relay_forwarded_bytes_total", "counter", "Message payload bytes passed on between joined ends.");
  // Relaxed loads are enough because no other data is read on the strength of these counters; the
  // two directions may differ slightly in their moment.
  out += fmt::format("tolvane_relay_forwarded_bytes_total{{direction=\"client_to_agent\"}} {}\n",
                     metrics.forwarded[std::size_t(Session::Side::Client)].load(std::memory_order_relaxed));
  out += fmt::format("tolvane_relay_forwarded_bytes_total{{direction=\"agent_to_client\"}} {}\n",
                     metrics.forwarded[std::size_t(Session::Side::Agent)].load(std::memory_order_relaxed));
  family(out, "tolvane_relay_refusals_total", "counter", "Connections and requests refused, by reason.");
  // Works on a copy, so the zeros added for display never reach the real counts. try_emplace
  // leaves a reason already counted as it is, and a reason outside the known list is still
  // printed.
  auto refusals = metrics.refusals;
  for (auto r : kKnownRefusals) refusals.try_emplace(std::string(r), 0);
  for (const auto& [reason, n] : refusals) out += fmt::format("tolvane_relay_refusals_total{{reason=\"{}\"}} {}\n", reason, n);
  family(out, "tolvane_relay_session_setup_seconds", "histogram",
         "Time from a client's request to its session joined with the agent's connection.");
  // Buckets in this format are cumulative: slots of 2, 0 and 3 are printed as 2, 2 and 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kSetupBuckets.size(); ++i) {
    cumulative += metrics.setupCounts[i];
    out += fmt::format("tolvane_relay_session_setup_seconds_bucket{{le=\"{}\"}} {}\n", kSetupBuckets[i], cumulative);
  }
  // The total also covers times past the last bound, which the loop above leaves out.
  out += fmt::format("tolvane_relay_session_setup_seconds_bucket{{le=\"+Inf\"}} {}\n", metrics.setupCount);
  out += fmt::format("tolvane_relay_session_setup_seconds_sum {}\n", metrics.setupSum);
  out += fmt::format("tolvane_relay_session_setup_seconds_count {}\n", metrics.setupCount);
  family(out, "tolvane_relay_recent_auths", "gauge", "Agent authorizations remembered to refuse replays.");
  out += fmt::format("tolvane_relay_recent_auths {}\n", recentAuths.size());
  family(out, "tolvane_relay_recent_auths_forgotten_early_total", "counter",
         "Agent authorizations forgotten before their time to make room for new ones.");
  out += fmt::format("tolvane_relay_recent_auths_forgotten_early_total {}\n", recentAuths.forgottenEarly());
  family(out, "tolvane_relay_draining", "gauge", "1 while the relay drains: its health check fails.");
  out += fmt::format("tolvane_relay_draining {}\n", draining ? 1 : 0);
  return out;
}

asio::awaitable<void> Server::Impl::acceptMetrics() {
  auto self = shared_from_this();
  asio::steady_timer backoff(ex);
  while (!stopping) {
    auto [ec, sock] = co_await metricsAcceptor.async_accept(use);
    // stop() sets the flag before it closes the acceptor, so the accept that this interrupts ends
    // the loop here instead of being taken for a failure and retried.
    if (stopping) break;
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      // An error such as running out of descriptors can persist, and accepting again at once would
      // spin.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use);
      continue;
    }
    // Over the cap the connection is closed without an HTTP answer and is not counted among the
    // refusals.
    if (metricsConnections >= kMaxMetricsConnections) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    spawn(serveMetrics(std::move(sock)));
  }
}

asio::awaitable<void> Server::Impl::serveMetrics(tcp::socket sock) {
  auto self = shared_from_this();
  ++metricsConnections;
  // Lowers the count on every way out, early returns included. It is declared after self and so
  // runs first, while the object is still kept alive.
  auto done = base::onExit([this] { --metricsConnections; });
  beast::tcp_stream stream(std::move(sock));
  // One deadline covers both reading the request and writing the answer, since it is not renewed;
  // a slow client cannot hold one of the limited places for longer.
  stream.expires_after(cfg.HandshakeLimit);
  beast::flat_buffer buf;
  // With empty_body, a request that carries body bytes fails to parse, and the connection ends
  // without an answer.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxRequestHeader);
  auto [ec, n] = co_await http::async_read(stream, buf, parser, use);
  if (ec) co_return;
  const auto& req = parser.get();
  std::string_view target = req.target();
  // Drops the query: "/metrics?x=1" gives "/metrics". Without a '?', find returns npos and substr
  // keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  bool head = req.method() == http::verb::head;
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::server, kServerName);
  res.set(http::field::date, httpDate(now()));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  // The method is tested before the path, so a POST to an unknown path gets 405, not 404.
  if (req.method() != http::verb::get && !head) {
    res.result(http::status::method_not_allowed);
    res.body() = "method not allowed";
  } else if (path == "/metrics") {
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = metricsText();
  } else if (path == kHealthPath) {
    auto [status, body] = health();
    res.result(status);
    res.body() = std::string(body);
  } else {
    res.result(http::status::not_found);
    res.body() = "not found";
  }
  res.keep_alive(false);
  // Derives Content-Length from the body, so it must come after the body is set.
  res.prepare_payload();
  http::response_serializer<http::string_body> sr(res);
  if (head) {
    // A HEAD answer stops after the header, whose Content-Length is still that of the body a GET
    // would receive.
    sr.split(true);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, use);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, sr, use);
  }
  // Ends the sending side once the answer is written, so the client sees a clean end of stream;
  // each connection serves one request.
  if (!ec) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace tolvane::relay
