// Three tolvane-relay processes behind a real HAProxy started with the configuration in deploy/,
// on loopback: agents spread over the relays by their ID, sessions through the balancer carry
// their own byte patterns, a relay killed or drained loses only its own agents and sessions,
// and the relays' metrics agree with what the test did.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "identity/identity.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
namespace identity = tolvane::identity;
using namespace std::chrono_literals;
using error_code = boost::system::error_code;
using WS = websocket::stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

constexpr auto use = asio::as_tuple(asio::use_awaitable);
const std::string kToken = "fleet-test-token";
const fs::path kDeployConfig = fs::path(TOLVANE_SOURCE_DIR) / "deploy" / "haproxy.cfg";

std::string findHAProxy() {
  for (const char* p : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process whose standard output and error go to a file.
class Child {
 public:
  Child(std::string bin, std::vector<std::string> args, fs::path log) : log_(std::move(log)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + bin);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status once it has ended (128 + signal), or -1.
  int poll() {
    if (pid_ <= 0) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }
  std::string log() const { return readFile(log_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path log_;
};

int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The samples of a Prometheus text page: "name{labels}" -> value.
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

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use);
}

asio::awaitable<std::pair<int, std::string>> httpGet(int port, std::string target) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  s.expires_after(10s);
  auto [cec] = co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
  if (cec) co_return std::pair{0, cec.message()};
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  co_await http::async_write(s, req, use);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  auto [ec, n] = co_await http::async_read(s, b, res, use);
  if (ec) co_return std::pair{0, ec.message()};
  co_return std::pair{int(res.result_int()), res.body()};
}

// An upgrade through the balancer: the WebSocket, or null and the HTTP status.
asio::awaitable<std::pair<std::unique_ptr<WS>, int>> dial(int port, std::string target, std::string authorization) {
  auto ws = std::make_unique<WS>(co_await asio::this_coro::executor);
  beast::get_lowest_layer(*ws).expires_after(10s);
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
  if (cec) co_return std::pair{nullptr, 0};
  ws->set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& req) { req.set(http::field::authorization, authorization); }));
  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, "relay.test", target, use);
  if (ec) co_return std::pair{nullptr, int(res.result_int())};
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::timeout{10s, 60s, false});
  ws->binary(true);
  co_return std::pair{std::move(ws), 101};
}

// The bytes of session n from offset on: every session has its own sequence.
std::string pattern(std::uint32_t n, std::uint32_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    std::uint32_t x = (offset + std::uint32_t(i)) * 2654435761u ^ (n * 40503u + 17);
    out[i] = char((x >> 13) & 0xFF);
  }
  return out;
}

// One data message: session number, offset, then the pattern's bytes from there.
std::string message(std::uint32_t n, std::uint32_t offset, std::size_t size) {
  std::string m(8, '\0');
  for (int i = 0; i < 4; ++i) {
    m[i] = char(n >> (8 * i));
    m[4 + i] = char(offset >> (8 * i));
  }
  return m + pattern(n, offset, size);
}

bool checkMessage(const std::string& m, std::uint32_t* n) {
  if (m.size() < 8) return false;
  std::uint32_t sn = 0, off = 0;
  for (int i = 0; i < 4; ++i) {
    sn |= std::uint32_t(std::uint8_t(m[i])) << (8 * i);
    off |= std::uint32_t(std::uint8_t(m[4 + i])) << (8 * i);
  }
  if (*n != UINT32_MAX && sn != *n) return false;
  *n = sn;
  return m.compare(8, std::string::npos, pattern(sn, off, m.size() - 8)) == 0;
}

// An agent as far as the relays see it: a control connection kept up through the balancer with
// the agents' back-off, and every announced session answered with a connection that checks
// each message's pattern and sends it back.
struct FleetAgent : std::enable_shared_from_this<FleetAgent> {
  identity::IdentityPtr id;
  int port = 0;
  bool stopped = false;
  bool online = false;
  int connects = 0;                      // control connections made
  std::vector<int> controlCloses;        // close codes received on the control connection (0: dropped)
  std::unique_ptr<WS> control;
  struct SessionEnd {
    bool ended = false;
    bool clean = false;  // closed with 1000
    bool crossed = false;
  };
  std::map<std::uint32_t, SessionEnd> sessions;  // by session number, once the first message came
  std::set<std::string> seenIDs;

  std::string ID() const { return id->ID(); }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto backoff = 1s;
    while (!stopped) {
      std::string path = "/v1/agent/" + ID();
      auto [ws, status] = co_await dial(port, path, *id->RelayAuth(path, std::chrono::system_clock::now()));
      if (!ws) {
        co_await sleepFor(backoff);
        backoff = std::min<std::chrono::seconds>(backoff * 2, 4s);
        continue;
      }
      backoff = 1s;
      control = std::move(ws);
      online = true;
      ++connects;
      beast::flat_buffer b;
      while (true) {
        auto [ec, n] = co_await control->async_read(b, use);
        if (ec) {
          controlCloses.push_back(ec == websocket::error::closed ? int(control->reason().code) : 0);
          break;
        }
        auto v = boost::json::parse(beast::buffers_to_string(b.data()));
        b.consume(b.size());
        std::string sid(v.as_object().at("session").as_string());
        asio::co_spawn(co_await asio::this_coro::executor, session(sid), asio::detached);
      }
      online = false;
      control.reset();
      if (!stopped) co_await sleepFor(backoff);
    }
  }

  asio::awaitable<void> session(std::string sid) {
    auto self = shared_from_this();
    std::string path = "/v1/agent/" + ID() + "/session/" + sid;
    auto [ws, status] = co_await dial(port, path, *id->RelayAuth(path, std::chrono::system_clock::now()));
    if (!ws) co_return;
    std::uint32_t n = UINT32_MAX;
    beast::flat_buffer b;
    while (true) {
      auto [ec, got] = co_await ws->async_read(b, use);
      if (ec) {
        if (n != UINT32_MAX) {
          sessions[n].ended = true;
          sessions[n].clean = ec == websocket::error::closed && ws->reason().code == websocket::close_code::normal;
        }
        co_return;
      }
      std::string m = beast::buffers_to_string(b.data());
      b.consume(b.size());
      if (!checkMessage(m, &n)) {
        sessions[n == UINT32_MAX ? 0 : n].crossed = true;
        co_return;
      }
      sessions.try_emplace(n);
      auto [wec, wn] = co_await ws->async_write(asio::buffer(m), use);
      if (wec) continue;  // the read reports how it ended
    }
  }
};

// A client's session through the balancer, moving rounds of its own pattern.
struct FleetSession {
  std::uint32_t n = 0;
  std::unique_ptr<WS> ws;
  std::uint32_t offset = 0;
  std::uint64_t sent = 0;

  // One round: a message of size bytes out, and the same back. False when the session ended.
  asio::awaitable<bool> round(std::size_t size) {
    auto m = message(n, offset, size);
    auto [wec, wn] = co_await ws->async_write(asio::buffer(m), use);
    if (wec) co_return false;
    beast::flat_buffer b;
    auto [ec, got] = co_await ws->async_read(b, use);
    if (ec) co_return false;
    if (beast::buffers_to_string(b.data()) != m) throw std::runtime_error("session " + std::to_string(n) + ": wrong bytes");
    offset += std::uint32_t(size);
    sent += m.size();
    co_return true;
  }
};

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    haproxy_ = findHAProxy();
    if (haproxy_.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(fs::exists(kDeployConfig)) << kDeployConfig;
    char tmpl[] = "/tmp/tolvane-fleet-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (int i = 0; i < 3; ++i) {
      relays_.push_back(std::make_unique<Child>(
          TOLVANE_RELAY_BIN,
          std::vector<std::string>{"-listen", "127.0.0.1:0", "-token", kToken, "-proxy-from", "127.0.0.1",
                                   "-metrics-listen", "127.0.0.1:0", "-drain-delay", "3s"},
          dir_ / ("relay" + std::to_string(i + 1) + ".log")));
    }
    for (int i = 0; i < 3; ++i) {
      std::smatch m;
      std::string log;
      auto end = Clock::now() + 20s;
      std::regex ready("listening on ws://127\\.0\\.0\\.1:(\\d+)[^]*metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics");
      while (!std::regex_search(log = relays_[i]->log(), m, ready) && Clock::now() < end) usleep(20000);
      ASSERT_FALSE(m.empty()) << "relay " << i + 1 << " did not start: " << log;
      relayPorts_.push_back(std::stoi(m[1].str()));
      metricsPorts_.push_back(std::stoi(m[2].str()));
    }
    // The deployed configuration, with this test's addresses, quick health checks and no syslog.
    std::string cfg = readFile(kDeployConfig);
    port_ = freePort();
    auto sub = [&](const std::string& pattern, const std::string& with) { cfg = std::regex_replace(cfg, std::regex(pattern), with); };
    sub("(^|\\n)\\s*#[^\\n]*", "");
    sub("\\n\\s*log /dev/log[^\\n]*", "");
    sub("maxconn 100000", "maxconn 4000");
    sub("bind :443 ssl crt RELAY_CERT alpn http/1.1", "bind 127.0.0.1:" + std::to_string(port_));
    sub("inter 2s fall 2 rise 2", "inter 250ms fall 2 rise 1");
    for (int i = 0; i < 3; ++i) sub("RELAY" + std::to_string(i + 1) + "_ADDR", "127.0.0.1:" + std::to_string(relayPorts_[i]));
    ASSERT_EQ(cfg.find("RELAY"), std::string::npos) << cfg;
    std::ofstream(dir_ / "haproxy.cfg") << cfg;
    balancer_ = std::make_unique<Child>(haproxy_, std::vector<std::string>{"-db", "-f", (dir_ / "haproxy.cfg").string()},
                                        dir_ / "haproxy.log");
    run([&]() -> asio::awaitable<void> {
      // Ready once every relay answers its health check through the balancer's view: a
      // request reaches one of them.
      for (int i = 0; i < 200; ++i) {
        auto [status, body] = co_await httpGet(port_, "/healthz");
        if (status == 200) co_return;
        co_await sleepFor(50ms);
      }
      throw std::runtime_error("the balancer did not answer: " + balancer_->log());
    });
  }

  void TearDown() override {
    for (auto& a : agents_) {
      a->stopped = true;
      if (a->control) beast::get_lowest_layer(*a->control).close();
    }
    io_.run_for(100ms);
    balancer_.reset();
    relays_.clear();
    if (HasFailure()) {
      for (int i = 0; i < int(relayPorts_.size()); ++i) {
        std::string log = readFile(dir_ / ("relay" + std::to_string(i + 1) + ".log"));
        if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
        std::fprintf(stderr, "--- relay %d log:\n%s\n", i + 1, log.c_str());
      }
      std::fprintf(stderr, "--- haproxy log:\n%s\n", readFile(dir_ / "haproxy.log").c_str());
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs body on the test's io_context; fails the test when it throws or outlasts limit.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 60s) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      done = true;
      failure = e;
    });
    auto end = Clock::now() + limit;
    while (!done && Clock::now() < end) io_.run_one_for(100ms);
    if (!done) {
      ADD_FAILURE() << "did not finish within " << limit.count() << " s";
      return;
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }

  // Waits for cond, checking every 50 ms; false when limit passed first.
  asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::seconds limit = 30s) {
    auto end = Clock::now() + limit;
    while (!cond()) {
      if (Clock::now() > end) co_return false;
      co_await sleepFor(50ms);
    }
    co_return true;
  }

  void startAgents(int count) {
    for (int i = 0; i < count; ++i) {
      auto a = std::make_shared<FleetAgent>();
      a->id = *identity::Generate();
      a->port = port_;
      asio::co_spawn(io_, a->run(), asio::detached);
      agents_.push_back(a);
    }
  }

  bool allOnline() const {
    return std::all_of(agents_.begin(), agents_.end(), [](const auto& a) { return a->online; });
  }

  asio::awaitable<std::map<std::string, double>> metrics(int relay) {
    auto [status, body] = co_await httpGet(metricsPorts_[relay], "/metrics");
    if (status != 200) throw std::runtime_error("metrics of relay " + std::to_string(relay + 1) + ": " + body);
    co_return samples(body);
  }

  // Which relay (0, 1, 2) an agent's control connection is on now, from the relays' logs of
  // agents coming online and going offline; a relay that is gone is left out.
  std::map<std::string, int> placement(int gone = -1) {
    std::map<std::string, int> out;
    for (int i = 0; i < 3; ++i) {
      if (i == gone) continue;
      std::string log = readFile(dir_ / ("relay" + std::to_string(i + 1) + ".log"));
      std::map<std::string, int> balance;
      std::regex line("agent ([a-z2-7]{26}) (online|offline)");
      for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        balance[(*it)[1].str()] += (*it)[2].str() == "online" ? 1 : -1;
      }
      for (const auto& [id, n] : balance) {
        if (n > 0) out[id] = i;
      }
    }
    return out;
  }

  // A session to agent a through the balancer, numbered n.
  asio::awaitable<std::unique_ptr<FleetSession>> open(const FleetAgent& a, std::uint32_t n) {
    auto [ws, status] = co_await dial(port_, "/v1/connect/" + a.ID(), "Bearer " + kToken);
    if (!ws) throw std::runtime_error("session " + std::to_string(n) + " refused: " + std::to_string(status));
    beast::flat_buffer b;
    auto [ec, got] = co_await ws->async_read(b, use);
    if (ec || beast::buffers_to_string(b.data()) != R"({"type":"ready"})") {
      throw std::runtime_error("session " + std::to_string(n) + ": no ready");
    }
    auto s = std::make_unique<FleetSession>();
    s->n = n;
    s->ws = std::move(ws);
    co_return s;
  }

  asio::io_context io_;
  std::string haproxy_;
  fs::path dir_;
  std::vector<std::unique_ptr<Child>> relays_;
  std::vector<int> relayPorts_, metricsPorts_;
  std::unique_ptr<Child> balancer_;
  int port_ = 0;
  std::vector<std::shared_ptr<FleetAgent>> agents_;
};

// 30 agents spread over all three relays; 100 sessions through the balancer carry their own
// patterns and the relays count them; one relay killed ends its sessions with an error at both
// ends and nothing else; its agents come back through the others and take new sessions.
TEST_F(FleetTest, SpreadsAgentsAndSurvivesAKilledRelay) {
  startAgents(30);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return allOnline(); })) << "agents did not come online";
    auto where = placement();
    EXPECT_EQ(where.size(), 30u);
    std::array<int, 3> perRelay{};
    for (const auto& [id, r] : where) ++perRelay[r];
    for (int r = 0; r < 3; ++r) EXPECT_GT(perRelay[r], 0) << "no agent on relay " << r + 1;

    // 100 sessions, spread over the agents, each with a first round.
    std::vector<std::unique_ptr<FleetSession>> sessions;
    std::vector<int> relayOf;
    for (std::uint32_t n = 0; n < 100; ++n) {
      const auto& a = *agents_[n % agents_.size()];
      sessions.push_back(co_await open(a, n));
      relayOf.push_back(where.at(a.ID()));
      EXPECT_TRUE(co_await sessions.back()->round(1000 + n * 37));
    }
    // One unknown token, refused by the relay its agent hashes to.
    auto [none, status] = co_await dial(port_, "/v1/connect/" + agents_[0]->ID(), "Bearer not-a-token");
    EXPECT_EQ(status, 401);

    // The relays' figures, summed, are what happened.
    std::map<std::string, double> sum;
    std::array<double, 3> joinedOn{};
    for (int r = 0; r < 3; ++r) {
      auto m = co_await metrics(r);
      EXPECT_EQ(m["tolvane_relay_agents_online"], perRelay[r]) << "relay " << r + 1;
      joinedOn[r] = m["tolvane_relay_sessions_joined"];
      for (const auto& [k, v] : m) sum[k] += v;
    }
    std::uint64_t sent = 0;
    for (const auto& s : sessions) sent += s->sent;
    for (int r = 0; r < 3; ++r) EXPECT_EQ(joinedOn[r], std::count(relayOf.begin(), relayOf.end(), r));
    EXPECT_EQ(sum["tolvane_relay_agents_online"], 30);
    EXPECT_EQ(sum["tolvane_relay_sessions_joined"], 100);
    EXPECT_EQ(sum["tolvane_relay_pending_requests"], 0);
    EXPECT_EQ(sum["tolvane_relay_session_setup_seconds_count"], 100);
    EXPECT_EQ(sum["tolvane_relay_forwarded_bytes_total{direction=\"client_to_agent\"}"], double(sent));
    EXPECT_EQ(sum["tolvane_relay_forwarded_bytes_total{direction=\"agent_to_client\"}"], double(sent));
    EXPECT_EQ(sum["tolvane_relay_refusals_total{reason=\"client_unauthorized\"}"], 1);

    // Kill the relay with the most sessions.
    int dead = int(std::max_element(joinedOn.begin(), joinedOn.end()) - joinedOn.begin());
    std::map<std::string, int> connectsBefore;
    for (const auto& a : agents_) connectsBefore[a->ID()] = a->connects;
    relays_[dead]->signal(SIGKILL);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      bool ok = co_await sessions[i]->round(500);
      EXPECT_EQ(ok, relayOf[i] != dead) << "session " << i << " on relay " << relayOf[i] + 1;
    }
    // At the agents: the sessions of the dead relay ended, and not cleanly; the others are open.
    EXPECT_TRUE(co_await eventually([&] {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& a = *agents_[i % agents_.size()];
        auto it = a.sessions.find(std::uint32_t(i));
        if (relayOf[i] == dead && (it == a.sessions.end() || !it->second.ended)) return false;
      }
      return true;
    }));
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const auto& end = agents_[i % agents_.size()]->sessions[std::uint32_t(i)];
      EXPECT_FALSE(end.crossed) << "session " << i;
      EXPECT_EQ(end.ended, relayOf[i] == dead) << "session " << i;
      EXPECT_FALSE(end.clean) << "session " << i;
    }
    // Its agents come back through the other relays; the others never reconnected.
    EXPECT_TRUE(co_await eventually([&] { return allOnline(); }, 20s)) << "agents did not come back";
    auto after = placement(dead);
    for (const auto& a : agents_) {
      EXPECT_TRUE(after.contains(a->ID())) << a->ID();
      if (where[a->ID()] == dead) {
        EXPECT_NE(after[a->ID()], dead);
        EXPECT_GT(a->connects, connectsBefore[a->ID()]);
      } else {
        EXPECT_EQ(a->connects, connectsBefore[a->ID()]) << a->ID() << " moved";
        EXPECT_EQ(after[a->ID()], where[a->ID()]);
      }
    }
    // New sessions to every agent work, those of the dead relay included.
    for (std::uint32_t i = 0; i < agents_.size(); ++i) {
      auto s = co_await open(*agents_[i], 1000 + i);
      EXPECT_TRUE(co_await s->round(2000));
    }
    // The sessions on the other relays still carry bytes.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (relayOf[i] != dead) {
        EXPECT_TRUE(co_await sessions[i]->round(300)) << "session " << i;
      }
    }
  }, 90s);
}

// SIGTERM with a drain delay: the relay's health check fails while its connections carry on, the
// balancer stops sending it anyone, then its connections close with 1001 and its agents move.
TEST_F(FleetTest, DrainedRelayHandsItsAgentsOver) {
  startAgents(12);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return allOnline(); })) << "agents did not come online";
    auto where = placement();
    std::array<int, 3> perRelay{};
    for (const auto& [id, r] : where) ++perRelay[r];
    int drained = int(std::max_element(perRelay.begin(), perRelay.end()) - perRelay.begin());
    std::shared_ptr<FleetAgent> moving;
    for (const auto& a : agents_) {
      if (where[a->ID()] == drained) moving = a;
    }
    auto s = co_await open(*moving, 1);
    EXPECT_TRUE(co_await s->round(4000));

    relays_[drained]->signal(SIGTERM);
    EXPECT_TRUE(co_await eventually(
        [&] { return relays_[drained]->log().find("draining: health checks fail") != std::string::npos; }, 10s));
    auto health = co_await httpGet(metricsPorts_[drained], "/healthz");  // the relay port wants a PROXY header
    EXPECT_EQ(health.first, 503);
    // While it drains, its session still carries bytes and its agents have not been closed.
    EXPECT_TRUE(co_await s->round(4000));
    EXPECT_TRUE(moving->online);
    EXPECT_TRUE(moving->controlCloses.empty());

    // Then 1001 on its agents' connections, and they come back through the other relays.
    EXPECT_TRUE(co_await eventually([&] { return !moving->controlCloses.empty(); }, 20s));
    EXPECT_EQ(moving->controlCloses.front(), 1001);
    EXPECT_TRUE(co_await eventually([&] { return allOnline() && relays_[drained]->poll() >= 0; }, 20s));
    EXPECT_EQ(relays_[drained]->poll(), 0);
    auto after = placement(drained);
    for (const auto& a : agents_) {
      EXPECT_TRUE(after.contains(a->ID()));
      EXPECT_NE(after[a->ID()], drained);
      EXPECT_EQ(a->connects, where[a->ID()] == drained ? 2 : 1) << a->ID();
    }
    auto again = co_await open(*moving, 2);
    EXPECT_TRUE(co_await again->round(4000));
  });
}

}  // namespace
