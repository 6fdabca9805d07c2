// The relay's caps against connections that hold resources without authenticating, the cap on
// waiting requests, replayed agent authorizations, and how refusals are logged.
#include <gtest/gtest.h>

#include "relay_harness.h"

using namespace tolvane;
using namespace relaytest;
using namespace std::chrono_literals;

namespace {

using tcp = asio::ip::tcp;

// A TCP connection from the local address from that sends nothing: it stays in its HTTP
// upgrade until the relay's handshake limit.
asio::awaitable<tcp::socket> silentConnection(std::uint16_t port, const std::string& from) {
  tcp::socket s(co_await asio::this_coro::executor);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
  if (ec) throw std::runtime_error("connect: " + ec.message());
  co_return s;
}

// Whether a plain request from the local address from is answered (true), or refused at
// once with a 503 that ends in `refusal` (false).
asio::awaitable<bool> answered(std::uint16_t port, const std::string& from, std::string refusal = "relay busy: ") {
  auto s = co_await silentConnection(port, from);
  std::string request = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(request), use);  // may fail on a closed connection
  std::string answer;
  co_await asio::async_read(s, asio::dynamic_buffer(answer), use);
  if (answer.starts_with("HTTP/1.1 503") && answer.find("\r\n\r\nrelay busy: ") != std::string::npos) {
    EXPECT_TRUE(answer.ends_with(refusal)) << answer;
    co_return false;
  }
  if (!answer.starts_with("HTTP/1.1 200")) throw std::runtime_error("unexpected answer: " + answer.substr(0, 40));
  co_return true;
}

void expectRefused(const Dialed& d, int status, std::string_view body) {
  EXPECT_FALSE(d.ws);
  EXPECT_EQ(d.status, status);
  EXPECT_EQ(d.body, body);
}

std::size_t linesWith(const std::vector<std::string>& logs, std::string_view part) {
  std::size_t n = 0;
  for (const auto& l : logs) n += l.find(part) != std::string::npos;
  return n;
}

TEST_F(RelayTest, ClosesConnectionsOverTheCapsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(relay::Config&)> caps;
    int agentsOnline;                  // control connections from 127.0.0.1, upgraded
    std::vector<std::string> holders;  // connections that send nothing, by source address
    std::string probeFrom;
    const char* refusedAs;  // what the summary counts the probe as; null when it is served
  };
  std::vector<Case> cases = {
      {"per-address handshakes", [](relay::Config& c) { c.MaxHandshakesPerSource = 2; }, 0,
       {"127.0.0.1", "127.0.0.1"}, "127.0.0.1", "over the per-address handshake limit"},
      {"per-address handshakes, another address", [](relay::Config& c) { c.MaxHandshakesPerSource = 2; }, 0,
       {"127.0.0.1", "127.0.0.1"}, "127.0.0.2", nullptr},
      {"handshakes in total", [](relay::Config& c) { c.MaxHandshakes = 3; }, 0,
       {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "127.0.0.4", "over the handshake limit"},
      {"upgraded agents are out of handshake", [](relay::Config& c) { c.MaxHandshakes = 2; }, 3, {"127.0.0.2"},
       "127.0.0.3", nullptr},
      {"connections in total", [](relay::Config& c) { c.MaxConnections = 3; }, 2, {"127.0.0.2"}, "127.0.0.3",
       "over the connection limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.HandshakeLimit = 10s;  // the holders stay in handshake throughout
    c.caps(cfg);
    start(cfg);
    run([&]() -> asio::awaitable<void> {
      std::vector<std::unique_ptr<WS>> agents;
      for (int i = 0; i < c.agentsOnline; ++i) agents.push_back(co_await online(Key::generate()));
      std::vector<tcp::socket> holders;
      for (const auto& from : c.holders) holders.push_back(co_await silentConnection(port(), from));
      EXPECT_EQ(co_await answered(port(), c.probeFrom, std::string("relay busy: ") + (c.refusedAs ? c.refusedAs : "")),
                c.refusedAs == nullptr);
      EXPECT_EQ(server().counts().refused, c.refusedAs ? 1u : 0u);
      EXPECT_EQ(server().counts().handshakes, c.holders.size());

      // The places come back when the holders leave.
      for (auto& h : holders) h.close();
      for (int i = 0; i < 100 && server().counts().handshakes > 0; ++i) co_await sleepFor(20ms);
      EXPECT_EQ(server().counts().handshakes, 0u);
      EXPECT_TRUE(co_await answered(port(), c.probeFrom));
    });
    stop();
    if (c.refusedAs) {
      // Counted in the summary, with no line of its own.
      EXPECT_EQ(linesWith(logs(), std::string(c.refusedAs) + " 1; most from " + c.probeFrom + " (1)"), 1u);
    }
  }
  EXPECT_EQ(linesWith(logs(), "refusals in the last"), 3u);
}

TEST_F(RelayTest, CapsAgentConnectionsPerAddress) {
  auto cfg = config();
  cfg.MaxAgentsPerSource = 2;
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate(), b = Key::generate(), c = Key::generate();
    auto controlA = co_await dial(a.controlPath(), a.auth(a.controlPath(), now()), "127.0.0.1");
    auto controlB = co_await dial(b.controlPath(), b.auth(b.controlPath(), now()), "127.0.0.1");
    if (!controlA.ws || !controlB.ws) throw std::runtime_error("agents refused");
    auto third = co_await dial(c.controlPath(), c.auth(c.controlPath(), now()), "127.0.0.1");
    expectRefused(third, 503, "relay busy: too many agent connections from this address");
    auto elsewhere = co_await dial(c.controlPath(), c.auth(c.controlPath(), now()), "127.0.0.2");
    EXPECT_TRUE(elsewhere.ws) << elsewhere.status << " " << elsewhere.body;
    // Clients and agents' session connections are not agent control connections.
    auto client = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken, "127.0.0.1");
    EXPECT_TRUE(client.ws) << client.status << " " << client.body;

    // A place comes back when an agent leaves.
    controlB.ws->next_layer().close();
    Dialed again;
    for (int i = 0; i < 100 && !again.ws; ++i) {
      if (i > 0) co_await sleepFor(20ms);
      again = co_await dial(c.controlPath(), c.auth(c.controlPath(), now()), "127.0.0.1");
    }
    EXPECT_TRUE(again.ws) << again.status << " " << again.body;
  });
}

TEST_F(RelayTest, PendingCapHoldsUnderConcurrentRequests) {
  auto cfg = config();
  cfg.MaxPendingPerAgent = 3;
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Key a = Key::generate();
    auto control = co_await online(a);  // never answers
    std::vector<Background<Dialed>> requests;
    for (int i = 0; i < 12; ++i) requests.emplace_back(ex, dial("/v1/connect/" + a.id, "Bearer " + kToken));
    std::vector<std::unique_ptr<WS>> waiting;
    int busy = 0;
    for (auto& r : requests) {
      auto d = co_await r.get();
      if (d.ws) {
        waiting.push_back(std::move(d.ws));
      } else {
        EXPECT_EQ(d.status, 503);
        EXPECT_EQ(d.body, "agent busy: too many waiting requests");
        ++busy;
      }
    }
    EXPECT_EQ(waiting.size(), 3u);
    EXPECT_EQ(busy, 9);
    EXPECT_EQ(server().counts().pending, 3u);

    // Places are given back on every way out: clients that leave while waiting, and requests
    // whose connection is gone before or during the upgrade.
    for (auto& w : waiting) beast::get_lowest_layer(*w).close();
    for (int i = 0; i < 100 && server().counts().pending > 0; ++i) co_await sleepFor(20ms);
    std::string upgrade = "GET /v1/connect/" + a.id +
                          " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Authorization: Bearer " + kToken + "\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
      auto s = co_await silentConnection(port(), "127.0.0.1");
      co_await asio::async_write(s, asio::buffer(upgrade), use);
      s.set_option(asio::socket_base::linger(true, 0));  // reset, so the upgrade's answer may fail
      s.close();
    }
    for (int i = 0; i < 100 && server().counts().connections > 1; ++i) co_await sleepFor(20ms);
    for (int i = 0; i < 3; ++i) {
      auto d = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
      EXPECT_TRUE(d.ws) << i << ": " << d.status << " " << d.body;
      waiting.push_back(std::move(d.ws));
    }
  });
}

TEST_F(RelayTest, RefusesAReplayedAgentAuthorization) {
  auto cfg = config();
  cfg.MaxRecentAuths = 3;
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto path = a.controlPath();
    std::string value = a.auth(path, now());
    auto first = co_await dial(path, value);
    if (!first.ws) throw std::runtime_error("agent refused: " + first.body);

    // The same value again, also with a query (the signed path is the same), is refused and
    // leaves the agent's connection alone.
    for (std::string target : {path, path + "?again=1"}) {
      auto replay = co_await dial(target, value);
      expectRefused(replay, 401, "unauthorized: authorization already used");
      EXPECT_EQ(replay.authenticate, "TolvaneAgent");
    }
    auto c = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    EXPECT_FALSE((co_await nextOpen(*first.ws)).empty());

    // A value with a new time stamp works, as an agent's reconnection does.
    auto second = co_await dial(path, a.auth(path, now()));
    EXPECT_TRUE(second.ws) << second.status << " " << second.body;
    auto end = co_await readToEnd(*first.ws);
    EXPECT_EQ(std::string(end.cr.reason.data(), end.cr.reason.size()), "replaced by a newer connection");

    // The memory for this is bounded: with 3 values remembered, the next agent takes the place
    // of the oldest one, and the values still remembered are refused.
    Key b = Key::generate();
    auto third = co_await dial(b.controlPath(), b.auth(b.controlPath(), now()));
    EXPECT_TRUE(third.ws) << third.status << " " << third.body;
    std::string late = b.auth(b.controlPath(), now());
    auto fourth = co_await dial(b.controlPath(), late);
    EXPECT_TRUE(fourth.ws) << fourth.status << " " << fourth.body;
    expectRefused(co_await dial(b.controlPath(), late), 401, "unauthorized: authorization already used");
  });
}

TEST_F(RelayTest, OneAddressCannotLockAgentsOutOfTheReplayMemory) {
  auto cfg = config();
  cfg.MaxRecentAuths = 200;
  cfg.MaxRecentAuthsPerSource = 150;
  cfg.MaxAgentsPerSource = 1000;  // the attacker's connections are closed at once anyway
  cfg.MetricsListen = "127.0.0.1:0";  // read through metricsText()
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    // Throwaway keys, time stamps as far ahead as allowed, each control connection opened and
    // closed at once: from one address, that fills only its own part of the memory.
    auto attack = [&](std::string from, int count) -> asio::awaitable<int> {
      int admitted = 0;
      for (int i = 0; i < count; ++i) {
        Key k = Key::generate();
        auto d = co_await dial(k.controlPath(), k.auth(k.controlPath(), now() + 20s), from);
        if (d.ws) {
          ++admitted;
          d.ws->next_layer().close();
        } else {
          expectRefused(d, 503, "relay busy: too many recent agent connections from this address");
        }
      }
      co_return admitted;
    };
    EXPECT_EQ(co_await attack("127.0.0.2", 300), 150);
    // A second address takes the rest, and then the first one's places.
    EXPECT_EQ(co_await attack("127.0.0.3", 150), 150);
    // Agents from elsewhere are admitted all the same, and their values are remembered.
    for (int i = 0; i < 20; ++i) {
      Key k = Key::generate();
      std::string value = k.auth(k.controlPath(), now());
      auto d = co_await dial(k.controlPath(), value, "127.0.0.1");
      EXPECT_TRUE(d.ws) << i << ": " << d.status << " " << d.body;
      expectRefused(co_await dial(k.controlPath(), value, "127.0.0.4"), 401, "unauthorized: authorization already used");
    }
    // Time stamps further ahead than an agent needs are not accepted at all.
    Key k = Key::generate();
    expectRefused(co_await dial(k.controlPath(), k.auth(k.controlPath(), now() + 2min), "127.0.0.5"), 401,
                  "unauthorized: clock skew");
  }, 60s);
  auto m = metricsText();
  EXPECT_NE(m.find("tolvane_relay_refusals_total{reason=\"address_recent_auths\"} 150\n"), std::string::npos) << m;
  EXPECT_NE(m.find("tolvane_relay_recent_auths 200\n"), std::string::npos) << m;
  EXPECT_NE(m.find("tolvane_relay_recent_auths_forgotten_early_total 120\n"), std::string::npos) << m;
  stop();
  EXPECT_EQ(linesWith(logs(), "authorizations forgotten early 120"), 1u);
}

std::string reasonOf(const Ended& e) { return std::string(e.cr.reason.data(), e.cr.reason.size()); }

TEST_F(RelayTest, OneAddressCannotTakeTheRelayWithSessions) {
  auto cfg = config();
  cfg.MaxClientsPerSource = 15;
  cfg.MaxSessionsPerSource = 24;
  cfg.MetricsListen = "127.0.0.1:0";  // read through metricsText()
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    // A request from clientFrom, answered by the agent's connection from agentFrom.
    auto session = [&](const Key& k, WS& control, std::string clientFrom,
                       std::string agentFrom) -> asio::awaitable<std::pair<Dialed, Dialed>> {
      auto c = co_await dial("/v1/connect/" + k.id, "Bearer " + kToken, clientFrom);
      if (!c.ws) co_return std::pair{std::move(c), Dialed{}};
      auto sid = co_await nextOpen(control);
      auto a = co_await dial(k.sessionPath(sid), k.auth(k.sessionPath(sid), now()), agentFrom);
      co_return std::pair{std::move(c), std::move(a)};
    };
    // A token holder's own agent and clients, all from one address: 12 sessions are 24
    // session connections there, and then no more.
    Key a = Key::generate();
    auto control = co_await dial(a.controlPath(), a.auth(a.controlPath(), now()), "127.0.0.2");
    if (!control.ws) throw std::runtime_error("agent refused");
    std::vector<std::pair<Dialed, Dialed>> held;
    for (int i = 0; i < 12; ++i) {
      held.push_back(co_await session(a, *control.ws, "127.0.0.2", "127.0.0.2"));
      EXPECT_TRUE(held.back().first.ws && held.back().second.ws) << i;
    }
    auto over = co_await session(a, *control.ws, "127.0.0.2", "127.0.0.2");
    expectRefused(over.first, 503, "relay busy: too many sessions from this address");

    // Its agent's connection for a client elsewhere is refused too, and that client hears it
    // at once, not when the join limit has passed.
    auto c = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken, "127.0.0.3");
    if (!c.ws) throw std::runtime_error("client refused: " + c.body);
    auto sid = co_await nextOpen(*control.ws);
    expectRefused(co_await dial(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()), "127.0.0.2"), 503,
                  "relay busy: too many sessions from this address");
    auto t0 = std::chrono::steady_clock::now();
    auto end = co_await readToEnd(*c.ws);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(end.cr.code, 1013);
    EXPECT_EQ(reasonOf(end), "relay busy: too many sessions from this address");

    // Client connections of one address, waiting or joined, are capped apart.
    Key b = Key::generate();
    auto controlB = co_await dial(b.controlPath(), b.auth(b.controlPath(), now()), "127.0.0.4");
    std::vector<Dialed> waiting;
    for (int i = 0; i < 15; ++i) {
      waiting.push_back(co_await dial("/v1/connect/" + b.id, "Bearer " + kToken, "127.0.0.5"));
      EXPECT_TRUE(waiting.back().ws) << i;
    }
    expectRefused(co_await dial("/v1/connect/" + b.id, "Bearer " + kToken, "127.0.0.5"), 503,
                  "relay busy: too many client connections from this address");
    // Other addresses are not held back by them.
    auto d = co_await dial("/v1/connect/" + b.id, "Bearer " + kToken, "127.0.0.6");
    EXPECT_TRUE(d.ws) << d.status << " " << d.body;
  });
  auto m = metricsText();
  EXPECT_NE(m.find("tolvane_relay_refusals_total{reason=\"address_session_limit\"} 2\n"), std::string::npos) << m;
  EXPECT_NE(m.find("tolvane_relay_refusals_total{reason=\"address_client_limit\"} 1\n"), std::string::npos) << m;
}

TEST_F(RelayTest, SessionsLeaveAReserveForAgentsAndHealthChecks) {
  auto cfg = config();
  cfg.MaxConnections = 40;
  cfg.ReservePercent = 25;  // sessions may take 30 connections
  cfg.MaxClientsPerSource = cfg.MaxSessionsPerSource = 1000;
  cfg.MetricsListen = "127.0.0.1:0";  // read through metricsText()
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    std::vector<std::unique_ptr<WS>> held;
    Dialed refused;
    for (int i = 0; i < 30; ++i) {
      auto c = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
      if (!c.ws) {
        refused = std::move(c);
        break;
      }
      held.push_back(std::move(c.ws));
      auto sid = co_await nextOpen(*control);
      auto s = co_await dial(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
      if (!s.ws) break;
      held.push_back(std::move(s.ws));
    }
    EXPECT_EQ(held.size(), 30u);
    expectRefused(refused, 503, "relay busy: too many sessions");
    // The rest of the connection cap is there for health checks and agents.
    auto health = co_await httpGet(port(), "/healthz");
    EXPECT_EQ(health.status, 200);
    std::vector<std::unique_ptr<WS>> agents;
    for (int i = 0; i < 5; ++i) agents.push_back(co_await online(Key::generate()));
    EXPECT_EQ(server().counts().agents, 6u);
  });
  EXPECT_NE(metricsText().find("tolvane_relay_refusals_total{reason=\"session_limit\"} 1\n"), std::string::npos);
}

TEST_F(RelayTest, AStalledSessionHoldsLittleAndCountsForItsAddress) {
  auto cfg = config();
  cfg.MaxSessionsPerSource = 2;
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    auto p = co_await openSession(*control, a);
    // The client stops reading; the agent sends until nothing more is taken. What is taken
    // sits in the agent's and the client's own socket buffers (kept small here) and in the
    // relay: its two kernel buffers and one frame.
    auto& sock = beast::get_lowest_layer(*p.agent).socket();
    sock.set_option(asio::socket_base::send_buffer_size(32 << 10));
    beast::get_lowest_layer(*p.client).socket().set_option(asio::socket_base::receive_buffer_size(32 << 10));
    p.agent->binary(true);
    std::string chunk(16 << 10, 'x');
    std::size_t sent = 0;
    while (sent < (std::size_t(64) << 20)) {
      beast::get_lowest_layer(*p.agent).expires_after(300ms);
      auto [ec, n] = co_await p.agent->async_write(asio::buffer(chunk), use);
      if (ec) break;
      sent += chunk.size();
    }
    // With the system's own sizing the relay took over 4 MiB here.
    EXPECT_LT(sent, std::size_t(2) << 20) << (sent >> 10) << " KiB";
    // The stalled session still counts for its address.
    expectRefused(co_await dial("/v1/connect/" + a.id, "Bearer " + kToken), 503,
                  "relay busy: too many sessions from this address");
  });
}

TEST_F(RelayTest, OnePairingRequestPerAddressAndAgentPerInterval) {
  auto cfg = config();
  cfg.PairInterval = 1s;
  cfg.MetricsListen = "127.0.0.1:0";  // read through metricsText()
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate(), b = Key::generate();
    auto controlA = co_await online(a);
    auto controlB = co_await online(b);
    auto pair = [&](const Key& k, std::string from) { return dial("/v1/pair/" + k.id, "Bearer " + kToken, from); };
    std::vector<Dialed> through;
    through.push_back(co_await pair(a, "127.0.0.2"));
    EXPECT_TRUE(through.back().ws);
    // A stranger's quick tries after the first one do not reach the agent.
    for (int i = 0; i < 3; ++i) {
      auto again = co_await pair(a, "127.0.0.2");
      expectRefused(again, 429, "too many pairing requests from this address: try again in 1s");
    }
    // Other addresses, other agents and sessions are not held back.
    through.push_back(co_await pair(a, "127.0.0.3"));
    through.push_back(co_await pair(b, "127.0.0.2"));
    through.push_back(co_await dial("/v1/connect/" + a.id, "Bearer " + kToken, "127.0.0.2"));
    for (auto& d : through) EXPECT_TRUE(d.ws) << d.status << " " << d.body;
    // Once the interval has passed, the next one goes through.
    co_await sleepFor(1100ms);
    auto later = co_await pair(a, "127.0.0.2");
    EXPECT_TRUE(later.ws) << later.status << " " << later.body;
  });
  EXPECT_NE(metricsText().find("tolvane_relay_refusals_total{reason=\"pair_rate_limit\"} 3\n"), std::string::npos);
}

TEST_F(RelayTest, SummarisesRepeatedRefusals) {
  auto cfg = config();
  cfg.RefusalLogInterval = 2s;
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    for (int i = 0; i < 30; ++i) {
      auto d = co_await dial(a.controlPath(), "TolvaneAgent x.y.z");
      EXPECT_EQ(d.status, 401);
    }
    for (int i = 0; i < 200 && linesWith(logs(), "refusals in the last") == 0; ++i) co_await sleepFor(20ms);

    // A long reject reason is cut in the log line.
    auto control = co_await online(a);
    auto c = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    auto sid = co_await nextOpen(*control);
    co_await sendMsg(*control, true,
                     R"({"type":"reject","session":")" + sid + R"(","reason":")" + std::string(5000, 'r') + "\"}");
    co_await readToEnd(*c.ws);
  });
  auto logs = this->logs();
  EXPECT_EQ(linesWith(logs, "malformed key"), 20u);
  EXPECT_EQ(linesWith(logs, "refusals in the last 2s not logged one by one: answered 401 10; most from 127.0.0.1 (10)"), 1u);
  for (const auto& l : logs) {
    if (l.find("rejected by the agent") != std::string::npos) {
      EXPECT_LT(l.size(), 200u) << l;
    }
  }
  EXPECT_EQ(linesWith(logs, "rejected by the agent"), 1u);
}

}  // namespace
