// Choosing the local server to forward to, and following it when it appears later.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_cmd.h"
#include "file_registry.h"
#include "helpers.h"
#include "identity/identity.h"
#include "setup_checks.h"
#include "tunnel/agent.h"

namespace tolvane::agentcmd {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::closedPort;
using testing::LogLines;
using testing::runUntilDone;
using testing::TempDir;

// A listener on a loopback port of its own; connections wait in its backlog.
struct Listener {
  // Port 0 takes any free port; a fixed port lets a test open a server later at an address it has
  // already handed out.
  explicit Listener(asio::io_context& io, unsigned short port = 0)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), port}) {}
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  // Whether anyone has connected (takes one waiting connection off the backlog).
  bool connected() {
    // Without this, accept would wait for a connection that may not come; now an empty backlog
    // gives an error, read as nobody having connected.
    acceptor.non_blocking(true);
    boost::system::error_code ec;
    tcp::socket s = acceptor.accept(ec);
    return !ec;
  }
  tcp::acceptor acceptor;
};

// A registry stand-in that says this is Windows Home.
struct HomeEdition {
  TempDir root;
  testing::ScopedLocalMachine standIn{std::make_shared<testing::FileRegistry>(root.path)};
  HomeEdition() {
    std::filesystem::create_directories(root.path / "SOFTWARE" / "Microsoft" / "Windows NT" / "CurrentVersion");
    auto key = testing::FileRegistry(root.path).openKey(currentVersionKey, platform::KeyAccess::SetValue);
    if (!key) throw std::runtime_error(key.error().text());
    (void)(*key)->setString("EditionID", "CoreSingleLanguage");
  }
};

std::shared_ptr<tunnel::Agent> testAgent(const std::string& target, LogLines& log) {
  auto a = std::make_shared<tunnel::Agent>();
  a->Identity = *identity::Generate();
  a->Target = target;
  a->Proto = protoOf(target);
  a->Logf = log.sink();
  return a;
}

// The port must have exactly four characters and begin with 59: 59000 has five and 05900 begins
// with 05, so both give rdp. The address must also split into host and port, so a:b:5901 gives rdp
// while [::1]:5901, with its brackets, gives vnc.
TEST(ProtoOf, PortsOfFourCharactersFrom59AreVNC) {
  struct Case {
    const char* target;
    const char* proto;
  } cases[] = {
      {"127.0.0.1:3389", "rdp"},  {"127.0.0.1:5900", "vnc"},   {"127.0.0.1:5901", "vnc"},
      {"127.0.0.1:5999", "vnc"},  {"127.0.0.1:59", "rdp"},     {"127.0.0.1:59000", "rdp"},
      {"127.0.0.1:6900", "rdp"},  {"localhost", "rdp"},        {"", "rdp"},
      {":5901", "vnc"},           {"[::1]:5901", "vnc"},       {"a:b:5901", "rdp"},
      {"127.0.0.1:", "rdp"},      {"host:05900", "rdp"},
  };
  for (const auto& c : cases) EXPECT_EQ(protoOf(c.target), c.proto) << c.target;
}

TEST(FindTarget, FirstAnsweringCandidateWinsElseTheDefault) {
  asio::io_context io;
  // Both ports are chosen by the system, so only the order of the candidates decides which one
  // wins.
  Listener rdp(io), vnc(io);
  std::string down = closedPort();
  auto find = [&](std::vector<std::string> candidates) {
    return runUntilDone(io, findTarget(Context::background(io.get_executor()), TargetProbe{candidates, 500ms}));
  };

  EXPECT_EQ(find({rdp.addr(), vnc.addr()}), std::pair(rdp.addr(), true)) << "RDP wins when both answer";
  EXPECT_EQ(find({down, vnc.addr()}), std::pair(vnc.addr(), true));
  // The second half of the pair tells a server that answered from the default taken because none
  // did.
  EXPECT_EQ(find({down, closedPort()}), std::pair(std::string(rdpTarget), false));
  // The connection that answered was made and is not kept.
  EXPECT_TRUE(rdp.connected());
  EXPECT_TRUE(vnc.connected());
}

TEST(FindTarget, DefaultIsVNCOnWindowsHome) {
  // Asked before HomeEdition exists, since its environment variable changes the answer for the
  // rest of the test.
  EXPECT_EQ(defaultTarget(), rdpTarget);
  HomeEdition home;
  EXPECT_EQ(defaultTarget(), vncTarget);
}

TEST(ProbeTarget, WarnsWithTheDefaultWhenNothingAnswers) {
  asio::io_context io;
  auto ctx = Context::background(io.get_executor());
  TargetProbe nothing{{closedPort(), closedPort()}, 500ms};
  // Only the address in use changes between the cases; the two ports in the question are fixed
  // text and do not name the candidates given here.
  const std::string warning =
      "nothing answers on 127.0.0.1:3389 or :5900; is Remote Desktop (or a VNC server) on? Using {} for now.";
  {
    LogLines log;
    EXPECT_EQ(runUntilDone(io, probeTarget(ctx, log.sink(), nothing)), rdpTarget);
    EXPECT_EQ(log.lines(), std::vector{fmt::format(fmt::runtime(warning), rdpTarget)});
  }
  {
    // Lives only in this block, so the last case runs without the Home setting.
    HomeEdition home;
    LogLines log;
    EXPECT_EQ(runUntilDone(io, probeTarget(ctx, log.sink(), nothing)), vncTarget);
    EXPECT_EQ(log.lines(), std::vector{fmt::format(fmt::runtime(warning), vncTarget)});
  }
  {
    Listener up(io);
    LogLines log;
    EXPECT_EQ(runUntilDone(io, probeTarget(ctx, log.sink(), {{up.addr()}, 500ms})), up.addr());
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(FollowTarget, SwitchesOnceWhenAServerStartsAnswering) {
  asio::io_context io;
  auto ctx = Context::background(io.get_executor());
  std::string rdp = closedPort();
  std::string vncAddr = closedPort();
  // The port number is needed on its own so that the listener can open later on the very address
  // followTarget is already probing.
  unsigned short vncPort = static_cast<unsigned short>(std::stoi(vncAddr.substr(vncAddr.rfind(':') + 1)));
  LogLines log;
  auto a = testAgent(rdp, log);

  // The VNC server comes up after a few probes have found nothing.
  std::optional<Listener> vnc;
  asio::steady_timer later(io, 100ms);
  later.async_wait([&](auto) { vnc.emplace(io, vncPort); });
  auto started = std::chrono::steady_clock::now();
  runUntilDone(io, followTarget(ctx, a, 10ms, {{rdp, vncAddr}, 500ms}));

  // Ending sooner would mean the follower returned before any server was there.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  ASSERT_TRUE(vnc.has_value());
  // The port is whatever closedPort() gave, so the protocol is worked out from it rather than
  // written as vnc.
  EXPECT_EQ(a->TargetInfo(), std::pair(vncAddr, protoOf(vncAddr)));
  EXPECT_EQ(log.lines(), std::vector{"now forwarding to " + vncAddr});
}

TEST(FollowTarget, TheTargetAlreadyChosenIsNotLogged) {
  asio::io_context io;
  Listener up(io);
  LogLines log;
  auto a = testAgent(up.addr(), log);
  // The first candidate is closed and the second is the agent's own target, so the follower ends
  // without a change to report.
  runUntilDone(io, followTarget(Context::background(io.get_executor()), a, 10ms, {{closedPort(), up.addr()}, 500ms}));
  EXPECT_EQ(a->TargetInfo().first, up.addr());
  EXPECT_TRUE(log.lines().empty());
}

TEST(FollowTarget, EndsWhenCancelledWhileNothingAnswers) {
  asio::io_context io;
  LogLines log;
  std::string down = closedPort();
  auto a = testAgent(down, log);
  auto ctx = Context::background(io.get_executor()).withCancel();
  asio::steady_timer soon(io, 50ms);
  soon.async_wait([&](auto) { ctx.cancel(); });
  // An hour between probes means the test can end in time only if cancelling wakes the follower
  // from its wait.
  runUntilDone(io, followTarget(ctx, a, std::chrono::hours(1), {{down}, 500ms}));
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(a->TargetInfo().first, down);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tolvane::agentcmd
