// Load on real tolvane-relay processes, driven from this process over loopback:
//   1. -agents idle agent control connections to one relay: the relay's resident memory per
//      connection (VmRSS of the relay process before and after, over the count);
//   2. session set-ups per second through that relay (-setups of them, -concurrency at a time):
//      client request, announcement, the agent's session connection, the client's ready;
//   3. -sessions sessions open at once through that relay, each moving -kib KiB of its own
//      pattern to its agent and back: sessions lost and sessions whose bytes came back wrong;
//   4. with -fleet, set-ups per second through HAProxy (the configuration in deploy/) in front
//      of three relays;
//   5. with -restart, -agents agents that reconnect the way tolvane-agent does (its back-off
//      steps of 1, 2, 4, 8, 16 and 30 s, each wait spread by -spread of it either way) to a
//      relay that is killed and started again on the same port with the production handshake
//      cap (-max-handshakes 1000): the time until all are back, and the relay's refusals at
//      its handshake cap. -spread 0 is an agent without the spread.
// With -wss, steps 1 to 3 run again with the relay serving TLS (an ECDSA P-256 certificate made
// for the run) and every connection to it made the way our agents and clients make theirs.
// The agents and clients run on one thread here, so the set-up rate is a lower bound of what
// the relay does. The open-file limit is raised to its hard limit.
//
//   bench_relay_load [-agents 10000] [-setups 5000] [-concurrency 64] [-sessions 1000] [-kib 256] [-fleet] [-wss]
//   bench_relay_load -restart [-agents 10000] [-spread 0.3]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <openssl/pem.h>

#include "base/flags.h"
#include "identity/identity.h"
#include "tunnel/websocket.h"
#include "tunnel/agent.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace tolvane;
using namespace std::chrono_literals;
// The WebSocket to the relay: over plain TCP, or over TLS (-wss).
template <bool TLS>
using WSOf = std::conditional_t<TLS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                websocket::stream<beast::tcp_stream>>;
using Clock = std::chrono::steady_clock;

namespace {

// An awaited operation hands back its error code as the first tuple element instead of throwing,
// so each call below has to look at it to notice a failure.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
const std::string kToken = "bench-load-token";

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process tied to this object's lifetime, with its output kept in a log file that await
// searches. The destructor ends the process, so the scope of a Child decides how long its relay or
// balancer runs. It can be neither copied nor moved, which leaves one owner for each pid.
struct Child {
  pid_t pid = -1;
  fs::path log;
  Child(const std::string& bin, std::vector<std::string> args, fs::path logFile) : log(std::move(logFile)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output goes to the log and standard error is then duplicated onto it. The order
    // matters: descriptor 1 has to be the log before 2 is made to follow it.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    args.insert(args.begin(), bin);
    // argv holds pointers into the strings of args, so args must not change from here until the
    // spawn has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    // A failed start ends the whole program, so the destructor never runs with pid still -1, which
    // kill would take to mean every process it may signal.
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp) != 0) {
      std::fprintf(stderr, "cannot start %s\n", bin.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill(pid, SIGKILL);
    // Reaps the killed process, so no zombie stays behind and its sockets are closed before the
    // next step begins.
    waitpid(pid, nullptr, 0);
  }
  // The first group of pattern in the log, waiting for it up to 20 s.
  std::string await(const std::string& pattern) const {
    std::smatch m;
    std::regex re(pattern);
    // The whole log is read again on each pass, every 20 ms, because the child writes it at its
    // own pace. The pattern needs a first group, since that group is what gets returned.
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      std::string text = readFile(log);
      if (std::regex_search(text, m, re)) return m[1].str();
    }
    std::fprintf(stderr, "%s: no %s in its log:\n%s\n", log.c_str(), pattern.c_str(), readFile(log).c_str());
    std::exit(1);
  }
  std::int64_t rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // The six characters of the label are cut off; stoll skips the blanks and stops at the unit,
      // so "VmRSS:   5120 kB" gives 5120. Without such a line the result is -1.
      if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    }
    return -1;
  }
};

Child startRelay(const std::string& bin, const fs::path& dir, const std::string& name,
                 std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-listen", "127.0.0.1:0", "-token", kToken, "-max-conns", "100000",
                                   "-max-handshakes", "10000", "-max-handshakes-per-ip", "10000",
                                   "-max-agents-per-ip", "100000", "-max-clients-per-ip", "100000",
                                   "-max-sessions-per-ip", "100000", "-max-recent-auths-per-ip", "100000"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Child(bin, args, dir / (name + ".log"));
}

// An ECDSA P-256 certificate and key for the wss relay, written as PEM files into dir.
void writeRelayCertificate(const fs::path& dir) {
  auto id = *identity::Generate();
  auto cert = *id->getCertificate();
  FILE* c = std::fopen((dir / "relay.crt").c_str(), "w");
  PEM_write_X509(c, cert->x509.get());
  std::fclose(c);
  FILE* k = std::fopen((dir / "relay.key").c_str(), "w");
  PEM_write_PrivateKey(k, cert->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
}

// The system picks an unused port, and the acceptor closes on return so that HAProxy can bind it.
int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

template <bool TLS>
asio::awaitable<std::unique_ptr<WSOf<TLS>>> dial(int port, std::string target, std::string authorization,
                                                const asio::ip::address* from = nullptr) {
  using WS = WSOf<TLS>;
  std::unique_ptr<WS> ws;
  if constexpr (TLS) {
    // Our relay link's TLS settings (the pinned key exchange); the certificate is not checked.
    ws = std::make_unique<WS>(co_await asio::this_coro::executor, *tunnel::systemTLS());
  } else {
    ws = std::make_unique<WS>(co_await asio::this_coro::executor);
  }
  beast::get_lowest_layer(*ws).expires_after(30s);
  if (from) {
    // A source address of its own: a connect on loopback searches the ephemeral ports of its
    // source address, which takes long with thousands of them in use.
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(*ws).socket();
    sock.open(asio::ip::tcp::v4(), ec);
    if (!ec) sock.bind(asio::ip::tcp::endpoint(*from, 0), ec);
    if (ec) co_return nullptr;
  }
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
  if (cec) co_return nullptr;
  if constexpr (TLS) {
    auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, use);
    if (hec) co_return nullptr;
  }
  ws->set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& req) { req.set(http::field::authorization, authorization); }));
  auto [ec] = co_await ws->async_handshake("relay.bench", target, use);
  if (ec) co_return nullptr;
  beast::get_lowest_layer(*ws).expires_never();
  ws->binary(true);
  co_return ws;
}

// Bytes offset to offset+size of session n's stream. Each byte depends only on n and its absolute
// position, so chunks made separately join into one continuous pattern. At position 0, session 0
// gives 17 >> 13 = 0 and session 1 gives (40503 + 17) >> 13 = 4.
std::string pattern(std::uint32_t n, std::uint32_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = char(((offset + i) * 2654435761u ^ (n * 40503u + 17)) >> 13);
  return out;
}

// An agent: its control connection, and an echo for every announced session.
template <bool TLS>
struct Agent : std::enable_shared_from_this<Agent<TLS>> {
  identity::IdentityPtr id;
  int port = 0;
  // True while the control connection is up. bringOnline polls it together with failed, which is
  // set only once all attempts are used up.
  bool online = false;
  bool failed = false;

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    std::string path = "/v1/agent/" + id->ID();
    for (int attempt = 0; attempt < 20 && !online; ++attempt) {
      auto ws = co_await dial<TLS>(port, path, *id->RelayAuth(path, std::chrono::system_clock::now()));
      if (!ws) {
        asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
        co_await t.async_wait(use);
        continue;
      }
      online = true;
      beast::flat_buffer b;
      while (true) {
        auto [ec, n] = co_await ws->async_read(b, use);
        if (ec) break;
        auto v = boost::json::parse(beast::buffers_to_string(b.data()));
        b.consume(b.size());
        std::string sid(v.as_object().at("session").as_string());
        asio::co_spawn(co_await asio::this_coro::executor, echo(sid), asio::detached);
      }
      online = false;
      co_return;
    }
    failed = true;
  }

  asio::awaitable<void> echo(std::string sid) {
    auto self = this->shared_from_this();
    std::string path = "/v1/agent/" + id->ID() + "/session/" + sid;
    auto ws = co_await dial<TLS>(port, path, *id->RelayAuth(path, std::chrono::system_clock::now()));
    if (!ws) co_return;
    beast::flat_buffer b;
    while (true) {
      auto [ec, n] = co_await ws->async_read(b, use);
      if (ec) co_return;
      ws->binary(!ws->got_text());
      auto [wec, wn] = co_await ws->async_write(b.data(), use);
      b.consume(b.size());
      if (wec) co_return;
    }
  }
};

// A client session: ready, then bytes of its own pattern out and back. Returns how it went.
enum class Outcome { Ok, Lost, Crossed };

template <bool TLS>
asio::awaitable<std::pair<Outcome, std::unique_ptr<WSOf<TLS>>>> openSession(int port, const std::string& agentID) {
  auto ws = co_await dial<TLS>(port, "/v1/connect/" + agentID, "Bearer " + kToken);
  if (!ws) co_return std::pair{Outcome::Lost, nullptr};
  beast::flat_buffer b;
  auto [ec, n] = co_await ws->async_read(b, use);
  if (ec || beast::buffers_to_string(b.data()) != R"({"type":"ready"})") co_return std::pair{Outcome::Lost, nullptr};
  co_return std::pair{Outcome::Ok, std::move(ws)};
}

template <class WS>
asio::awaitable<Outcome> moveBytes(WS& ws, std::uint32_t n, std::size_t total) {
  constexpr std::size_t kChunk = 16 << 10;
  beast::flat_buffer b;
  for (std::size_t off = 0; off < total; off += kChunk) {
    auto m = pattern(n, std::uint32_t(off), std::min(kChunk, total - off));
    auto [wec, wn] = co_await ws.async_write(asio::buffer(m), use);
    if (wec) co_return Outcome::Lost;
    auto [ec, got] = co_await ws.async_read(b, use);
    if (ec) co_return Outcome::Lost;
    if (beast::buffers_to_string(b.data()) != m) co_return Outcome::Crossed;
    b.consume(b.size());
  }
  co_return Outcome::Ok;
}

// Runs one handler at a time so done is tested after each; the 100 ms slices let the deadline be
// noticed when nothing happens. Reaching the limit looks the same as success, so callers read
// their counters to tell.
void runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) io.run_one_for(100ms);
}

// Set-ups per second: count sessions opened and closed, concurrency at a time, to the agents
// round robin. Returns the rate and the failures.
template <bool TLS>
std::pair<double, int> setupRate(asio::io_context& io, int port, const std::vector<std::shared_ptr<Agent<TLS>>>& agents,
                                 int count, int concurrency) {
  int started = 0, finished = 0, failed = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (started < count) {
      int i = started++;
      auto [outcome, ws] = co_await openSession<TLS>(port, agents[std::size_t(i) % agents.size()]->id->ID());
      if (outcome != Outcome::Ok) {
        ++failed;
      } else {
        co_await ws->async_close(websocket::close_code::normal, use);
      }
      ++finished;
    }
  };
  auto t0 = Clock::now();
  for (int w = 0; w < concurrency; ++w) asio::co_spawn(io, worker(), asio::detached);
  runUntil(io, [&] { return finished == count; }, 600s);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {finished / secs, failed + (count - finished)};
}

template <bool TLS>
std::vector<std::shared_ptr<Agent<TLS>>> bringOnline(asio::io_context& io, int port, int count, double* secs) {
  std::vector<std::shared_ptr<Agent<TLS>>> agents;
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto a = std::make_shared<Agent<TLS>>();
    a->id = *identity::Generate();
    a->port = port;
    agents.push_back(a);
  }
  // At most 200 handshakes at a time, like agents coming back after a restart.
  std::size_t next = 0;
  int running = 200;
  auto starter = [&]() -> asio::awaitable<void> {
    while (next < agents.size()) {
      auto a = agents[next++];
      asio::co_spawn(co_await asio::this_coro::executor, a->run(), asio::detached);
      while (!a->online && !a->failed) {
        asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
        co_await t.async_wait(use);
      }
    }
    --running;
  };
  for (int w = 0; w < 200; ++w) asio::co_spawn(io, starter(), asio::detached);
  runUntil(io, [&] { return running == 0; }, 600s);
  *secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return agents;
}

// An agent that keeps its control connection the way tolvane-agent's Run does: after a lost
// connection or a failed dial it waits (1 s when the connection lasted over a minute, else the
// back-off, spread), then dials again; the back-off doubles up to 30 s.
struct ReturningAgent : std::enable_shared_from_this<ReturningAgent> {
  identity::IdentityPtr id;
  int port = 0;
  double spread = 0;
  bool online = false;
  int* onlineCount = nullptr;  // agents online, of all
  asio::ip::address from;
  int dials = 0;
  int failed = 0;  // dials refused or failed
  Clock::time_point lastOnline;

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    std::string path = "/v1/agent/" + id->ID();
    auto backoff = std::chrono::duration_cast<tunnel::Duration>(1s);
    while (true) {
      auto start = Clock::now();
      ++dials;
      // Closed before the wait, as the agent drops its connection (and so that a relay started
      // meanwhile does not inherit it).
      if (auto ws = co_await dial<false>(port, path, *id->RelayAuth(path, std::chrono::system_clock::now()), &from)) {
        online = true;
        ++*onlineCount;
        lastOnline = Clock::now();
        beast::flat_buffer b;
        while (true) {
          auto [ec, n] = co_await ws->async_read(b, use);
          if (ec) break;
          b.consume(b.size());
        }
        online = false;
        --*onlineCount;
      } else {
        ++failed;
      }
      auto wait = backoff;
      if (Clock::now() - start > 60s) wait = 1s;
      asio::steady_timer t(ex, tunnel::spreadWait(wait, spread));
      co_await t.async_wait(use);
      backoff = std::min(wait * 2, std::chrono::duration_cast<tunnel::Duration>(30s));
    }
  }
};

// The value of a counter line in the metrics text, or -1.
long long metric(const std::string& text, const std::string& name) {
  auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + name.size() + 2));
}

std::string getMetrics(int port) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.expires_after(10s);
  beast::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "";
  http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req, ec);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res, ec);
  return res.body();
}

// Like runUntil, checking done between slices of work rather than after every handler.
void runSlicesUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) io.run_for(10ms);
}

int restartPhase(asio::io_context& io, const std::string& relayBin, const fs::path& dir, int count, double spread) {
  int port = freePort(), metricsPort = freePort();
  auto relayArgs = [&](bool capped) {
    return std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(port), "-token", kToken,
                                    "-metrics-listen", "127.0.0.1:" + std::to_string(metricsPort), "-max-conns",
                                    "100000", "-max-handshakes", capped ? "1000" : "10000",
                                    // Every agent here comes from 127.0.0.1.
                                    "-max-handshakes-per-ip", "100000", "-max-agents-per-ip", "100000",
                                    "-max-recent-auths-per-ip", "100000"};
  };
  std::vector<std::shared_ptr<ReturningAgent>> agents;
  int onlineCount = 0;
  for (int i = 0; i < count; ++i) {
    auto a = std::make_shared<ReturningAgent>();
    a->onlineCount = &onlineCount;
    // 100 agents per source address, as from many hosts.
    a->from = asio::ip::make_address_v4(std::uint32_t(0x7f010001 + (i / 100) * 256 + i % 100));
    a->id = *identity::Generate();
    a->port = port;
    a->spread = spread;
    agents.push_back(a);
  }
  auto allOnline = [&] { return onlineCount == count; };
  {
    auto first = std::make_unique<Child>(relayBin, relayArgs(false), dir / "restart1.log");
    first->await("listening on ws://127\\.0\\.0\\.1:(\\d+)");
    // Online 200 at a time, then settled.
    std::size_t next = 0;
    int running = 200;
    auto starter = [&]() -> asio::awaitable<void> {
      while (next < agents.size()) {
        auto a = agents[next++];
        asio::co_spawn(co_await asio::this_coro::executor, a->run(), asio::detached);
        while (!a->online) {
          asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
          co_await t.async_wait(use);
        }
      }
      --running;
    };
    for (int w = 0; w < 200; ++w) asio::co_spawn(io, starter(), asio::detached);
    runSlicesUntil(io, [&] { return running == 0; }, 600s);
    if (!allOnline()) {
      std::printf("restart: not all %d agents came online\n", count);
      return 1;
    }
    for (auto& a : agents) a->dials = a->failed = 0;
    first.reset();  // killed: every agent loses its connection at once
  }
  auto t0 = Clock::now();
  runSlicesUntil(io, [&] { return onlineCount == 0; }, 30s);
  Child second(relayBin, relayArgs(true), dir / "restart2.log");
  second.await("listening on ws://127\\.0\\.0\\.1:(\\d+)");
  auto up = Clock::now();
  runSlicesUntil(io, allOnline, 120s);
  auto t1 = Clock::now();
  int back = int(std::count_if(agents.begin(), agents.end(), [](const auto& a) { return a->online; }));
  // When each came back, by back-off step: 1 s, 3 s, 7 s, 15 s, 31 s after the loss.
  std::array<int, 6> byStep{};
  int dials = 0, failed = 0;
  for (auto& a : agents) {
    dials += a->dials;
    failed += a->failed;
    if (!a->online) continue;
    double at = std::chrono::duration<double>(a->lastOnline - t0).count();
    std::size_t step = at < 2 ? 0 : at < 5 ? 1 : at < 11 ? 2 : at < 23 ? 3 : at < 45 ? 4 : 5;
    ++byStep[step];
  }
  std::string m = getMetrics(metricsPort);
  if (back < count) {
    std::printf("restart: relay log %s\n", (dir / "restart2.log").c_str());
    std::system(("grep -E 'refus|fail' " + (dir / "restart2.log").string() + " | tail -20").c_str());
  }
  long long capped = metric(m, "tolvane_relay_refusals_total{reason=\"handshake_limit\"}");
  std::printf("restart of a relay with %d agents, spread %.0f%%: %d back, the last %.2f s after the kill (relay up after "
              "%.0f ms); back at the 1/3/7/15/31/later s step: %d/%d/%d/%d/%d/%d; %d dials, %d refused or failed; the relay "
              "refused %lld at its handshake cap and holds %lld connections\n",
              count, spread * 100, back, std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double, std::milli>(up - t0).count(), byStep[0], byStep[1], byStep[2], byStep[3],
              byStep[4], byStep[5], dials, failed, capped, metric(m, "tolvane_relay_connections"));
  return back == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::FlagSet flags("bench_relay_load");
  auto* agentsN = flags.Int("agents", 10000, "idle agent control connections to one relay");
  auto* setups = flags.Int("setups", 5000, "session set-ups to time");
  auto* concurrency = flags.Int("concurrency", 64, "set-ups under way at once");
  auto* sessionsN = flags.Int("sessions", 1000, "sessions open at once, moving data");
  auto* kib = flags.Int("kib", 256, "KiB each session moves each way");
  auto* fleet = flags.Bool("fleet", false, "also time set-ups through HAProxy in front of three relays");
  auto* wss = flags.Bool("wss", false, "also measure a relay serving TLS");
  auto* restart = flags.Bool("restart", false,
                             "only: -agents agents reconnecting after their relay's restart, as tolvane-agent does");
  auto* spread = flags.String("spread", fmt::format("{}", tunnel::AgentTimings{}.backoffSpread),
                              "with -restart: `fraction` of each back-off wait its random spread may take either way");
  std::string self = fs::read_symlink("/proc/self/exe").parent_path().string();
  auto* relayBin = flags.String("relay-bin", self + "/tolvane-relay", "the tolvane-relay `program`");
  auto* haproxyCfg = flags.String("haproxy-config", std::string(TOLVANE_SOURCE_DIR) + "/deploy/haproxy.cfg",
                                  "the HAProxy configuration `template`");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)flags.parse(args);

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Each agent and each session takes two descriptors here (ours) and in the relay.
  std::int64_t need = *agentsN + 2 * std::int64_t(*sessionsN) + 2 * *concurrency + 256;
  if (rl.rlim_cur != RLIM_INFINITY && std::int64_t(rl.rlim_cur) < need) {
    std::printf("open-file limit %llu is below the %lld this run needs\n", (unsigned long long)rl.rlim_cur,
                (long long)need);
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/tolvane-load-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  fs::path dir = tmpl;
  asio::io_context io(1);
  if (*restart) {
    int rc = restartPhase(io, *relayBin, dir, int(*agentsN), std::stod(*spread));
    fs::remove_all(dir);
    return rc;
  }
  // One relay under load: over ws, or over wss.
  auto oneRelay = [&]<bool TLS>() {
    const char* label = TLS ? "wss: " : "";
    std::vector<std::string> tls;
    if (TLS) {
      writeRelayCertificate(dir);
      tls = {"-cert", (dir / "relay.crt").string(), "-key", (dir / "relay.key").string()};
    }
    Child relay = startRelay(*relayBin, dir, TLS ? "relay-wss" : "relay", tls);
    int port = std::stoi(relay.await(TLS ? "listening on wss://127\\.0\\.0\\.1:(\\d+)" : "listening on ws://127\\.0\\.0\\.1:(\\d+)"));
    std::this_thread::sleep_for(200ms);
    auto before = relay.rssKiB();
    double secs = 0;
    auto agents = bringOnline<TLS>(io, port, int(*agentsN), &secs);
    int online = int(std::count_if(agents.begin(), agents.end(), [](const auto& a) { return a->online; }));
    std::this_thread::sleep_for(500ms);
    io.poll();
    auto after = relay.rssKiB();
    std::printf("%sidle agents: %d of %lld online in %.1f s (%.0f/s); relay RSS %lld KiB -> %lld KiB: %.1f KiB per connection\n",
                label, online, (long long)*agentsN, secs, online / secs, (long long)before, (long long)after,
                online ? double(after - before) / online : 0.0);

    std::vector<std::shared_ptr<Agent<TLS>>> some(agents.begin(), agents.begin() + std::min<std::size_t>(agents.size(), 1000));
    auto [rate, failed] = setupRate<TLS>(io, port, some, int(*setups), int(*concurrency));
    std::printf("%sset-ups through one relay (with the idle agents held): %.0f/s, %d failed (%lld set-ups, %lld at a time)\n",
                label, rate, failed, (long long)*setups, (long long)*concurrency);

    // Many sessions at once, each moving its own pattern.
    std::vector<std::unique_ptr<WSOf<TLS>>> open;
    int lost = 0, crossed = 0, opened = 0, done = 0;
    auto opener = [&](int i) -> asio::awaitable<void> {
      auto [o, ws] = co_await openSession<TLS>(port, some[std::size_t(i) % some.size()]->id->ID());
      if (o != Outcome::Ok) {
        ++lost;
      } else {
        open[std::size_t(i)] = std::move(ws);
      }
      ++opened;
    };
    open.resize(std::size_t(*sessionsN));
    for (int i = 0; i < *sessionsN; ++i) asio::co_spawn(io, opener(i), asio::detached);
    runUntil(io, [&] { return opened == *sessionsN; }, 300s);
    auto t0 = Clock::now();
    auto mover = [&](int i) -> asio::awaitable<void> {
      auto o = co_await moveBytes(*open[std::size_t(i)], std::uint32_t(i), std::size_t(*kib) << 10);
      if (o == Outcome::Lost) ++lost;
      if (o == Outcome::Crossed) ++crossed;
      ++done;
    };
    for (int i = 0; i < *sessionsN; ++i) {
      if (open[std::size_t(i)]) asio::co_spawn(io, mover(i), asio::detached);
    }
    int moving = int(std::count_if(open.begin(), open.end(), [](const auto& w) { return bool(w); }));
    runUntil(io, [&] { return done == moving; }, 600s);
    double moveSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%s%lld sessions at once, %lld KiB each way each: %d lost, %d crossed, %.1f s (%.0f MiB/s each way)\n",
                label, (long long)*sessionsN, (long long)*kib, lost, crossed, moveSecs,
                double(moving) * double(*kib) / 1024 / moveSecs);
    for (auto& a : agents) a->online = false;
  };
  oneRelay.template operator()<false>();
  io.restart();
  if (*wss) {
    // The first relay is gone: its agents' connections end once they read that, and give
    // their descriptors back before the second relay's come.
    runUntil(io, [] { return false; }, 3s);
    io.restart();
    oneRelay.template operator()<true>();
  }
  io.restart();

  if (*fleet) {
    std::string haproxy;
    for (const char* p : {"/usr/sbin/haproxy", "/usr/bin/haproxy"}) {
      if (access(p, X_OK) == 0) haproxy = p;
    }
    if (haproxy.empty()) {
      std::printf("fleet: haproxy is not installed\n");
    } else {
      std::vector<std::unique_ptr<Child>> relays;
      std::string cfg = readFile(*haproxyCfg);
      if (cfg.empty()) {
        std::printf("fleet: %s is empty or missing\n", haproxyCfg->c_str());
        return 1;
      }
      for (int i = 0; i < 3; ++i) {
        relays.push_back(std::make_unique<Child>(
            *relayBin,
            std::vector<std::string>{"-listen", "127.0.0.1:0", "-token", kToken, "-proxy-from", "127.0.0.1",
                                     "-max-agents-per-ip", "100000", "-max-handshakes-per-ip", "10000",
                                     "-max-clients-per-ip", "100000", "-max-sessions-per-ip", "100000",
                                     "-max-recent-auths-per-ip", "100000"},
            dir / ("fleet" + std::to_string(i) + ".log")));
        std::string p = relays.back()->await("listening on ws://127\\.0\\.0\\.1:(\\d+)");
        cfg = std::regex_replace(cfg, std::regex("RELAY" + std::to_string(i + 1) + "_ADDR"), "127.0.0.1:" + p);
      }
      int port = freePort();
      cfg = std::regex_replace(cfg, std::regex("\\n\\s*log /dev/log[^\\n]*"), "");
      cfg = std::regex_replace(cfg, std::regex("maxconn 100000"), "maxconn 8000");
      cfg = std::regex_replace(cfg, std::regex("bind :443 ssl crt RELAY_CERT alpn http/1.1"),
                               "bind 127.0.0.1:" + std::to_string(port));
      std::ofstream(dir / "haproxy.cfg") << cfg;
      Child balancer(haproxy, {"-db", "-f", (dir / "haproxy.cfg").string()}, dir / "haproxy.log");
      std::this_thread::sleep_for(500ms);
      double secs = 0;
      auto agents = bringOnline<false>(io, port, 300, &secs);
      int online = int(std::count_if(agents.begin(), agents.end(), [](const auto& a) { return a->online; }));
      if (online < int(agents.size())) {
        std::printf("fleet: only %d of %zu agents came online through HAProxy (see %s)\n", online, agents.size(),
                    (dir / "haproxy.log").c_str());
        return 1;
      }
      auto [rate, failed] = setupRate(io, port, agents, int(*setups), int(*concurrency));
      std::printf("set-ups through HAProxy and three relays (%d agents online): %.0f/s, %d failed\n", online, rate, failed);
    }
  }
  fs::remove_all(dir);
  return 0;
}
