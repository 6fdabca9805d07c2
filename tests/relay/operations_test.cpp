// What operators see of a running relay: the health check, draining, the metrics, and
// replacing the relay access tokens while it runs.
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "relay_harness.h"

namespace relaytest {
namespace {

// The samples of a Prometheus text page, by name with labels: "x{a=\"b\"}" -> value.
std::map<std::string, double> samples(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

class OperationsTest : public RelayTest {
 protected:
  tolvane::relay::Config config() {
    auto c = RelayTest::config();
    c.MetricsListen = "127.0.0.1:0";
    return c;
  }
  std::uint16_t metricsPort() { return server().MetricsEndpoint().port(); }
  asio::awaitable<std::map<std::string, double>> scrape() {
    auto a = co_await httpGet(metricsPort(), "/metrics");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "text/plain; version=0.0.4; charset=utf-8");
    co_return samples(a.body);
  }
};

// The health check says 200 until the relay drains, then 503, on both listeners; it is answered
// before any routing, even as an upgrade. Draining stops nothing by itself.
TEST_F(OperationsTest, HealthCheckAndDraining) {
  start(config());
  run([&]() -> asio::awaitable<void> {
    Key k = Key::generate();
    auto control = co_await online(k);
    for (auto p : {port(), metricsPort()}) {
      auto h = co_await httpGet(p, "/healthz");
      EXPECT_EQ(h.status, 200) << p;
      EXPECT_EQ(h.body, "ok\n");
    }
    auto up = co_await dial("/healthz", "Bearer " + kToken);
    EXPECT_EQ(up.status, 200);
    auto asAgent = co_await dial("/healthz?x=/v1/agent/" + k.id, k.auth("/healthz", now()));
    EXPECT_EQ(asAgent.status, 200);
    EXPECT_FALSE(logged("refused /healthz"));

    server().Drain();
    for (auto p : {port(), metricsPort()}) {
      auto h = co_await httpGet(p, "/healthz");
      EXPECT_EQ(h.status, 503) << p;
      EXPECT_EQ(h.body, "draining\n");
    }
    EXPECT_TRUE(logged("draining"));
    // The agent stays, and sessions still start until the relay is told to stop.
    auto pair = co_await openSession(*control, k);
    co_await sendMsg(*pair.client, false, "during the drain");
    EXPECT_EQ((co_await readMsg(*pair.agent)).data, "during the drain");
    auto m = co_await scrape();
    EXPECT_EQ(m["tolvane_relay_draining"], 1);
  });
  stop();
}

// The figures follow what happened: agents, waiting requests, joined sessions, bytes each way,
// refusals by reason, and one set-up time per joined session.
TEST_F(OperationsTest, MetricsMatchWhatHappened) {
  start(config());
  run([&]() -> asio::awaitable<void> {
    auto m = co_await scrape();
    EXPECT_EQ(m["tolvane_relay_agents_online"], 0);
    EXPECT_EQ(m["tolvane_relay_refusals_total{reason=\"client_unauthorized\"}"], 0);

    Key a = Key::generate(), b = Key::generate();
    auto ca = co_await online(a);
    auto cb = co_await online(b);
    auto s1 = co_await openSession(*ca, a);
    auto s2 = co_await openSession(*cb, b);
    co_await sendMsg(*s1.client, false, std::string(1000, 'u'));
    EXPECT_EQ((co_await readMsg(*s1.agent)).data.size(), 1000u);
    co_await sendMsg(*s1.agent, false, std::string(70000, 'd'));  // larger than one forwarding step
    EXPECT_EQ((co_await readMsg(*s1.client)).data.size(), 70000u);
    co_await sendMsg(*s2.agent, true, R"({"type":"eof"})");
    EXPECT_EQ((co_await readMsg(*s2.client)).data, R"({"type":"eof"})");
    // A request the agent has not answered yet.
    auto waiting = co_await dial("/v1/connect/" + b.id, "Bearer " + kToken);
    if (waiting.status != 101) throw std::runtime_error("client refused: " + std::to_string(waiting.status));
    co_await nextOpen(*cb);
    // Refusals: two unknown tokens, an agent that is not online, a non-upgrade on /v1/.
    for (int i = 0; i < 2; ++i) EXPECT_EQ((co_await dial("/v1/connect/" + a.id, "Bearer wrong")).status, 401);
    EXPECT_EQ((co_await dial("/v1/connect/" + Key::generate().id, "Bearer " + kToken)).status, 404);
    EXPECT_EQ((co_await httpGet(port(), "/v1/connect/" + a.id)).status, 426);

    m = co_await scrape();
    EXPECT_EQ(m["tolvane_relay_agents_online"], 2);
    EXPECT_EQ(m["tolvane_relay_pending_requests"], 1);
    EXPECT_EQ(m["tolvane_relay_sessions_joined"], 2);
    EXPECT_EQ(m["tolvane_relay_sessions_joined_total"], 2);
    EXPECT_EQ(m["tolvane_relay_forwarded_bytes_total{direction=\"client_to_agent\"}"], 1000);
    EXPECT_EQ(m["tolvane_relay_forwarded_bytes_total{direction=\"agent_to_client\"}"], 70000 + 14);
    EXPECT_EQ(m["tolvane_relay_refusals_total{reason=\"client_unauthorized\"}"], 2);
    EXPECT_EQ(m["tolvane_relay_refusals_total{reason=\"agent_not_online\"}"], 1);
    EXPECT_EQ(m["tolvane_relay_refusals_total{reason=\"not_websocket\"}"], 1);
    EXPECT_EQ(m["tolvane_relay_session_setup_seconds_count"], 2);
    EXPECT_EQ(m["tolvane_relay_session_setup_seconds_bucket{le=\"+Inf\"}"], 2);
    EXPECT_EQ(m["tolvane_relay_session_setup_seconds_bucket{le=\"20\"}"], 2);
    EXPECT_GT(m["tolvane_relay_session_setup_seconds_sum"], 0);
    EXPECT_EQ(m["tolvane_relay_draining"], 0);

    // Ends are counted down again.
    co_await s1.client->async_close(websocket::close_code::normal, use);
    co_await readToEnd(*s1.agent);
    auto sa = co_await readToEnd(*s1.client);
    (void)sa;
    ca->next_layer().close();
    for (int i = 0; i < 100; ++i) {
      m = co_await scrape();
      if (m["tolvane_relay_agents_online"] == 1 && m["tolvane_relay_sessions_joined"] == 1) break;
      co_await sleepFor(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(m["tolvane_relay_agents_online"], 1);
    EXPECT_EQ(m["tolvane_relay_sessions_joined"], 1);
    EXPECT_EQ(m["tolvane_relay_sessions_joined_total"], 2);

    // The figures are not on the public listener, and the metrics listener has nothing else.
    EXPECT_EQ((co_await httpGet(port(), "/metrics")).status, 404);
    EXPECT_EQ((co_await httpGet(metricsPort(), "/v1/connect/" + a.id)).status, 404);
  });
}

// New tokens take effect for new requests; sessions and agents already in are left alone, and
// an empty set is refused, keeping the old one.
TEST_F(OperationsTest, ReplacesTokensWithoutDroppingAnyone) {
  start(config());
  run([&]() -> asio::awaitable<void> {
    Key k = Key::generate();
    auto control = co_await online(k);
    auto pair = co_await openSession(*control, k);
    EXPECT_TRUE(server().SetTokens({"fresh-token"}));
    EXPECT_EQ((co_await dial("/v1/connect/" + k.id, "Bearer " + kToken)).status, 401);
    auto fresh = co_await dial("/v1/connect/" + k.id, "Bearer fresh-token");
    EXPECT_EQ(fresh.status, 101);
    co_await nextOpen(*control);
    EXPECT_FALSE(server().SetTokens({}));
    EXPECT_FALSE(server().SetTokens({"ok", ""}));
    EXPECT_EQ((co_await dial("/v1/connect/" + k.id, "Bearer ok")).status, 401);
    co_await sendMsg(*pair.client, false, "after the change");
    EXPECT_EQ((co_await readMsg(*pair.agent)).data, "after the change");
  });
}

}  // namespace
}  // namespace relaytest
