// tolvane-agent service run as systemd would run it: its notifications, its control socket,
// its stop, and its refusals.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "helpers.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// Where a notify service reports to: a datagram socket like systemd's.
class NotifySocket {
 public:
  // Binds at once, so the address exists before a service is started. Messages sent before next()
  // is called wait in the socket's queue, and SOCK_CLOEXEC keeps the descriptor out of the
  // programs the tests run.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The next message, or empty after the limit.
  std::string next(std::chrono::milliseconds limit = 20s) {
    // One call takes one whole datagram, so a message of several lines comes back as a single
    // string. A timeout and a poll error both give an empty string.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return {};
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_;
};

class ServiceRun : public ::testing::Test {
 protected:
  std::vector<std::string> systemdEnv() const {
    return {"INVOCATION_ID=0123456789abcdef", "NOTIFY_SOCKET=" + notify.path(), "STATE_DIRECTORY=" + state.string(),
            "TOLVANE_SYSTEM_CONTROL=" + socket, "TOLVANE_CONTROL_NAME=tolvane-test-none-" + std::to_string(::getpid())};
  }
  // Relay and target are loopback addresses, so the service does not reach for another host during
  // the tests.
  std::vector<std::string> flags() const { return {"service", "-relay", "ws://127.0.0.1:1", "-target", "127.0.0.1:9", "-name", "pc"}; }

  // Declared first because the state, socket and notify paths are built from it; it is also
  // destroyed last, after the notify socket is closed.
  TempDir dir;
  // Only the path is made, not the folder, so its existence later shows whether the service got as
  // far as creating it.
  fs::path state = dir.path / "state";
  std::string socket = (dir.path / "control.sock").string();
  NotifySocket notify{(dir.path / "notify").string()};
};

TEST_F(ServiceRun, TellsSystemdWhenReadyServesTheSocketAndStopsOnTerm) {
  Proc svc(TOLVANE_AGENT_BIN, flags(), systemdEnv());
  // Also the point of synchronisation: the checks that follow need no waiting, because the folder,
  // the key and the control socket must be in place before READY is sent.
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=running");
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_TRUE(fs::exists(state / "identity.pem"));

  // Gets the same TOLVANE_SYSTEM_CONTROL path as the service, so this second process asks the
  // running one over its socket.
  Proc devices(TOLVANE_AGENT_BIN, {"devices"}, systemdEnv());
  EXPECT_EQ(devices.wait(), 0) << devices.err();
  EXPECT_EQ(devices.out(), "No phones paired. Pair one with: tolvane-agent pair\n");  // the service pairs them

  ::kill(svc.pid(), SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_EQ(svc.wait(), 0) << svc.err();
  EXPECT_NE(svc.err().find("service started (tolvane-agent "), std::string::npos) << svc.err();
  EXPECT_TRUE(svc.err().ends_with("service stopped\n")) << svc.err();
  // Checked after wait(), when the process has ended and had its chance to remove the socket.
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(ServiceRun, RunByHandItRefusesAndTouchesNothing) {
  // Either of systemd's variables missing is a shell, not systemd.
  for (const char* missing : {"INVOCATION_ID=", "NOTIFY_SOCKET="}) {
    // Builds the environment again without one variable, so each of the two is shown to be
    // required by itself.
    std::vector<std::string> env;
    for (auto& e : systemdEnv()) {
      if (!e.starts_with(missing)) env.push_back(e);
    }
    Proc svc(TOLVANE_AGENT_BIN, flags(), env);
    EXPECT_EQ(svc.wait(), 1);
    EXPECT_TRUE(svc.err().ends_with(" the service is started by systemd; use install to set it up, or run to try the "
                                    "agent in this console\n"))
        << svc.err();
    EXPECT_FALSE(fs::exists(state));
    // A short limit is enough, since the process has already exited and anything it had sent would
    // be in the queue.
    EXPECT_EQ(notify.next(100ms), "");
  }
}

TEST_F(ServiceRun, TheDefaultRelayIsNotUsedWhenThePackagedUnitHasNone) {
  // The packaged unit gives -relay "" when /etc/default/tolvane-agent sets no TOLVANE_RELAY.
  Proc svc(TOLVANE_AGENT_BIN, {"service", "-relay", ""}, systemdEnv());
  // Bad or missing settings end with 2, while refusals and failures at start, as in the other
  // tests, end with 1.
  EXPECT_EQ(svc.wait(), 2);
  EXPECT_EQ(svc.err(), "no relay is set: put TOLVANE_RELAY=wss://... in /etc/default/tolvane-agent, or run: sudo "
                       "tolvane-agent install -relay URL\n");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(notify.next(100ms), "");
  // A URL that can never work fails the same way, with the parser's reason.
  Proc bad(TOLVANE_AGENT_BIN, {"service", "-relay", "relay.example"}, systemdEnv());
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_TRUE(bad.err().starts_with("invalid value \"relay.example\" for flag -relay: no scheme\n")) << bad.err();
}

TEST_F(ServiceRun, AFolderOfAStrangerStopsItBeforeAnythingIsMade) {
  fs::create_directories(state);
  // Changing the owner to another user needs root, so this test has to run as root.
  ASSERT_EQ(::chown(state.c_str(), nobodyUID, nogroupGID), 0);
  Proc svc(TOLVANE_AGENT_BIN, flags(), systemdEnv());
  EXPECT_EQ(svc.wait(), 1);
  EXPECT_TRUE(svc.err().ends_with(" " + state.string() +
                                  " belongs to nobody rather than to an administrator, so what is in it cannot be "
                                  "trusted; delete that folder and try again\n"))
      << svc.err();
  // Not even a key may be written into a folder that somebody else controls.
  EXPECT_TRUE(fs::is_empty(state));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(notify.next(100ms), "");
}

TEST_F(ServiceRun, AnUnreadableKeyFailsTheStartForSystemdToRetry) {
  fs::create_directories(state);
  writeAll(state / "identity.pem", "not a key");
  Proc svc(TOLVANE_AGENT_BIN, flags(), systemdEnv());
  // A broken key file counts as a failed start, status 1, and READY is never sent.
  EXPECT_EQ(svc.wait(), 1);
  EXPECT_NE(svc.err().find("cannot start: "), std::string::npos) << svc.err();
  EXPECT_EQ(notify.next(100ms), "");
  // The service must not put a new key over one it cannot read, as that would destroy the old
  // contents for good.
  EXPECT_EQ(readAll(state / "identity.pem"), "not a key");
}

}  // namespace
}  // namespace tolvane::testing
