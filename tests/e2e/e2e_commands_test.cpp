// The real tolvane-agent: run in a console with pairing codes on Enter, the device commands
// against it, a second agent, and Ctrl+C.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process of tolvane-agent with its standard streams on pipes.
class Agent {
 public:
  Agent(std::vector<std::string> args, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string program = TOLVANE_AGENT_BIN;
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, TOLVANE_AGENT_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    in_ = in[1], out_ = out[0], err_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Agent() {
    closeInput();
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_), ::close(err_);
  }

  void write(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void interrupt() { ::kill(pid_, SIGINT); }

  // Reads both streams until pred(stdout, stderr) holds or the limit passes.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (!pump(static_cast<int>(left.count()))) return pred();
    }
    return true;
  }
  // Waits for the process to end (reading its output meanwhile) and gives its exit status.
  int wait(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        while (pump(0)) {
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      pump(20);
    }
    return -1;
  }

  std::string out, err;

 private:
  // Reads what is there; false when both streams have ended.
  bool pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, std::min(timeoutMs, 50)) <= 0) return timeoutMs > 0;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) {
        open = true;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
        open = true;
      }
    }
    return open;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string controlName() {
  static std::atomic<int> n{0};
  return "TOLVANE_CONTROL_NAME=tolvane-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

const std::string invited = "\nOr pair a desktop client with:\n  tolvane-pair:1?";

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(E2ECommands, RunPairDevicesAndCtrlC) {
  TempDir config;
  std::vector<std::string> env{controlName()};
  std::vector<std::string> runArgs{"run", "-config", config.path.string(), "-relay", "ws://127.0.0.1:1",
                                   "-target", "127.0.0.1:1"};
  Agent agent(runArgs, env);
  ASSERT_TRUE(agent.waitFor([&] { return agent.err.find("press Enter to show a QR code") != std::string::npos; }))
      << agent.err;
  EXPECT_EQ(agent.out, "");

  agent.write("\n\n");
  ASSERT_TRUE(agent.waitFor([&] { return count(agent.out, invited) == 2; })) << agent.out;
  EXPECT_TRUE(agent.out.starts_with(
      "\nScan with the phone's camera, or in Tolvane with Pair a Computer (valid 5 minutes, one phone):\n"));
  agent.closeInput();

  {
    Agent pair({"pair"}, env);
    EXPECT_EQ(pair.wait(), 0) << pair.err;
    EXPECT_EQ(count(pair.out, invited), 1) << pair.out;
    EXPECT_TRUE(agent.waitFor([&] { return agent.err.find("pairing code shown (valid 5m0s)") != std::string::npos; }));
  }
  {
    Agent devices({"devices", "-config", "/nonexistent"}, env);
    EXPECT_EQ(devices.wait(), 0) << devices.err;
    EXPECT_EQ(devices.out, "No phones paired. Pair one with: tolvane-agent run -pair\n");
  }
  {
    Agent second(runArgs, env);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err.find("another Tolvane agent is already running on this computer: "), std::string::npos)
        << second.err;
    EXPECT_EQ(second.out, "");
  }

  std::size_t before = agent.err.size();
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.err.find("context canceled", before), std::string::npos) << agent.err.substr(before);
}

TEST(E2ECommands, WithoutAnAgentPairFailsAndDevicesReadTheFile) {
  TempDir config;
  std::vector<std::string> env{controlName()};
  Agent pair({"pair"}, env);
  EXPECT_EQ(pair.wait(), 1);
  EXPECT_NE(pair.err.find(" the Tolvane agent is not running\n"), std::string::npos) << pair.err;
  EXPECT_EQ(pair.out, "");

  Agent revoke({"revoke", "-config", config.path.string(), "nobody"}, env);
  EXPECT_EQ(revoke.wait(), 1);
  EXPECT_NE(revoke.err.find("no paired phone matches \"nobody\" (see tolvane-agent devices)"), std::string::npos)
      << revoke.err;

  Agent usage({"revoke"}, env);
  EXPECT_EQ(usage.wait(), 1);
  EXPECT_NE(usage.err.find("usage: tolvane-agent revoke NAME|FINGERPRINT"), std::string::npos) << usage.err;
}

}  // namespace
