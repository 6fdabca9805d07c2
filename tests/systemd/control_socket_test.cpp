// The system agent's control socket file: one agent per path, and the group rule checked
// with callers running as another user.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "control/control.h"
#include "control/filesocket_posix.h"
#include "helpers.h"

namespace tolvane::testing {
namespace {

namespace asio = boost::asio;
using base::Context;

// Answers every request with a fixed status.
class FixedHandler final : public control::Handler {
 public:
  asio::awaitable<control::Status> Status() override {
    control::Status s;
    s.Name = "system agent";
    co_return s;
  }
  // Neither callOnce, which sends "status", nor the agent binary run with "devices" asks for a
  // pairing, so a plain refusal is enough here.
  asio::awaitable<base::Result<control::Invitation>> Pair() override { co_return base::Error::make("no"); }
  asio::awaitable<base::Result<std::vector<control::Device>>> Devices() override {
    // The empty list is a success, not an error; it is what leads the devices command to print "No
    // phones paired" and exit with 0 in the group test.
    co_return std::vector<control::Device>{};
  }
  asio::awaitable<base::Result<std::vector<control::Device>>> Revoke(std::string) override {
    co_return std::vector<control::Device>{};
  }
};

// An agent's control channel served on its own thread.
class Served {
 public:
  // Listening happens here on the caller's thread, before the new thread starts, so the socket
  // file is already there when the constructor returns and a test may call it at once.
  Served(const std::string& path, const std::string& group) : ctx_(Context::background(io_.get_executor()).withCancel()) {
    control::ListenOptions opts;
    opts.Group = group;
    auto ln = control::Listen(io_.get_executor(), path, opts);
    // A throw at this point leaves thread_ unstarted, and the destructor does not run for a
    // half-built object, so nothing tries to join it.
    if (!ln) throw std::runtime_error(ln.error().text());
    // Spawned before run() is called, because run() returns at once when the context has no work.
    asio::co_spawn(io_, control::Serve(ctx_, *ln, std::make_shared<FixedHandler>()), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Served() {
    // The cancel is posted so that it runs on the thread that serves, not beside it. The join then
    // waits until run() has no work left, so a test that looks at the path after this object is
    // gone sees the finished shutdown.
    asio::post(io_, [c = ctx_] { c.cancel(); });
    thread_.join();
  }

 private:
  // Declared before ctx_, which is built from its executor, and so destroyed after it.
  asio::io_context io_;
  Context ctx_;
  std::thread thread_;
};

// Sends one "status" request and blocks until it is answered, failed or timed out: the context is
// private to the call and runs on the calling thread. The coroutine can therefore hold the locals
// by reference.
base::Result<control::Response> callOnce(const std::string& addr) {
  asio::io_context io;
  // This text survives only if the coroutine ends without reaching either assignment, which tells
  // such a failure apart from an answer.
  base::Result<control::Response> out = base::Error::make("not run");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Context ctx = Context::background(co_await asio::this_coro::executor).withTimeout(std::chrono::seconds(10));
        auto [resp, err] = co_await control::Call(ctx, addr, control::Request("status"));
        if (err) {
          out = err;
        } else {
          out = resp;
        }
      },
      asio::detached);
  io.run();
  return out;
}

TEST(ControlSocketFile, OneAgentPerPathAndNothingLeftBehind) {
  TempDir dir;
  std::string path = (dir.path / "control.sock").string();
  EXPECT_TRUE(callOnce(path).error().is(control::ErrNotRunning));
  {
    Served first(path, "");
    // Connecting to a Unix socket on Linux needs write permission on its file, so 0660 shuts out
    // everyone but the owner and the group.
    EXPECT_EQ(modeOf(path), 0660u);
    auto r = callOnce(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Status->Name, "system agent");

    asio::io_context io;
    // The first agent still holds the path, so the second must be turned away without disturbing
    // it. Its io_context is never run: Listen gives its result directly.
    auto second = control::Listen(io.get_executor(), path, {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), std::errc::address_in_use);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(callOnce(path).error().is(control::ErrNotRunning));

  // A socket left by an agent that died (no one listens, nobody holds the lock) is replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    // Bound but never listening; closing the descriptor does not remove the file, so the path
    // stays behind as it would after a crash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  // The file exists now, yet the caller must get the same error as for a missing one.
  EXPECT_TRUE(callOnce(path).error().is(control::ErrNotRunning));
  // A plain bind on an existing path fails, so this constructor would throw if Listen did not
  // clear the leftover first.
  Served again(path, "");
  EXPECT_TRUE(callOnce(path));
}

// The devices command, run as nobody with the given supplementary groups, against an agent
// whose socket admits the group "users".
TEST(ControlSocketFile, GroupMembersGetThroughAndOthersAreToldWhy) {
  TempDir dir;
  // The other user needs search permission on the folder to reach the socket. Without it both
  // cases would be refused because of the folder, and the group rule would go untested.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  std::string path = (dir.path / "control.sock").string();
  Served agent(path, "users");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The member case passes this same number to setgroups, so the test relies on "users" being
  // group 100 on the machine.
  EXPECT_EQ(st.st_gid, 100u);  // users

  std::vector<std::string> env = {"TOLVANE_CONTROL_NAME=tolvane-test-none-" + std::to_string(::getpid()),
                                  "TOLVANE_SYSTEM_CONTROL=" + path, "HOME=/nonexistent"};
  struct Case {
    std::string name;
    std::vector<gid_t> groups;
    int status;
    std::string out;
  } cases[] = {
      {"member", {100}, 0, "No phones paired. Pair one with: tolvane-agent pair\n"},
      {"stranger", {}, 1, "cannot reach the Tolvane agent: permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both runs have the same user and primary group; only the supplementary group 100 decides
    // between status 0 and status 1.
    RunResult r = runAs(nobodyUID, nogroupGID, c.groups, {TOLVANE_AGENT_BIN, "devices"}, env);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
  }
}

// A listener of another user (nobody) in a folder: the caller trusts it only when that user
// owns the folder and nobody else may write there.
TEST(ControlSocketFile, CallersTrustAnotherUsersSocketOnlyInTheirOwnClosedFolder) {
  struct Case {
    std::string name;
    uid_t folderOwner;
    mode_t folderMode;
    bool trusted;
  } cases[] = {
      {"service account's folder", nobodyUID, 0755, true},
      {"folder anyone may write", 0, 0777, false},
      {"root's folder, group-writable", 0, 0775, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The group is nogroup in each case, and the child runs in that group. That is how it can
    // create its socket in root's 0775 folder: the group write bit applies to it.
    ASSERT_EQ(::chown(dir.path.c_str(), c.folderOwner, nogroupGID), 0);
    ASSERT_EQ(::chmod(dir.path.c_str(), c.folderMode), 0);
    std::string path = (dir.path / "control.sock").string();
    // The child writes a byte once it is listening, so the dial below cannot come too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    // The group is dropped before the user, because after setuid the process would no longer be
    // allowed to change its group.
    if (pid == 0) {
      // A bare listener: the kernel completes connections without an accept.
      if (::setgid(nogroupGID) != 0 || ::setuid(nobodyUID) != 0) ::_exit(1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char b;
    // If the child exits early, both write ends are closed and the read gives 0 instead of
    // blocking, so the test fails here rather than hanging.
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);

    asio::io_context io;
    base::Result<std::unique_ptr<control::Conn>> got = base::Error::make("not run");
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await control::dial(Context::background(co_await asio::this_coro::executor), path);
        },
        asio::detached);
    io.run();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (c.trusted) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      // The uid named is that of the listener, 65534, and not of the folder's owner, which is root
      // in both refused cases.
      EXPECT_EQ(got.error().text(), "\"" + path + "\" is held by a program of another user (uid 65534)");
    }
  }
}

}  // namespace
}  // namespace tolvane::testing
