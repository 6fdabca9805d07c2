// The agent side of the control channel, through the real channel, with an agent in this
// process whose relay never answers.
#include <sys/resource.h>

#include <csignal>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_cmd.h"
#include "base/encoding.h"
#include "helpers.h"
#include "identity/identity.h"
#include "pairing/window.h"
#include "tunnel/agent.h"

namespace tolvane::agentcmd {
namespace {

using namespace std::chrono_literals;
using testing::closedPort;
using testing::LogLines;
using testing::pairedDevice;
using testing::runUntilDone;
using testing::TempDir;

// The cast gives nanoseconds whatever the tick of system_clock is on the platform.
base::Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// An agent on a device file of its own, forwarding to a port that does not answer, with a
// relay that refuses at once and short waits between its attempts.
struct TestAgent {
  // Members are destroyed in reverse order, so this struct lets go of the agent before the log it
  // writes to and the directory that holds its device file.
  TempDir dir;
  LogLines log;
  std::shared_ptr<tunnel::Agent> a = std::make_shared<tunnel::Agent>();
  TestAgent() {
    a->RelayURL = "ws://" + closedPort();
    a->Identity = *identity::Generate();
    a->Devices = pairing::NewStore(dir / "devices.json");
    a->Target = std::string(rdpTarget);
    a->Proto = "rdp";
    a->Name = "Study PC";
    a->Logf = log.sink();
    // Start and maximum are equal, so the wait cannot grow and the tests see repeated attempts
    // within a short time.
    a->timings.backoffStart = 10ms;
    a->timings.backoffMax = 10ms;
  }
};

// Calls the agent at addr.
asio::awaitable<std::pair<control::Response, Error>> call(const Context& ctx, std::string addr,
                                                          control::Request req) {
  // The limit turns a request that is never answered into an error instead of a hanging test.
  co_return co_await control::Call(ctx.withTimeout(5s), std::move(addr), std::move(req));
}

class ControlHandlerTest : public ::testing::Test {
 protected:
  // Runs body while serveAgent serves the agent at addr; then stops the agent and checks that
  // it gave back the address.
  void withServedAgent(std::function<asio::awaitable<void>(Context)> body) {
    // body gets root, not the cancellable child, so stopping the agent through ctx does not cancel
    // the context the body uses.
    Context root = Context::background(io.get_executor());
    Context ctx = root.withCancel();
    Error served;
    bool ended = false;
    asio::co_spawn(io, serveAgent(ctx, agent.a, addr), [&](std::exception_ptr ep, Error e) {
      // Rethrown out of the io loop, so an exception from the agent surfaces in the test instead
      // of being lost.
      if (ep) std::rethrow_exception(ep);
      served = std::move(e);
      ended = true;
    });
    runUntilDone(io, body(root));
    // Cancelling only asks the agent to stop. The loop then runs io until the completion handler
    // has set ended; that handler refers to served and ended on this stack, so returning earlier
    // would leave it with dangling references.
    ctx.cancel();
    while (!ended) io.run_one();
    EXPECT_TRUE(served.is(base::ErrCanceled)) << base::str(served);
    EXPECT_TRUE(control::Listen(io.get_executor(), addr).has_value()) << "the address was not given back";
  }

  // Declared first and so destroyed last, after the agent that was served on it.
  asio::io_context io;
  std::string addr = testing::uniqueControlName();
  TestAgent agent;
};

TEST_F(ControlHandlerTest, StatusReportsTheAgentAndItsSetupProblem) {
  withServedAgent([&](Context ctx) -> asio::awaitable<void> {
    auto [resp, err] = co_await call(ctx, addr, control::Request("status"));
    EXPECT_FALSE(err) << base::str(err);
    // EXPECT followed by co_return, because ASSERT macros contain a plain return, which a
    // coroutine may not use.
    EXPECT_TRUE(resp.Status.has_value());
    if (!resp.Status) co_return;
    EXPECT_EQ(*resp.Status, (control::Status{false, agent.a->Identity->ID(), "Study PC", std::string(rdpTarget), "rdp",
                                             agent.a->RelayURL, ""}));

    // A VNC target that does not answer is a problem; RDP's are the registry's to tell.
    std::string down = closedPort();
    // Changes the target of the agent while it is being served; the next status must show it
    // without a restart.
    agent.a->SetTarget(down, "vnc");
    std::tie(resp, err) = co_await call(ctx, addr, control::Request("status"));
    EXPECT_FALSE(err);
    // "?" equals none of the expected values, so a missing Status fails the check without being
    // dereferenced.
    EXPECT_EQ(resp.Status ? resp.Status->Setup : "?", "target-down");
    EXPECT_EQ(resp.Status ? resp.Status->Target : "?", down);
    EXPECT_EQ(resp.Status ? resp.Status->Proto : "?", "vnc");
  });
}

TEST_F(ControlHandlerTest, PairGivesAFreshInviteValidForFiveMinutes) {
  withServedAgent([&](Context ctx) -> asio::awaitable<void> {
    std::string first;
    // The second round is the one that compares two invites; in the first round the earlier invite
    // is still empty.
    for (int i = 0; i < 2; ++i) {
      // before and after enclose the moment the invite is made. If they are 12:00:00.3 and
      // 12:00:00.4, the expiry must lie between 12:05:00.3 and 12:05:00.4, and one cut to whole
      // seconds would be too early.
      auto before = now();
      auto [resp, err] = co_await call(ctx, addr, control::Request("pair"));
      auto after = now();
      EXPECT_FALSE(err) << base::str(err);
      auto invite = pairing::ParseURI(resp.Invite);
      EXPECT_TRUE(invite.has_value()) << resp.Invite;
      if (!invite) co_return;
      EXPECT_EQ(invite->AgentKey, agent.a->Identity->PublicKey());
      EXPECT_EQ(invite->Name, "Study PC");
      EXPECT_EQ(invite->Proto, "rdp");
      EXPECT_EQ(invite->Relay, agent.a->RelayURL);
      EXPECT_NE(resp.Invite, first) << "each request makes a new code";
      first = resp.Invite;
      // The expiry travels as RFC 3339 and keeps its fraction.
      EXPECT_GE(resp.Expires, before + 5min);
      EXPECT_LE(resp.Expires, after + 5min);
    }
    EXPECT_EQ(agent.log.count("pairing code shown (valid 5m0s)"), 2);
  });
}

TEST_F(ControlHandlerTest, DevicesListsTheAgentsStore) {
  auto t = now();
  // The different pairing times tell the two entries apart, and the name with `<`, `>` and `&`
  // must come through the channel unchanged.
  auto pixel = pairedDevice("Pixel 8", t - 48h), desk = pairedDevice("Desk <laptop> & co", t);
  ASSERT_TRUE(agent.a->Devices->Add(pixel));
  ASSERT_TRUE(agent.a->Devices->Add(desk));
  withServedAgent([&](Context ctx) -> asio::awaitable<void> {
    auto [resp, err] = co_await call(ctx, addr, control::Request("devices"));
    EXPECT_FALSE(err) << base::str(err);
    // Compared as a vector, so the answer must also keep the order in which the devices were
    // added.
    EXPECT_EQ(resp.Devices, (std::vector<control::Device>{{"Pixel 8", pixel.Fingerprint(), pixel.Paired},
                                                          {"Desk <laptop> & co", desk.Fingerprint(), desk.Paired}}));
  });
}

TEST_F(ControlHandlerTest, RevokeEndsTheDevicesSessionsAndLogsThem) {
  auto pixel = pairedDevice("Pixel 8", now()), other = pairedDevice("Other", now());
  ASSERT_TRUE(agent.a->Devices->Add(pixel));
  ASSERT_TRUE(agent.a->Devices->Add(other));
  int pixelEnded = 0, otherEnded = 0;
  // These callbacks play the part of open sessions; revoking calls them. Two belong to the revoked
  // device, and the one of the other device must stay untouched.
  agent.a->track(pixel.Fingerprint(), [&] { ++pixelEnded; });
  agent.a->track(pixel.Fingerprint(), [&] { ++pixelEnded; });
  agent.a->track(other.Fingerprint(), [&] { ++otherEnded; });

  withServedAgent([&](Context ctx) -> asio::awaitable<void> {
    // A fingerprint prefix in capitals selects the device.
    std::string match = pixel.Fingerprint().substr(0, 5);
    // toupper is defined for unsigned char values and EOF, hence the cast from a possibly negative
    // char.
    for (auto& c : match) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto [resp, err] = co_await call(ctx, addr, control::Request("revoke", match));
    EXPECT_FALSE(err) << base::str(err);
    EXPECT_EQ(resp.Devices, (std::vector<control::Device>{{"Pixel 8", pixel.Fingerprint(), pixel.Paired}}));

    // Nothing matches: an empty list and no error.
    std::tie(resp, err) = co_await call(ctx, addr, control::Request("revoke", "pixel 8"));
    EXPECT_FALSE(err) << base::str(err);
    EXPECT_TRUE(resp.Devices.empty());
  });
  EXPECT_EQ(pixelEnded, 2);
  EXPECT_EQ(otherEnded, 0);
  EXPECT_EQ(agent.a->EndSessions(pixel.Fingerprint()), 0) << "the sessions are no longer registered";
  EXPECT_TRUE(agent.log.has("revoked \"Pixel 8\" (" + pixel.Fingerprint() + "), ending 2 open session(s)"));
  auto left = agent.a->Devices->Devices();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Name, "Other");
}

// The device file cannot be saved (here: no file may grow): the revoke says that the device
// can still connect, in its answer and its log line, and still ends the device's sessions.
TEST_F(ControlHandlerTest, ARevokeThatCannotBeSavedSaysSo) {
  auto pixel = pairedDevice("Pixel 8", now());
  ASSERT_TRUE(agent.a->Devices->Add(pixel));
  int ended = 0;
  agent.a->track(pixel.Fingerprint(), [&] { ++ended; });
  withServedAgent([&](Context ctx) -> asio::awaitable<void> {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ kills the process when a write passes the size limit. Ignored, it lets
    // the write fail with an error that the agent can report.
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit drops to 0. The hard limit is kept, so the old value can be restored
    // without privileges.
    rlimit none{0, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
    // The limit holds for the whole process, so it is in force for this one request and lifted
    // before any check runs.
    auto [resp, err] = co_await call(ctx, addr, control::Request("revoke", "Pixel 8"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_TRUE(err);
    EXPECT_NE(base::str(err).find("the revocation could not be saved, so Pixel 8 (" + pixel.Fingerprint() +
                                  ") can still connect: "),
              std::string::npos)
        << base::str(err);
  });
  // The session was ended although the revocation could not be saved.
  EXPECT_EQ(ended, 1);
  std::string prefix = "revoking \"Pixel 8\" (" + pixel.Fingerprint() + ") failed: cannot save the device file: ";
  // ASSERT on a count of one guarantees that the loop below has a line to examine.
  ASSERT_EQ(agent.log.count(prefix), 1);
  // The middle of the line carries the cause of the failure, so its beginning and its end are
  // checked separately.
  for (const auto& l : agent.log.lines()) {
    if (l.starts_with(prefix)) {
      EXPECT_TRUE(l.ends_with("; it can still connect; ended 1 open session(s)")) << l;
    }
  }
  // "revoked " begins the success message, which must not appear next to the failure.
  EXPECT_EQ(agent.log.count("revoked "), 0);
  auto left = agent.a->Devices->Devices();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
}

TEST_F(ControlHandlerTest, RevokeReportsAStoreThatCannotBeRead) {
  // Spoils the file after the store was created on it. The error has to come with the request,
  // while the agent goes on serving.
  std::ofstream(agent.dir / "devices.json") << "not json";
  withServedAgent([&](Context ctx) -> asio::awaitable<void> {
    auto [resp, err] = co_await call(ctx, addr, control::Request("revoke", "anything"));
    EXPECT_TRUE(err);
    EXPECT_NE(base::str(err).find("devices.json"), std::string::npos) << base::str(err);
    // A second request shows that the channel survived the failed one.
    std::tie(resp, err) = co_await call(ctx, addr, control::Request("devices"));
    EXPECT_NE(base::str(err).find("devices.json"), std::string::npos) << base::str(err);
  });
}

TEST_F(ControlHandlerTest, ASecondAgentFailsBeforeContactingTheRelay) {
  withServedAgent([&](Context ctx) -> asio::awaitable<void> {
    // It has its own directory, log and identity; what it shares with the first agent is the
    // control address.
    TestAgent second;
    // Were it to go on, it would run until this limit.
    Error err = co_await serveAgent(ctx.withTimeout(2s), second.a, addr);
    EXPECT_TRUE(base::str(err).starts_with("another Tolvane agent is already running on this computer: "))
        << base::str(err);
    // Longer than the prefix alone, so the message also carries a cause.
    EXPECT_GT(base::str(err).size(), std::string_view("another Tolvane agent is already running on this computer: ").size());
    // The streamed message is evaluated when the check fails, and then there is a first line to
    // show.
    EXPECT_TRUE(second.log.lines().empty()) << "the second agent went on: " << second.log.lines().front();
    // The first one still answers.
    auto [resp, callErr] = co_await call(ctx, addr, control::Request("status"));
    EXPECT_FALSE(callErr) << base::str(callErr);
  });
}

TEST(ServeListening, LogsAControlChannelThatStopsAndKeepsTheAgentRunning) {
  asio::io_context io;
  TestAgent agent;
  std::string addr = testing::uniqueControlName();
  Context ctx = Context::background(io.get_executor()).withCancel();
  // The test opens the listener itself instead of going through serveAgent, so that it holds the
  // listener and can close it later.
  auto ln = listenControl(ctx, addr);
  ASSERT_TRUE(ln) << ln.error().text();
  bool ended = false;
  asio::co_spawn(io, serveListening(ctx, agent.a, *ln), [&](std::exception_ptr, Error) { ended = true; });
  // Taking the listener away makes accepting fail while the agent runs.
  asio::steady_timer t(io, 20ms);
  // The timer fires on io, so the close happens while the loop below is running the agent.
  t.async_wait([&](auto) { (*ln)->close(); });
  const std::string stopped = "control channel stopped (pairing from this computer won't work): ";
  // One deadline bounds both waiting loops together. They run io in steps of at most 100 ms, so
  // their conditions are checked again even when nothing happens.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (agent.log.count(stopped) == 0 && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
  EXPECT_EQ(agent.log.count(stopped), 1);
  // Still running: the relay is still being tried.
  int tries = agent.log.count("relay control connection lost: ");
  // tries was counted after the channel had stopped, so one more such line proves an attempt made
  // since then.
  while (agent.log.count("relay control connection lost: ") == tries && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(100ms);
  }
  EXPECT_GT(agent.log.count("relay control connection lost: "), tries);
  EXPECT_FALSE(ended);
  // The completion handler writes to ended on this stack, so the agent must finish before the test
  // returns.
  ctx.cancel();
  while (!ended) io.run_one();
}

}  // namespace
}  // namespace tolvane::agentcmd
