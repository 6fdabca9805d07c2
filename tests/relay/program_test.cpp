// The tolvane-relay program: its flags, its token sources and its shutdown on a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "relay_harness.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A tolvane-relay process with its standard error collected.
class Program {
 public:
  // Started with this open-file limit (soft and hard) when files is set.
  Program(std::vector<std::string> args, std::vector<std::string> env, std::optional<rlimit> files) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), TOLVANE_RELAY_BIN);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (setrlimit(RLIMIT_NOFILE, &*files) != 0) _exit(126);
      execve(TOLVANE_RELAY_BIN, argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    err_ = fds[0];
  }

  Program(std::vector<std::string> args, std::vector<std::string> env) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    args.insert(args.begin(), TOLVANE_RELAY_BIN);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, TOLVANE_RELAY_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    err_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  // Reads standard error until pattern matches or limit passes; the first group of the match.
  // Only what came after the first from bytes of the output is searched.
  std::string await(const std::regex& pattern, int limitMs = 5000, std::size_t from = 0) {
    std::smatch m;
    for (int waited = 0; waited < limitMs; waited += 50) {
      if (from <= output_.size() && std::regex_search(output_.cbegin() + std::ptrdiff_t(from), output_.cend(), m, pattern)) {
        return m.size() > 1 ? m[1].str() : m[0].str();
      }
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = read(err_, buf, sizeof buf);
        if (n > 0) output_.append(buf, std::size_t(n));
      }
    }
    return {};
  }

  // Waits for the exit status (-1 when it does not end within the limit).
  int wait(int limitMs = 10000) {
    for (int waited = 0; waited < limitMs; waited += 20) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20000);
    }
    return -1;
  }

  // Reads what is left once the process has ended.
  void drain() {
    pollfd p{err_, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 1000) > 0) {
      ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, std::size_t(n));
    }
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string output_;
};

// The HTTP status of an upgrade to path with authorization, by a plain blocking client.
int upgradeStatus(int port, const std::string& path, const std::string& authorization) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(beast::http::field::authorization, authorization); }));
  websocket::response_type res;
  boost::system::error_code ec;
  ws.handshake(res, "127.0.0.1", path, ec);
  return static_cast<int>(res.result_int());
}

const std::string kAgentID = "xj4bnp4pahh6uqkbidpf3lrcem";

TEST(ProgramTest, RefusesToStartWithoutAToken) {
  Program p({"-listen", "127.0.0.1:0"}, {});
  EXPECT_EQ(p.wait(), 2);
  EXPECT_NE(p.output().find("no relay access token"), std::string::npos) << p.output();

  char tmpl[] = "/tmp/relay-tokens-XXXXXX";
  int fd = mkstemp(tmpl);
  const char onlyComments[] = "# nothing here yet\n\n";
  EXPECT_EQ(write(fd, onlyComments, sizeof onlyComments - 1), ssize_t(sizeof onlyComments - 1));
  close(fd);
  Program q({"-listen", "127.0.0.1:0", "-tokens", tmpl}, {});
  EXPECT_EQ(q.wait(), 2);
  EXPECT_NE(q.output().find("no relay access token"), std::string::npos) << q.output();
  unlink(tmpl);

  Program r({"-token", "x", "-cert", "/nonexistent.pem"}, {});
  EXPECT_EQ(r.wait(), 2);
  EXPECT_NE(r.output().find("-cert and -key go together"), std::string::npos) << r.output();
}

TEST(ProgramTest, AcceptsTokensFromEveryPlaceAndStopsOnSignal) {
  char tmpl[] = "/tmp/relay-tokens-XXXXXX";
  int fd = mkstemp(tmpl);
  const char text[] = "# relay tokens\nfrom-file-token\n#commented-token\n";
  EXPECT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(fd);
  Program p({"-listen", "127.0.0.1:0", "-tokens", tmpl}, {"TOLVANE_RELAY_TOKEN=from-env-token"});
  std::string port = p.await(std::regex("listening on ws://127\\.0\\.0\\.1:(\\d+)"));
  ASSERT_FALSE(port.empty()) << p.output();
  int n = std::stoi(port);
  // An accepted token reaches the agent lookup (404); others stop at 401.
  EXPECT_EQ(upgradeStatus(n, "/v1/connect/" + kAgentID, "Bearer from-file-token"), 404);
  EXPECT_EQ(upgradeStatus(n, "/v1/connect/" + kAgentID, "Bearer from-env-token"), 404);
  EXPECT_EQ(upgradeStatus(n, "/v1/connect/" + kAgentID, "Bearer #commented-token"), 401);
  EXPECT_EQ(upgradeStatus(n, "/v1/connect/" + kAgentID, "Bearer commented-token"), 401);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.output().find("stopped"), std::string::npos) << p.output();
  for (const char* secret : {"from-file-token", "from-env-token"}) {
    EXPECT_EQ(p.output().find(secret), std::string::npos) << p.output();
  }
  unlink(tmpl);
}

// The "Max open files" soft and hard limits of a process.
std::string openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("^Max open files +(\\d+) +(\\d+)"))) return m[1].str() + " " + m[2].str();
  }
  return "";
}

// The sanitizers check some memory accesses by writing the memory to a pipe; with every
// descriptor taken they report those accesses as faults and stop the relay.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(ProgramTest, KeepsRefusingWhenOutOfDescriptors) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own; the normal build runs this";
  // Soft limit 24, hard 48: the relay raises the soft limit to 48, and with the caps set high
  // it runs out of descriptors before any cap refuses.
  Program p({"-listen", "127.0.0.1:0", "-token", "t", "-max-handshakes", "1000", "-max-handshakes-per-ip", "1000"}, {},
            rlimit{24, 48});
  std::string port = p.await(std::regex("listening on ws://127\\.0\\.0\\.1:(\\d+)"));
  ASSERT_FALSE(port.empty()) << p.output();
  EXPECT_EQ(openFileLimits(p.pid()), "48 48");
  EXPECT_NE(p.output().find("open-file limit 48 is low for -max-conns 10000"), std::string::npos) << p.output();

  auto target = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(port));
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 60; ++i) {
    held.emplace_back(io);
    held.back().connect(target);
  }
  // A connection beyond the descriptors is told why and closed at once, not left waiting in
  // the queue.
  for (int i = 0; i < 3; ++i) {
    asio::ip::tcp::socket probe(io);
    probe.connect(target);
    pollfd pf{probe.native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 3000), 1) << "connection " << i << " left waiting";
    std::string answer;
    boost::system::error_code ec;
    asio::read(probe, asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nrelay busy: out of file descriptors")) << answer;
  }
  // Once the holders leave, an agent gets in.
  held.clear();
  relaytest::Key k = relaytest::Key::generate();
  int status = 0;
  for (int i = 0; i < 50 && status != 101; ++i) {
    if (i > 0) usleep(50000);
    status = upgradeStatus(std::stoi(port), k.controlPath(), k.auth(k.controlPath(), relaytest::now()));
  }
  EXPECT_EQ(status, 101);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.output().find("out of file descriptors"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("accept failed"), std::string::npos) << p.output();
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// SIGHUP reads the token file again: new tokens count at once, agents already online stay, and a
// file that fails to load leaves the tokens in use.
TEST(ProgramTest, ReloadsTokensOnHangup) {
  char dir[] = "/tmp/relay-reload-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/tokens";
  writeFile(file, "first-token\n");
  Program p({"-listen", "127.0.0.1:0", "-tokens", file}, {});
  std::string port = p.await(std::regex("listening on ws://127\\.0\\.0\\.1:(\\d+)"));
  ASSERT_FALSE(port.empty()) << p.output();
  int n = std::stoi(port);

  // An agent online across the reloads.
  relaytest::Key k = relaytest::Key::generate();
  asio::io_context io;
  websocket::stream<beast::tcp_stream> agent(io);
  beast::get_lowest_layer(agent).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), n));
  agent.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::authorization, k.auth(k.controlPath(), relaytest::now()));
  }));
  agent.handshake("127.0.0.1", k.controlPath());
  std::string connect = "/v1/connect/" + k.id;
  EXPECT_EQ(upgradeStatus(n, connect, "Bearer first-token"), 101);

  writeFile(file, "# rotated\nsecond-token\nthird-token\n");
  p.signal(SIGHUP);
  EXPECT_FALSE(p.await(std::regex("hangup: accepting 2 relay access tokens")).empty()) << p.output();
  EXPECT_EQ(upgradeStatus(n, connect, "Bearer first-token"), 401);
  EXPECT_EQ(upgradeStatus(n, connect, "Bearer third-token"), 101);

  struct Broken {
    std::string name;
    std::function<void()> make;
    std::string why;  // in the log line
  };
  std::vector<Broken> broken = {
      {"missing", [&] { std::filesystem::remove(file); }, file + ": No such file"},
      {"a folder", [&] { std::filesystem::create_directory(file); }, "no relay access token"},
      {"no tokens", [&] { std::filesystem::remove(file); writeFile(file, "# none yet\n"); }, "no relay access token"},
  };
  for (const auto& b : broken) {
    b.make();
    std::size_t mark = p.output().size();
    p.signal(SIGHUP);
    std::string why = p.await(std::regex("hangup: keeping the 2 relay access tokens in use: ([^\n]*)"), 5000, mark);
    EXPECT_NE(why.find(b.why), std::string::npos) << b.name << "\n" << p.output();
    EXPECT_EQ(upgradeStatus(n, connect, "Bearer second-token"), 101) << b.name;
  }

  // The agent heard of every accepted request on the connection it had from the start.
  for (int i = 0; i < 5; ++i) {
    beast::flat_buffer b;
    agent.read(b);
    EXPECT_NE(beast::buffers_to_string(b.data()).find("\"type\":\"open\""), std::string::npos);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  for (const char* secret : {"first-token", "second-token", "third-token"}) {
    EXPECT_EQ(p.output().find(secret), std::string::npos) << p.output();
  }
  std::filesystem::remove_all(dir);
}

// With -drain-delay, SIGTERM first fails the health check while connections carry on, then
// closes them with 1001 and ends.
TEST(ProgramTest, DrainsOnTerminate) {
  Program p({"-listen", "127.0.0.1:0", "-token", "t", "-drain-delay", "3s", "-metrics-listen", "127.0.0.1:0"}, {});
  std::string port = p.await(std::regex("listening on ws://127\\.0\\.0\\.1:(\\d+)"));
  std::string metrics = p.await(std::regex("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics"));
  ASSERT_FALSE(port.empty() || metrics.empty()) << p.output();
  int n = std::stoi(port);
  auto get = [](int port, const std::string& target) {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, target, 11};
    beast::http::write(s, req);
    beast::flat_buffer b;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(s, b, res);
    return res.result_int();
  };
  EXPECT_EQ(get(n, "/healthz"), 200u);

  relaytest::Key k = relaytest::Key::generate();
  asio::io_context io;
  websocket::stream<beast::tcp_stream> agent(io);
  beast::get_lowest_layer(agent).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), n));
  agent.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::authorization, k.auth(k.controlPath(), relaytest::now()));
  }));
  agent.handshake("127.0.0.1", k.controlPath());

  p.signal(SIGTERM);
  ASSERT_FALSE(p.await(std::regex("draining: health checks fail")).empty()) << p.output();
  EXPECT_EQ(get(n, "/healthz"), 503u);
  EXPECT_EQ(get(std::stoi(metrics), "/healthz"), 503u);
  // Still serving after the health check failed: the close comes only after the delay.
  EXPECT_EQ(upgradeStatus(n, "/v1/connect/" + k.id, "Bearer t"), 101);
  beast::flat_buffer b;
  agent.read(b);  // the announcement of that request
  boost::system::error_code ec;
  while (!ec) agent.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(agent.reason().code, 1001);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.output().find("drained: closing connections"), std::string::npos) << p.output();
}

TEST(ProgramTest, RefusesCapsBelowOne) {
  Program p({"-token", "x", "-max-agents-per-ip", "0"}, {});
  EXPECT_EQ(p.wait(), 2);
  EXPECT_NE(p.output().find("must be at least 1"), std::string::npos) << p.output();
}

}  // namespace
