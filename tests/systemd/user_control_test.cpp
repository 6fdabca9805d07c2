// Another local user against a user's control channel: they cannot keep the user's agent from
// starting, and a name of the user's that they hold only makes the commands pass it over.
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "control/control.h"
#include "helpers.h"

namespace tolvane::testing {
namespace {

namespace asio = boost::asio;
using base::Context;
using namespace std::chrono_literals;

// Names of the abstract namespace, bound and held by "nobody" in a child process.
class HeldByNobody {
 public:
  explicit HeldByNobody(std::vector<std::string> names) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nogroupGID) != 0 || ::setuid(nobodyUID) != 0) ::_exit(1);
      for (const auto& n : names) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path + 1, n.data(), n.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n.size())) != 0 ||
            ::listen(fd, 8) != 0) {
          ::_exit(2);
        }
      }
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char b;
    ok_ = ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldByNobody() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A system service's control socket that knows one phone.
class ServiceHandler final : public control::Handler {
 public:
  asio::awaitable<control::Status> Status() override { co_return control::Status{}; }
  asio::awaitable<base::Result<control::Invitation>> Pair() override { co_return base::Error::make("no"); }
  asio::awaitable<base::Result<std::vector<control::Device>>> Devices() override { co_return phones(); }
  asio::awaitable<base::Result<std::vector<control::Device>>> Revoke(std::string) override { co_return phones(); }

 private:
  static std::vector<control::Device> phones() {
    return {control::Device{"Service phone", "abcdefgh", base::Time(std::chrono::seconds(1893627000))}};
  }
};

class ServedService {
 public:
  explicit ServedService(const std::string& path) : ctx_(Context::background(io_.get_executor()).withCancel()) {
    auto ln = control::Listen(io_.get_executor(), path, {});
    if (!ln) throw std::runtime_error(ln.error().text());
    asio::co_spawn(io_, control::Serve(ctx_, *ln, std::make_shared<ServiceHandler>()), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServedService() {
    asio::post(io_, [c = ctx_] { c.cancel(); });
    thread_.join();
  }

 private:
  asio::io_context io_;
  Context ctx_;
  std::thread thread_;
};

class UserControl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }
  TempDir dir;
};

// Before, one name served the whole computer: whoever bound it first kept every other user's
// agent from starting. Now root's agent listens in root's runtime folder whatever else is taken.
TEST_F(UserControl, AnotherUserCannotKeepAnAgentFromStarting) {
  HeldByNobody squatter({"tolvane-agent", "tolvane-agent-0"});
  ASSERT_TRUE(squatter.ok());
  fs::path runtime = dir.path / "runtime";
  fs::create_directories(runtime);
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  std::vector<std::string> env = {"TOLVANE_CONTROL_NAME=", "XDG_RUNTIME_DIR=" + runtime.string(),
                                  "TOLVANE_SYSTEM_CONTROL=" + (dir.path / "none.sock").string()};
  Proc agent(TOLVANE_AGENT_BIN,
             {"run", "-config", (dir.path / "agent").string(), "-relay", "ws://127.0.0.1:1", "-target", "127.0.0.1:1"},
             env, true);
  fs::path socket = runtime / "tolvane-agent.sock";
  ASSERT_TRUE(agent.waitFor([&] { return fs::exists(socket) || agent.err().find("another Tolvane") != std::string::npos; }))
      << agent.err();
  ASSERT_TRUE(fs::exists(socket)) << agent.err();

  Proc pair(TOLVANE_AGENT_BIN, {"pair"}, env);
  EXPECT_EQ(pair.wait(), 0) << pair.err();
  EXPECT_NE(pair.out().find("tolvane-pair:1?"), std::string::npos) << pair.out();

  // One agent per user still.
  Proc second(TOLVANE_AGENT_BIN,
              {"run", "-config", (dir.path / "agent2").string(), "-relay", "ws://127.0.0.1:1", "-target", "127.0.0.1:1"},
              env);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("another Tolvane agent is already running on this computer: "), std::string::npos)
      << second.err();

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_FALSE(fs::exists(socket));
}

// A name of root's held by nobody: root's commands say so and go on to the system service, or
// to the device file when there is none, as when no agent runs; root's agent says who holds it.
TEST_F(UserControl, ANameHeldByAnotherUserIsPassedOver) {
  std::string name = "tolvane-test-held-" + std::to_string(::getpid());
  HeldByNobody squatter({name});
  ASSERT_TRUE(squatter.ok());
  const std::string warning = " warning: cannot reach the Tolvane agent: \"" + name +
                              "\" is held by a program of another user (uid 65534); passing it over\n";
  std::string service = (dir.path / "service.sock").string();
  std::vector<std::string> env = {"TOLVANE_CONTROL_NAME=" + name, "TOLVANE_SYSTEM_CONTROL=" + service};
  {
    ServedService served(service);
    Proc devices(TOLVANE_AGENT_BIN, {"devices"}, env);
    EXPECT_EQ(devices.wait(), 0) << devices.err();
    EXPECT_NE(devices.out().find("Service phone  abcdefgh"), std::string::npos) << devices.out();
    EXPECT_NE(devices.err().find(warning), std::string::npos) << devices.err();

    Proc revoke(TOLVANE_AGENT_BIN, {"revoke", "Service phone"}, env);
    EXPECT_EQ(revoke.wait(), 0) << revoke.err();
    EXPECT_EQ(revoke.out(), "Revoked Service phone (abcdefgh). It can no longer connect, and any session it had open was "
                            "ended.\n");
  }
  // No service either: the device file, as without any agent.
  Proc revoke(TOLVANE_AGENT_BIN, {"revoke", "-config", (dir.path / "cfg").string(), "Lost phone"}, env);
  EXPECT_EQ(revoke.wait(), 1);
  EXPECT_NE(revoke.err().find(warning), std::string::npos) << revoke.err();
  EXPECT_NE(revoke.err().find("no paired phone matches \"Lost phone\" (see tolvane-agent devices)"), std::string::npos)
      << revoke.err();

  Proc agent(TOLVANE_AGENT_BIN,
             {"run", "-config", (dir.path / "agent").string(), "-relay", "ws://127.0.0.1:1", "-target", "127.0.0.1:1"},
             env);
  EXPECT_EQ(agent.wait(), 1);
  EXPECT_NE(agent.err().find("cannot take the control channel: \"" + name +
                             "\" is held by a program of another user (uid 65534)\n"),
            std::string::npos)
      << agent.err();
}

}  // namespace
}  // namespace tolvane::testing
