// Who may use the control socket on Linux: the caller's credentials, checked by the agent.
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "control/helpers.h"
#include "control/unixsocket_posix.h"

namespace tolvane::control {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using base::Context;
using base::Error;

}  // namespace

// An abstract socket address can be bound only once.
bool testing::systemRefusesSecondListener() { return true; }

namespace {

TEST(ControlListen, SocketAddressErrors) {
  asio::io_context io;
  std::string addr = uniqueAddr();
  auto first = Listen(io.get_executor(), addr);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = Listen(io.get_executor(), addr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "Address already in use");
  EXPECT_FALSE(Listen(io.get_executor(), std::string(200, 'x')).has_value());
  auto badGroup = Listen(io.get_executor(), uniqueAddr(), {"no-such-group-tolvane", nullptr});
  ASSERT_FALSE(badGroup.has_value());
  EXPECT_EQ(badGroup.error().text(), "unknown group \"no-such-group-tolvane\"");
}

// An abstract-namespace socket that turns every caller away as the agent's listener does:
// one refusal byte, then closed.
struct RefusingAgent {
  explicit RefusingAgent(const std::string& addr) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, addr.data(), addr.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + addr.size())), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~RefusingAgent() { ::close(fd); }
  // Takes the waiting caller, refuses it, and (when `readFirst`) waits for its request first.
  void refuseOne(bool readFirst) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (readFirst) {
      char buf[256];
      (void)::read(c, buf, sizeof buf);
    }
    (void)::send(c, "\x15", 1, MSG_NOSIGNAL);
    ::close(c);
  }
  int fd = -1;
};

// A caller the agent turns away is told so, whether the agent hangs up at once (often before
// the request is written) or after reading the request, and not as the agent being absent.
TEST(ControlCall, ARefusedCallerIsToldWhy) {
  for (bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "refused after the request" : "refused at once");
    std::string addr = uniqueAddr();
    RefusingAgent agent(addr);
    std::thread server([&] { agent.refuseOne(readFirst); });
    runIO([&](asio::io_context& io) -> asio::awaitable<void> {
      Context root = Context::background(io.get_executor());
      auto [resp, err] = co_await Call(root.withTimeout(5s), addr, {"status", ""});
      EXPECT_EQ(base::str(err), "cannot reach the Tolvane agent: permission denied");
      EXPECT_TRUE(err.is(ErrCallerRefused));
      EXPECT_FALSE(err.is(ErrNotRunning));
    });
    server.join();
  }
}

TEST(ControlAccess, WhoMayConnect) {
  struct Case {
    PeerCredentials peer;
    AccessRule rule;
    bool admitted;
  };
  const uid_t alice = 1000, bob = 1001;
  const gid_t staff = 50, tolvane = 990;
  std::vector<Case> cases = {
      {{0, 0, {}}, {alice, std::nullopt}, true},               // root
      {{0, 1234, {}}, {alice, tolvane}, true},                 // root, whatever its group
      {{alice, alice, {}}, {alice, std::nullopt}, true},       // the agent's own user
      {{alice, staff, {staff}}, {alice, tolvane}, true},       // own user outside the group
      {{bob, bob, {}}, {alice, std::nullopt}, false},          // another user
      {{bob, tolvane, {}}, {alice, std::nullopt}, false},      // group not in force
      {{bob, tolvane, {}}, {alice, tolvane}, true},            // primary group
      {{bob, bob, {staff, tolvane}}, {alice, tolvane}, true},  // supplementary group
      {{bob, bob, {staff}}, {alice, tolvane}, false},          // other groups only
      {{bob, bob, {}}, {0, std::nullopt}, false},              // agent as root: users need the group
      {{bob, bob, {tolvane}}, {0, tolvane}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(mayConnect(cases[i].peer, cases[i].rule), cases[i].admitted) << "case " << i;
  }

  EXPECT_TRUE(mayServe(0, alice));
  EXPECT_TRUE(mayServe(alice, alice));
  EXPECT_FALSE(mayServe(bob, alice));
  EXPECT_TRUE(mayServe(0, 0));
  EXPECT_FALSE(mayServe(alice, 0));
}


// Connects as another user from a child process and sends a status request. The exit status
// tells what came back: 0 an answer, 1 the agent's refusal (one byte 0x15, then the end),
// 2 anything else.
int callAs(const std::string& addr, uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, addr.data(), addr.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + addr.size())) != 0) {
      ::_exit(2);
    }
    const char req[] = "{\"op\":\"status\"}\n";
    // The agent may have closed already; its refusal is still there to read.
    (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 1 && buf[0] == '\x15' && ::read(fd, buf, sizeof buf) <= 0) ::_exit(1);
    ::_exit(n > 0 && buf[0] == '{' ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Calls n times as another user, as callAs does; gives how many were refused.
int refusedCallsAs(const std::string& addr, uid_t uid, int n) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(255);
    int refused = 0;
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path + 1, addr.data(), addr.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + addr.size())) == 0) {
        char b = 0;
        if (::read(fd, &b, 1) == 1 && b == '\x15') ++refused;
      }
      ::close(fd);
    }
    ::_exit(refused);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another user connecting over and over does not fill the agent's log: the first refusals of
// an interval get a line each, the rest one summary line when the interval ends.
TEST(ControlAccess, RefusalsBeyondTheFirstOfAnIntervalAreSummed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  asio::io_context io;
  std::string addr = uniqueAddr();
  std::vector<std::string> logged;
  ListenOptions opts;
  opts.Logf = [&](std::string_view m) { logged.emplace_back(m); };
  opts.RefusalInterval = 3s;
  auto ln = Listen(io.get_executor(), addr, opts);
  ASSERT_TRUE(ln.has_value()) << ln.error().text();
  Context ctx = Context::background(io.get_executor()).withCancel();
  asio::co_spawn(io, Serve(ctx, *ln, std::make_shared<FakeHandler>()), asio::detached);
  std::thread caller([&] {
    int refused = refusedCallsAs(addr, 65534, 100);
    asio::post(io, [&, refused] {
      EXPECT_EQ(refused, 100);
      EXPECT_EQ(logged.size(), 20u) << "the rest wait for the summary";
    });
  });
  // The summary comes when the interval ends, before the test gives up.
  asio::steady_timer limit(io, 10s);
  limit.async_wait([&](boost::system::error_code) { ctx.cancel(); });
  auto poll = std::make_shared<std::function<void()>>();
  asio::steady_timer tick(io);
  *poll = [&] {
    if (logged.size() > 20) {
      ctx.cancel();
      limit.cancel();
      return;
    }
    tick.expires_after(20ms);
    tick.async_wait([&](boost::system::error_code ec) {
      if (!ec) (*poll)();
    });
  };
  (*poll)();
  io.run();
  caller.join();
  ASSERT_EQ(logged.size(), 21u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(logged[i], "control channel: refused a connection from uid 65534");
  EXPECT_EQ(logged[20],
            "control channel: refused 80 more connection(s) in the last 3s, not logged one by one; most from uid 65534 (80)");
}

TEST(ControlAccess, OtherUsersAreTurnedAwayUnlessInTheGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const uid_t nobody = 65534;
  group* g = ::getgrgid(65534);
  if (g == nullptr) GTEST_SKIP() << "no group 65534";
  std::string groupName = g->gr_name;
  struct Case {
    std::string name;
    std::string group;  // the listener's setting
    gid_t gid;
    std::vector<gid_t> groups;
    int want;
  };
  std::vector<Case> cases = {
      {"another user", "", 65534, {}, 1},
      {"in the group as primary group", groupName, 65534, {}, 0},
      {"in the group as supplementary group", groupName, 1, {2, 65534}, 0},
      {"in other groups only", groupName, 1, {2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::string addr = uniqueAddr();
    std::vector<std::string> logged;
    auto ln = Listen(io.get_executor(), addr, {c.group, [&](std::string_view m) { logged.emplace_back(m); }});
    ASSERT_TRUE(ln.has_value()) << ln.error().text();
    auto handler = std::make_shared<FakeHandler>();
    Context ctx = Context::background(io.get_executor()).withCancel();
    asio::co_spawn(io, Serve(ctx, *ln, handler), asio::detached);
    // The child blocks in its own process; the agent's loop runs here meanwhile.
    std::thread caller([&] {
      int got = callAs(addr, nobody, c.gid, c.groups);
      asio::post(io, [&, got] {
        EXPECT_EQ(got, c.want);
        ctx.cancel();
      });
    });
    io.run();
    caller.join();
    if (c.want == 0) {
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{"control channel: refused a connection from uid 65534"});
    }
  }
}

}  // namespace
}  // namespace tolvane::control
