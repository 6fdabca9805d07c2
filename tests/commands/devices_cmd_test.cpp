// pair, devices and revoke, with and without a running agent.
#include <ctime>
#include <fstream>

#include "agent_cmd.h"
#include "devices_cmd.h"
#include "helpers.h"
#include "identity/identity.h"
#include "invite_print.h"
#include "tunnel/agent.h"

namespace tolvane::agentcmd {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::LogLines;
using testing::pairedDevice;
using testing::runUntilDone;
using testing::ScopedEnv;
using testing::TempDir;

// 2030-01-02T23:30:00Z
const base::Time lateEvening = base::Time(std::chrono::seconds(1893627000));

// Sets the local time zone for the scope.
class ScopedTZ {
 public:
  // The C library may keep using the zone it read earlier, so tzset() has to follow each change of
  // TZ.
  explicit ScopedTZ(const std::string& tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ScopedTZ() {
    // The old TZ value must be back before tzset() runs. Left to the member's own destructor, it
    // would come back only after this body, and the library would keep the zone of the scope that
    // just ended.
    env_.reset();
    ::tzset();
  }

 private:
  // Optional only so that the destructor can end it early, before its tzset().
  std::optional<ScopedEnv> env_;
};

// Gives each test an empty config folder, control names with no listener and a fixed UTC zone. The
// members are set up in declaration order, so both names and the zone are in place before a test
// body or a derived SetUp() runs.
class DevicesCmdTest : public ::testing::Test {
 protected:
  // Runs a command with its output captured; gives its error.
  Error command(asio::awaitable<Error> (*cmd)(Context, Args, std::FILE*), Args args) {
    // The command runs on the fixture's io, so an agent served on the same io can answer while the
    // command waits. Output piles up in out across calls; a test that checks a second command's
    // text alone uses a Capture of its own.
    return runUntilDone(io, cmd(Context::background(io.get_executor()), std::move(args), out.file()));
  }
  // The flag goes in front of rest because flags after the first name count as plain arguments
  // (see RevokeNeedsExactlyOneName).
  Args withConfig(Args rest = {}) {
    Args args{"-config", config.str()};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  // Writes through a Store that is gone when this returns, so a command can learn of these phones
  // only from the file.
  void store(const std::vector<pairing::Device>& list) {
    pairing::Store s(config / "devices.json");
    for (const auto& d : list) ASSERT_TRUE(s.Add(d));
  }

  asio::io_context io;
  ScopedEnv control{controlNameEnv, testing::uniqueControlName()};  // no agent listens there
  ScopedEnv systemControl{systemControlEnv, testing::uniqueControlName()};  // nor a service
  ScopedTZ utc{"UTC0"};
  TempDir config;
  Capture out;
};

// In a POSIX TZ string the offset is what must be added to local time to get UTC, so a minus sign
// means east. For "NPT-5:45", 23:30 plus 5:45 is 29:15, which shows as 05:15 on the next day; for
// "EST5", 23:30 less 5 hours is 18:30.
TEST(LocalMinute, UsesTheLocalTimeZone) {
  struct Case {
    const char* tz;
    const char* shown;
  } cases[] = {
      {"UTC0", "2030-01-02 23:30"},
      {"JST-9", "2030-01-03 08:30"},         // east of UTC: the next day
      {"EST5", "2030-01-02 18:30"},
      {"NPT-5:45", "2030-01-03 05:15"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(localMinute(lateEvening), c.shown) << c.tz;
  }
  ScopedTZ utc("UTC0");
  // 23:30:59.999 still shows as 23:30.
  EXPECT_EQ(localMinute(lateEvening + 59s + 999ms), "2030-01-02 23:30") << "minutes are cut, not rounded";
}

TEST_F(DevicesCmdTest, WithoutAnAgentDevicesReadsTheDeviceFile) {
  EXPECT_FALSE(command(devicesTo, withConfig()));
  EXPECT_EQ(out.text(), "No phones paired. Pair one with: tolvane-agent run -pair\n");

  // The laptop's time is a day back and five minutes on: 2030-01-01 23:35. It is the older one and
  // comes first in the alphabet, yet is added second and expected second, so a table sorted by
  // name or oldest first would fail.
  auto pixel = pairedDevice("Pixel 8", lateEvening), laptop = pairedDevice("Ann's laptop", lateEvening - 24h + 5min);
  store({pixel, laptop});
  Capture table;
  EXPECT_FALSE(runUntilDone(io, devicesTo(Context::background(io.get_executor()), withConfig(), table.file())));
  EXPECT_EQ(table.text(), "NAME          FINGERPRINT  PAIRED\n"
                          "Pixel 8       " + pixel.Fingerprint() + "     2030-01-02 23:30\n"
                          "Ann's laptop  " + laptop.Fingerprint() + "     2030-01-01 23:35\n");
}

// A lone "{" is unfinished JSON. The command must name the file and print nothing, so a damaged
// file is never shown as an empty list of phones.
TEST_F(DevicesCmdTest, UnreadableDeviceFileIsAnError) {
  std::ofstream(config / "devices.json") << "{";
  Error err = command(devicesTo, withConfig());
  EXPECT_NE(base::str(err).find("devices.json"), std::string::npos) << base::str(err);
  EXPECT_EQ(out.text(), "");
}

TEST_F(DevicesCmdTest, WithoutAnAgentRevokeEditsTheDeviceFile) {
  auto pixel = pairedDevice("Pixel 8", lateEvening), other = pairedDevice("Other", lateEvening);
  store({pixel, other});

  // The name matches whatever its case, and the answer shows it as stored, not as typed.
  EXPECT_FALSE(command(revokeTo, withConfig({"PIXEL 8"})));
  EXPECT_EQ(out.text(), "Revoked Pixel 8 (" + pixel.Fingerprint() +
                            "). It can no longer connect, and any session it had open was ended.\n");
  auto left = pairing::Store(config / "devices.json").Devices();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Name, "Other");

  // Quotes within the name are escaped in the message, so its end stays clear.
  Error err = command(revokeTo, withConfig({"Pixel \"8\""}));
  EXPECT_EQ(base::str(err), "no paired phone matches \"Pixel \\\"8\\\"\" (see tolvane-agent devices)");
}

// A name stored with control characters (before names were cleaned at pairing, or by hand)
// shows without them, and revoke finds it by what is shown.
TEST_F(DevicesCmdTest, NamesShowWithoutControlCharacters) {
  // The bytes e2 80 ae are U+202E, which turns the text direction around; ESC, BEL and a tab
  // follow. The literal is split after \xae because a hex escape takes in every hex digit that
  // follows, and the "e" of "enohp" is one.
  auto evil = pairedDevice("Evil\xe2\x80\xae""enohp\x1b]0;pwned\x07\tphone", lateEvening);
  store({evil});
  EXPECT_FALSE(command(devicesTo, withConfig()));
  EXPECT_EQ(out.text(), "NAME                    FINGERPRINT  PAIRED\n"
                        "Evilenohp]0;pwnedphone  " + evil.Fingerprint() + "     2030-01-02 23:30\n");
  Capture revoked;
  // Typed with a small "e" as well: the match is on the cleaned name and ignores case.
  EXPECT_FALSE(runUntilDone(io, revokeTo(Context::background(io.get_executor()), withConfig({"evilenohp]0;pwnedphone"}),
                                          revoked.file())));
  EXPECT_EQ(revoked.text(), "Revoked Evilenohp]0;pwnedphone (" + evil.Fingerprint() +
                                "). It can no longer connect, and any session it had open was ended.\n");
  EXPECT_TRUE(pairing::Store(config / "devices.json").Devices()->empty());
}

TEST_F(DevicesCmdTest, RevokeNeedsExactlyOneName) {
  const std::string usage = "usage: tolvane-agent revoke NAME|FINGERPRINT";
  EXPECT_EQ(base::str(command(revokeTo, withConfig())), usage);
  // Here "-config" and its folder count as two more names, which makes three arguments, so the
  // usage text comes back instead of a lookup.
  EXPECT_EQ(base::str(command(revokeTo, withConfig({"a", "b"}))), usage);
  // Flags after the name are arguments too.
  EXPECT_EQ(base::str(command(revokeTo, {"Pixel", "-config", config.str()})), usage);
  EXPECT_EQ(out.text(), "");
}

TEST_F(DevicesCmdTest, PairNeedsARunningAgent) {
  Error err = command(pairTo, withConfig());
  EXPECT_TRUE(err.is(control::ErrNotRunning));
  EXPECT_EQ(base::str(err), "the Tolvane agent is not running");
  EXPECT_EQ(out.text(), "") << "no QR code without an agent";
}

// The commands against a running agent whose device file is not the one of -config.
class DevicesWithAgentTest : public DevicesCmdTest {
 protected:
  // Only the control channel is served; the agent itself is filled in but not started. Its device
  // file lies in agentDir, apart from config, so a test can tell which of the two a command used.
  void SetUp() override {
    a->RelayURL = "ws://" + testing::closedPort();
    a->Identity = *identity::Generate();
    a->Devices = pairing::NewStore(agentDir / "devices.json");
    a->Target = std::string(rdpTarget);
    a->Proto = "rdp";
    a->Name = "Study PC";
    a->Logf = log.sink();
    // controlName() reads the variable the base fixture has set, so the listener sits where the
    // commands will look.
    auto ln = listenControl(ctx, controlName());
    ASSERT_TRUE(ln) << ln.error().text();
    asio::co_spawn(io, control::Serve(ctx, *ln, std::make_shared<controlHandler>(a)), [this](std::exception_ptr, auto) {
      served = true;
    });
  }
  // Serve's completion writes to this fixture, so it must have run before the members go.
  // Cancelling only asks it to stop; the loop drives io until it has.
  void TearDown() override {
    ctx.cancel();
    while (!served) io.run_one();
  }

  Context ctx = Context::background(io.get_executor()).withCancel();
  bool served = false;
  TempDir agentDir;
  LogLines log;
  std::shared_ptr<tunnel::Agent> a = std::make_shared<tunnel::Agent>();
};

TEST_F(DevicesWithAgentTest, DevicesListsTheAgentsDevices) {
  store({pairedDevice("Only in -config", lateEvening)});
  EXPECT_FALSE(command(devicesTo, withConfig()));
  EXPECT_EQ(out.text(), "No phones paired. Pair one with: tolvane-agent run -pair\n");

  auto pixel = pairedDevice("Pixel 8", lateEvening);
  // Added straight to the running agent's store; the next command must see it without a restart.
  ASSERT_TRUE(a->Devices->Add(pixel));
  Capture table;
  {
    // 23:30 UTC is 08:30 on the next day nine hours east. The zone has to last only while the
    // command formats its table.
    ScopedTZ east("JST-9");
    EXPECT_FALSE(runUntilDone(io, devicesTo(Context::background(io.get_executor()), withConfig(), table.file())));
  }
  EXPECT_EQ(table.text(), "NAME     FINGERPRINT  PAIRED\nPixel 8  " + pixel.Fingerprint() + "     2030-01-03 08:30\n");
}

TEST_F(DevicesWithAgentTest, RevokeGoesThroughTheAgentAndEndsSessions) {
  auto pixel = pairedDevice("Pixel 8", lateEvening);
  ASSERT_TRUE(a->Devices->Add(pixel));
  store({pixel});  // the same phone in -config stays: the agent's file is the one that counts
  int ended = 0;
  // Stands for two open sessions of one phone. Revoking must call both callbacks, which the
  // counter and the number in the log line confirm.
  a->track(pixel.Fingerprint(), [&] { ++ended; });
  a->track(pixel.Fingerprint(), [&] { ++ended; });

  EXPECT_FALSE(command(revokeTo, withConfig({pixel.Fingerprint()})));
  EXPECT_EQ(out.text(), "Revoked Pixel 8 (" + pixel.Fingerprint() +
                            "). It can no longer connect, and any session it had open was ended.\n");
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(log.has("revoked \"Pixel 8\" (" + pixel.Fingerprint() + "), ending 2 open session(s)"));
  EXPECT_EQ(a->Devices->Devices()->size(), 0u);
  EXPECT_EQ(pairing::Store(config / "devices.json").Devices()->size(), 1u);

  // The phone is gone from the agent's file, so the same fingerprint now finds nothing, even
  // though the copy in -config still has it. The wording is the one used without an agent.
  Error err = command(revokeTo, withConfig({pixel.Fingerprint()}));
  EXPECT_EQ(base::str(err), "no paired phone matches \"" + pixel.Fingerprint() + "\" (see tolvane-agent devices)");
}

TEST_F(DevicesWithAgentTest, AgentErrorsComeBackUnchanged) {
  // Valid JSON, but not a list of devices. The error read directly from the file is the yardstick:
  // the control channel may neither add to its text nor change it.
  std::ofstream(agentDir / "devices.json") << "[1]";
  Error direct = pairing::Store(agentDir / "devices.json").Devices().error();
  EXPECT_EQ(base::str(command(devicesTo, withConfig())), base::str(direct));
  EXPECT_EQ(base::str(command(revokeTo, withConfig({"x"}))), base::str(direct));
}

TEST_F(DevicesWithAgentTest, PairPrintsTheAgentsInvite) {
  EXPECT_FALSE(command(pairTo, withConfig()));
  std::string text = out.text();
  const std::string label = "\nOr pair a desktop client with:\n  ";
  auto at = text.find(label);
  ASSERT_NE(at, std::string::npos) << text;
  std::string uri = text.substr(at + label.size());
  ASSERT_TRUE(uri.ends_with("\n\n"));
  // Drops the two line ends after the link, which are not part of the URI. Building the whole text
  // again from what is left then shows that the code and the link carry the same invite.
  uri.resize(uri.size() - 2);
  EXPECT_EQ(text, inviteText(uri));
  auto invite = pairing::ParseURI(uri);
  ASSERT_TRUE(invite) << uri;
  EXPECT_EQ(invite->AgentKey, a->Identity->PublicKey());
  EXPECT_TRUE(log.has("pairing code shown (valid 5m0s)"));
}

}  // namespace
}  // namespace tolvane::agentcmd
