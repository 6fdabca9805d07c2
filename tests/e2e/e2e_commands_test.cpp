// The real tolvane-agent: run in a console with pairing codes on Enter, the device commands
// against it, a second agent, and Ctrl+C.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/proc.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// tolvane-agent with the given arguments and extra environment; standard input stays open.
struct Agent : tolvane::testing::Proc {
  // The final `true` is Proc's keepStdin: without it the constructor closes the input at once, and
  // the Enter presses the test writes later would go nowhere.
  Agent(std::vector<std::string> args, const std::vector<std::string>& env)
      : Proc(TOLVANE_AGENT_BIN, std::move(args), env, true) {}
};

using tolvane::testing::TempDir;

// Every call gives a new name from the process ID and a counter, such as tolvane-e2e-4242-0 and
// then tolvane-e2e-4242-1. Each test calls it once and hands the same env to all its agents, so
// they meet each other but not those of another test.
std::string controlName() {
  static std::atomic<int> n{0};
  return "TOLVANE_CONTROL_NAME=tolvane-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

const std::string invited = "\nOr pair a desktop client with:\n  tolvane-pair:1?";

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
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
  // The prompt appears on standard error, and standard output must still be empty then. Enter is
  // written only after it has been seen.
  ASSERT_TRUE(agent.waitFor([&] { return agent.err().find("press Enter to show a QR code") != std::string::npos; }))
      << agent.err();
  EXPECT_EQ(agent.out(), "");

  // Two Enters must give two codes. The condition asks for exactly 2, so a surplus code fails it
  // as well.
  agent.write("\n\n");
  ASSERT_TRUE(agent.waitFor([&] { return count(agent.out(), invited) == 2; })) << agent.out();
  EXPECT_TRUE(agent.out().starts_with(
      "\nScan with the phone's camera, or in Tolvane with Pair a Computer (valid 5 minutes, one phone):\n"));
  // The agent must outlive the end of its input, since the blocks below still talk to it.
  agent.closeInput();

  {
    // A separate process sharing only the control name: it prints the invitation on its own
    // output, and the running agent's log shows that it took part.
    Agent pair({"pair"}, env);
    EXPECT_EQ(pair.wait(), 0) << pair.err();
    EXPECT_EQ(count(pair.out(), invited), 1) << pair.out();
    EXPECT_TRUE(agent.waitFor([&] { return agent.err().find("pairing code shown (valid 5m0s)") != std::string::npos; }));
  }
  {
    // While an agent runs, a config folder that does not exist must not make the command fail.
    Agent devices({"devices", "-config", "/nonexistent"}, env);
    EXPECT_EQ(devices.wait(), 0) << devices.err();
    EXPECT_EQ(devices.out(), "No phones paired. Pair one with: tolvane-agent run -pair\n");
  }
  {
    Agent second(runArgs, env);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("another Tolvane agent is already running on this computer: "), std::string::npos)
        << second.err();
    EXPECT_EQ(second.out(), "");
  }

  // Collected output only grows, so this length marks where the text after Ctrl+C begins.
  std::size_t before = agent.err().size();
  agent.interrupt();
  // Death by the signal itself would give 128 + 2 = 130, so 0 means the agent caught it and exited
  // on its own.
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.err().find("context canceled", before), std::string::npos) << agent.err().substr(before);
}

TEST(E2ECommands, WithoutAnAgentPairFailsAndDevicesReadTheFile) {
  TempDir config;
  // No agent was started under this new name, so there is none for pair to find.
  std::vector<std::string> env{controlName()};
  Agent pair({"pair"}, env);
  EXPECT_EQ(pair.wait(), 1);
  EXPECT_NE(pair.err().find(" the Tolvane agent is not running\n"), std::string::npos) << pair.err();
  EXPECT_EQ(pair.out(), "");

  Agent revoke({"revoke", "-config", config.path.string(), "nobody"}, env);
  EXPECT_EQ(revoke.wait(), 1);
  EXPECT_NE(revoke.err().find("no paired phone matches \"nobody\" (see tolvane-agent devices)"), std::string::npos)
      << revoke.err();

  Agent usage({"revoke"}, env);
  EXPECT_EQ(usage.wait(), 1);
  EXPECT_NE(usage.err().find("usage: tolvane-agent revoke NAME|FINGERPRINT"), std::string::npos) << usage.err();
}

}  // namespace
