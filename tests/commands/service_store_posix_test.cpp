// devices, revoke and status beside the systemd service: its phones when it is installed and
// stopped, the user's folder when there is none, and what status says about each kind of agent.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <boost/json/parse.hpp>

#include "agent_cmd.h"
#include "devices_cmd.h"
#include "helpers.h"
#include "pairing/store.h"

namespace tolvane::agentcmd {
namespace service_store_test {

using namespace std::chrono_literals;
using testing::Capture;
using testing::pairedDevice;
using testing::runUntilDone;
using testing::ScopedEnv;
using testing::TempDir;

// 2030-01-02T23:30:00Z
const base::Time lateEvening = base::Time(std::chrono::seconds(1893627000));

// Common ground for the fixtures below; no test uses it directly. It keeps the commands away from
// real agents by giving both control names a unique value.
class DevicesCmdTest : public ::testing::Test {
 protected:
  // The members are set up before this body runs, so TZ is already "UTC0" when tzset() reads it.
  DevicesCmdTest() { ::tzset(); }
  Args withConfig(Args rest = {}) {
    Args args{"-config", config.str()};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  // Fills the file in the folder that -config names; without that flag the commands below are not
  // meant to look at it.
  void store(const std::vector<pairing::Device>& list) {
    pairing::Store s(config / "devices.json");
    for (const auto& d : list) ASSERT_TRUE(s.Add(d));
  }

  asio::io_context io;
  ScopedEnv control{controlNameEnv, testing::uniqueControlName()};         // no agent listens there
  ScopedEnv systemControl{systemControlEnv, testing::uniqueControlName()};  // nor a service
  // Fixes the PAIRED column: lateEvening shows as 23:30 whatever the zone of the machine.
  ScopedEnv tz{"TZ", "UTC0"};
  TempDir config;
  Capture out;
};

// A service installed in a folder of the test's, stopped: nothing answers on either name.
class InstalledServiceTest : public DevicesCmdTest {
 protected:
  using Cmd = asio::awaitable<Error> (*)(Context, Args, std::FILE*, ServiceLookup);
  // The lookup takes the place of a search for a real service, so the result does not depend on
  // what is installed on the machine running the test.
  Error commandWith(Cmd cmd, Args args, ServiceLookup lookup) {
    return runUntilDone(io, cmd(Context::background(io.get_executor()), std::move(args), out.file(), lookup));
  }
  ServiceLookup installed() {
    // The first folder is the one whose phones are read, the second the one named to the user (see
    // OthersAreToldWhereThePhonesAreAndWhatItTakes). Here they are the same. The path is copied
    // into the lambda, so the lookup does not refer back to the fixture.
    return [dir = serviceDir.str()] { return std::optional<InstalledService>(InstalledService{dir, dir}); };
  }
  static std::optional<InstalledService> none() { return std::nullopt; }
  void serviceStore(const std::vector<pairing::Device>& list) {
    pairing::Store s(serviceDir / "devices.json");
    for (const auto& d : list) ASSERT_TRUE(s.Add(d));
  }

  TempDir serviceDir;
};

// With no -config and no agent answering, an installed service decides the folder for listing and
// revoking alike. Each folder holds a different phone, so the name in the output tells which file
// was read.
TEST_F(InstalledServiceTest, DevicesAndRevokeUseTheServicesPhones) {
  auto pixel = pairedDevice("Pixel 8", lateEvening);
  serviceStore({pixel});
  store({pairedDevice("Only in my folder", lateEvening)});
  ScopedEnv home("XDG_CONFIG_HOME", config.str());  // the user's folder is config/tolvane-agent: empty

  EXPECT_FALSE(commandWith(devicesWith, {}, installed()));
  EXPECT_EQ(out.text(), "NAME     FINGERPRINT  PAIRED\nPixel 8  " + pixel.Fingerprint() + "     2030-01-02 23:30\n");

  Capture revoked;
  EXPECT_FALSE(runUntilDone(io, revokeWith(Context::background(io.get_executor()), {"Pixel 8"}, revoked.file(), installed())));
  EXPECT_EQ(revoked.text(), "Revoked Pixel 8 (" + pixel.Fingerprint() +
                                "). It can no longer connect, and any session it had open was ended.\n");
  // The phone is gone from the service's file itself, not just from the command's output.
  EXPECT_EQ(pairing::Store(serviceDir / "devices.json").Devices()->size(), 0u);

  // The hint then names the command that asks the service for a code.
  Capture empty;
  EXPECT_FALSE(runUntilDone(io, devicesWith(Context::background(io.get_executor()), {}, empty.file(), installed())));
  EXPECT_EQ(empty.text(), "No phones paired. Pair one with: tolvane-agent pair\n");
}

TEST_F(InstalledServiceTest, WithoutAServiceTheUsersFolderCounts) {
  // XDG_CONFIG_HOME/tolvane-agent is the user's folder.
  TempDir userBase;
  // The commands add "tolvane-agent" to XDG_CONFIG_HOME themselves, so the file has to lie one
  // level down.
  fs::create_directories(userBase / "tolvane-agent");
  ScopedEnv home("XDG_CONFIG_HOME", userBase.str());
  auto mine = pairedDevice("Mine", lateEvening);
  {
    pairing::Store s((userBase.path / "tolvane-agent" / "devices.json").string());
    ASSERT_TRUE(s.Add(mine));
  }
  // The service's file exists and holds a phone, but the lookup reports no service, so that phone
  // must not show.
  serviceStore({pairedDevice("The service's", lateEvening)});
  EXPECT_FALSE(commandWith(devicesWith, {}, none));
  EXPECT_EQ(out.text(), "NAME  FINGERPRINT  PAIRED\nMine  " + mine.Fingerprint() + "     2030-01-02 23:30\n");
}

// Both files hold a phone and the service is installed; -config alone tips the choice, for devices
// and for revoke.
TEST_F(InstalledServiceTest, AGivenConfigFolderWins) {
  auto mine = pairedDevice("Mine", lateEvening);
  store({mine});
  serviceStore({pairedDevice("The service's", lateEvening)});
  EXPECT_FALSE(commandWith(devicesWith, withConfig(), installed()));
  EXPECT_EQ(out.text(), "NAME  FINGERPRINT  PAIRED\nMine  " + mine.Fingerprint() + "     2030-01-02 23:30\n");
  EXPECT_FALSE(commandWith(revokeWith, withConfig({"Mine"}), installed()));
  // The service's phone is still there: the revoke touched only the given folder.
  EXPECT_EQ(pairing::Store(serviceDir / "devices.json").Devices()->size(), 1u);
}

// Root may rewrite the file, but a file left owned by root could shut out the account the service
// runs under. So owner and group must be the same after the revoke as before.
TEST_F(InstalledServiceTest, RevokeByRootLeavesTheFileToTheServicesAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  serviceStore({pairedDevice("Pixel 8", lateEvening), pairedDevice("Other", lateEvening)});
  // chown takes a bare number, so no account with this id has to exist.
  const uid_t account = 54321;
  // The folder and the file are given away only after the phones are stored, so the revoke meets
  // the state a service would have left.
  ASSERT_EQ(::chown(serviceDir.str().c_str(), account, account), 0);
  ASSERT_EQ(::chown((serviceDir / "devices.json").c_str(), account, account), 0);
  EXPECT_FALSE(commandWith(revokeWith, {"Pixel 8"}, installed()));
  struct stat st {};
  ASSERT_EQ(::stat((serviceDir / "devices.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account) << "the service could no longer read its phones";
  EXPECT_EQ(st.st_gid, account);
  // One of the two phones is left, which shows that the file really was rewritten and the owner
  // check did not pass on an untouched one.
  EXPECT_EQ(pairing::Store(serviceDir / "devices.json").Devices()->size(), 1u);
}

TEST_F(InstalledServiceTest, OthersAreToldWhereThePhonesAreAndWhatItTakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // Only the owner may enter the folder now, so the child is refused once it has given up root.
  ASSERT_EQ(::chmod(serviceDir.str().c_str(), 0700), 0);
  // As an ordinary user, in a child process.
  pid_t pid = ::fork();
  // The switch to another user cannot be undone, hence the child process. Test macros in it would
  // not reach the parent, so the exit code carries the result.
  if (pid == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Code 3 means the switch itself failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Access is tried on the first folder while the message names the second, so the text can be
    // checked for a fixed path that need not exist here.
    auto r = checkServiceStoreAccess(InstalledService{serviceDir.str(), "/var/lib/tolvane-agent"});
    if (r) ::_exit(1);
    std::string text = r.error().text();
    bool says = text.find("/var/lib/tolvane-agent") != std::string::npos && text.find("sudo") != std::string::npos &&
                text.find("group tolvane") != std::string::npos;
    ::_exit(says ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child ended by itself, not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: access granted, 2: the text lacks the folder or what it takes";
  // The parent is still root, for whom the 0700 folder is no obstacle.
  EXPECT_TRUE(checkServiceStoreAccess(InstalledService{serviceDir.str(), "/var/lib/tolvane-agent"})) << "root reads it";
}

// An agent's answers, as a fixed status and device list.
class FixedHandler final : public control::Handler {
 public:
  explicit FixedHandler(control::Status s, std::size_t phones) : s_(std::move(s)), phones_(phones) {}
  asio::awaitable<control::Status> Status() override { co_return s_; }
  asio::awaitable<Result<control::Invitation>> Pair() override { co_return Error::make("no"); }
  asio::awaitable<Result<std::vector<control::Device>>> Devices() override {
    // The same device repeated phones_ times; status reports only how many there are.
    co_return std::vector<control::Device>(phones_, control::Device{"p", "ABCDEFGH", lateEvening});
  }
  asio::awaitable<Result<std::vector<control::Device>>> Revoke(std::string) override {
    co_return std::vector<control::Device>{};
  }

 private:
  control::Status s_;
  std::size_t phones_;
};

// Adds agents that answer on a chosen control name. A test calls serve() before the command; one
// that does not call it has nothing running.
class StatusTest : public InstalledServiceTest {
 protected:
  void TearDown() override {
    // The completions of the served agents count down a member of this fixture, so all of them
    // must have run before it goes away.
    ctx.cancel();
    while (serving > 0) io.run_one();
  }
  void serve(const std::string& name, control::Status s, std::size_t phones) {
    auto ln = listenControl(ctx, name);
    ASSERT_TRUE(ln) << ln.error().text();
    // Counted before the coroutine is started, so TearDown() waits for it even if no command ever
    // runs.
    ++serving;
    asio::co_spawn(io, control::Serve(ctx, *ln, std::make_shared<FixedHandler>(std::move(s), phones)),
                   [this](std::exception_ptr, auto) { --serving; });
  }
  static control::Status online() {
    return control::Status{true, "AGENTID1", "Study PC", "127.0.0.1:5900", "vnc", "ws://relay.test:8080", ""};
  }

  Context ctx = Context::background(io.get_executor()).withCancel();
  int serving = 0;
};

// The name that answers tells the kind of agent: this one listens on controlName(), so status
// calls it a console agent. Being online means no error is returned.
TEST_F(StatusTest, AnOnlineConsoleAgent) {
  serve(controlName(), online(), 2);
  EXPECT_FALSE(commandWith(statusWith, {}, none));
  EXPECT_EQ(out.text(),
            "Agent:   running in a console\n"
            "Online:  yes\n"
            "ID:      AGENTID1\n"
            "Name:    Study PC\n"
            "Relay:   ws://relay.test:8080\n"
            "Target:  127.0.0.1:5900 (vnc)\n"
            "Set-up:  ok\n"
            "Phones:  2 paired\n");
}

TEST_F(StatusTest, TheServiceOfflineWithASetUpProblem) {
  control::Status s = online();
  s.Online = false;
  s.Setup = "target-down";
  // Listening on the system name makes the same kind of answer count as the service. The variable
  // holds the unique name the fixture gave it.
  serve(std::getenv(systemControlEnv), s, 0);
  Error err = commandWith(statusWith, {}, installed());
  EXPECT_TRUE(err.is(errReported)) << "status 1 when offline, with nothing more said";
  std::string text = out.text();
  EXPECT_NE(text.find("Agent:   running as the service tolvane-agent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Online:  no"), std::string::npos) << text;
  // The text explains the set-up code in words and fills in the target; the JSON below keeps the
  // bare code.
  EXPECT_NE(text.find("Set-up:  nothing answers on 127.0.0.1:5900 (target-down)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Phones:  0 paired\n"), std::string::npos) << text;

  Capture json;
  err = runUntilDone(io, statusWith(Context::background(io.get_executor()), {"-json"}, json.file(), installed()));
  EXPECT_TRUE(err.is(errReported));
  // Parsed values are compared, so the order of the keys and the spacing do not matter, but a
  // missing or extra key does.
  auto v = boost::json::parse(json.text());
  EXPECT_EQ(v, boost::json::parse(R"({"running":true,"service":true,"service_installed":true,"online":false,)"
                                  R"("id":"AGENTID1","name":"Study PC","relay":"ws://relay.test:8080",)"
                                  R"("target":"127.0.0.1:5900","proto":"vnc","setup":"target-down","phones":0})"));
}

TEST_F(StatusTest, OnlineJSONExitsZero) {
  serve(controlName(), online(), 1);
  EXPECT_FALSE(commandWith(statusWith, {"-json"}, none));
  auto v = boost::json::parse(out.text()).as_object();
  EXPECT_EQ(v.at("online"), true);
  // False because the console name answered; the kind of agent follows from that, not from the
  // lookup.
  EXPECT_EQ(v.at("service"), false);
  EXPECT_EQ(v.at("phones"), 1);
}

// Nothing listens on either name, so only the lookup differs between the cases. It changes the
// hint, while the first line and the error stay the same.
TEST_F(StatusTest, NothingRunning) {
  struct Case {
    bool installed;
    const char* hint;
  } cases[] = {
      {true, "The service is installed; start it with: sudo systemctl start tolvane-agent\n"},
      {false, "Start one with: tolvane-agent run -pair (or as a service: sudo tolvane-agent install -relay URL)\n"},
  };
  for (const auto& c : cases) {
    Capture text;
    Error err = runUntilDone(io, statusWith(Context::background(io.get_executor()), {}, text.file(),
                                            c.installed ? installed() : ServiceLookup(none)));
    EXPECT_TRUE(err.is(errReported));
    EXPECT_EQ(text.text(), std::string("The Tolvane agent is not running.\n") + c.hint);
  }
  Capture json;
  Error err = runUntilDone(io, statusWith(Context::background(io.get_executor()), {"-json"}, json.file(), none));
  EXPECT_TRUE(err.is(errReported));
  // Without an agent there is nobody to ask for an id, a relay or phones, so those keys are left
  // out rather than given empty values.
  EXPECT_EQ(boost::json::parse(json.text()),
            boost::json::parse(R"({"running":false,"service":false,"service_installed":false,"online":false})"));
}

}  // namespace service_store_test
}  // namespace tolvane::agentcmd
