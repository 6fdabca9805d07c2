// The Windows service's logic with the system replaced: the service folder and its owner check,
// the service log, the service handler's states and exits, and install and uninstall against a
// stand-in service manager and registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/helpers.h"
#include "control/transport.h"
#include "elevate.h"
#include "file_registry.h"
#include "winservice.h"

namespace tolvane::agentcmd::winsvc {
namespace {

using platform::ServiceExit;
using platform::ServiceRequest;
using platform::ServiceState;
using ::testing::HasSubstr;
using tolvane::testing::Capture;
using tolvane::testing::LogLines;
using tolvane::testing::TempDir;
using tolvane::testing::uniqueControlName;
namespace fs = std::filesystem;

// Folders whose owner and access list the test decides.
struct FakeSecurity : platform::DirSecurity {
  // This map, not the disk, decides whether a folder exists. A test can therefore use a path like
  // /x/Tolvane that was never made, and a folder on the disk counts as absent until its owner is
  // entered here.
  std::map<std::string, std::string> owners;  // existing folders and their owners
  std::map<std::string, std::string> names;   // account names the system knows
  // An error set here makes the matching call fail; an empty one lets the call go on as usual.
  base::Error createErr, ownerErr, protectErr;
  // The access rules handed over, in call order: created fills only when a folder is made,
  // protectedWith only when a protect succeeds. Comparing the two shows which path the code took.
  std::vector<std::string> created, protectedWith;

  base::Result<bool> createDir(const std::string& dir, const std::string& sddl) override {
    // The error is built in place with a tag because the value type is bool and an Error also
    // tests as a bool; the tag leaves no doubt which side of the Result is meant.
    if (createErr) return base::Result<bool>(boost::system::in_place_error, createErr);
    // False means the folder was there already, and the access rule passed in was not applied. The
    // caller has to check the owner and secure the folder itself.
    if (owners.contains(dir)) return false;
    // Makes the last folder of the path only, so the parent has to exist; the tests that get here
    // use a temporary folder as the parent.
    fs::create_directory(dir);
    // A new folder belongs to the Administrators, so a later call for the same path finds an
    // accepted owner.
    owners[dir] = "S-1-5-32-544";
    created.push_back(sddl);
    return true;
  }
  base::Result<std::string> owner(const std::string& dir) override {
    if (ownerErr) return ownerErr;
    // Throws for a folder that is not in the map, so owner may only be asked after createDir or
    // after the test has entered one.
    return owners.at(dir);
  }
  base::Result<void> protect(const std::string&, const std::string& sddl) override {
    if (protectErr) return protectErr;
    // Recorded only on success: a test that sets protectErr finds this list empty.
    protectedWith.push_back(sddl);
    return base::ok();
  }
  // An empty string stands for an account the system cannot name; messages then show the SID
  // itself.
  std::string accountName(const std::string& sid) override { return names.contains(sid) ? names[sid] : ""; }
  // False plays a system whose owners say nothing, where the owner check has to be skipped.
  bool keeps = true;
  bool keepsOwners() override { return keeps; }
};

TEST(ServiceDir, CreatedOrCheckedAndSecured) {
  const std::string dir = "/x/Tolvane";
  TempDir tmp;
  std::string made = tmp / "Tolvane";
  FakeSecurity sec;
  // The folder has no entry in owners, so createDir makes it and returns true, and the rule goes
  // in with the creation instead of through a second call.
  ASSERT_TRUE(prepareServiceDir(sec, made, std::string(installerRule)).has_value());
  EXPECT_EQ(sec.created, std::vector<std::string>{std::string(installerRule)});
  EXPECT_TRUE(sec.protectedWith.empty()) << "a folder just made has its access list already";

  // Existing folders of SYSTEM, the Administrators and LOCAL SERVICE are accepted, and their
  // access list reset to the service rule.
  for (std::string owner : {"S-1-5-18", "S-1-5-32-544", "S-1-5-19"}) {
    FakeSecurity s;
    s.owners[dir] = owner;
    // The rule passed in is the installer's, yet the next check expects the service rule: the
    // argument matters only for a folder that is being made.
    EXPECT_TRUE(prepareServiceDir(s, dir, std::string(installerRule)).has_value()) << owner;
    EXPECT_EQ(s.protectedWith, std::vector<std::string>{std::string(serviceRule)}) << owner;
  }
}

TEST(ServiceDir, UntrustedOwnerIsRefusedNamingTheAccount) {
  const std::string dir = R"(C:\ProgramData\Tolvane)";
  const std::string user = "S-1-5-21-1-2-3-1001";
  // Runs once with a name for the account and once without, since the message has to fall back to
  // the SID.
  for (bool known : {true, false}) {
    FakeSecurity sec;
    sec.owners[dir] = user;
    if (known) sec.names[user] = R"(DESK\alice)";
    auto r = prepareServiceDir(sec, dir, std::string(serviceRule));
    ASSERT_FALSE(r.has_value());
    // The error keeps its type, so callers can tell an untrusted folder from other failures
    // without reading the text, and the owner field holds the SID even when the text shows a name.
    const auto* rec = r.error().as<untrustedDirError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->owner, user);
    EXPECT_EQ(r.error().text(), std::string(dir) + " belongs to " + (known ? R"(DESK\alice)" : user) +
                                    " rather than to an administrator, so what is in it cannot be trusted; delete "
                                    "that folder and try again");
    EXPECT_TRUE(sec.protectedWith.empty()) << "an untrusted folder is left as it is";
  }
  // Where owners say nothing (Wine), the folder is only secured.
  {
    FakeSecurity sec;
    sec.owners[dir] = user;
    sec.keeps = false;
    EXPECT_TRUE(prepareServiceDir(sec, dir, std::string(serviceRule)).has_value());
    EXPECT_EQ(sec.protectedWith, std::vector<std::string>{std::string(serviceRule)});
  }
  // Trusted means exactly the three accounts: the Users group and Everyone are not.
  for (auto sid : {"S-1-5-32-545", "S-1-1-0", "S-1-5-20", "S-1-5-18-1"}) EXPECT_FALSE(trustedOwner(sid)) << sid;
}

TEST(ServiceDir, FailuresSayWhatFailed) {
  const std::string dir = "/x/Tolvane";
  struct Case {
    std::string step, want;
  } cases[] = {{"create", "creating /x/Tolvane: boom"},
               {"owner", "checking who owns /x/Tolvane: boom"},
               {"protect", "securing /x/Tolvane: boom"}};
  // Each round fails one step. The folder exists with an accepted owner, so the steps before the
  // failing one succeed: for "protect", creation returns false, the owner passes, and only then
  // does the error come.
  for (const auto& c : cases) {
    FakeSecurity sec;
    sec.owners[dir] = "S-1-5-19";
    auto boom = base::Error::make("boom");
    if (c.step == "create") sec.createErr = boom;
    if (c.step == "owner") sec.ownerErr = boom;
    if (c.step == "protect") sec.protectErr = boom;
    auto r = prepareServiceDir(sec, dir, std::string(serviceRule));
    ASSERT_FALSE(r.has_value()) << c.step;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().cause().text(), "boom") << "the cause stays reachable";
  }
}

// Reads in binary so sizes and line ends are compared as they are on the disk. A file that cannot
// be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServiceLog, RotatesAtStartOnlyAboveOneMiB) {
  TempDir tmp;
  std::string dir = tmp / "svc/deeper";
  std::string log = dir + "/agent.log", old = log + ".old";
  {
    auto l = openLog(dir);  // makes the folders
    ASSERT_TRUE(l.has_value()) << l.error().text();
    (*l)->print("first");
    (*l)->print("with its own line end\n");
  }
  // The log object went out of scope above, so its lines are in the file before it is read.
  std::string text = readAll(log);
  // Both lines must end in exactly one line end: print adds one to "first" and does not double the
  // one the second text brings along.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d with its own line end\n)")))
      << text;

  // Exactly 1 MiB is appended to; one byte more is moved aside, replacing an older one.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(maxLogSize, 'x');
  // A marker in the old file: it survives if nothing is rotated and is gone if something is.
  std::ofstream(old, std::ios::binary | std::ios::trunc) << "older";
  // The log is opened and closed again within this statement; the size check that follows also
  // shows that opening alone writes nothing.
  ASSERT_TRUE(openLog(dir).has_value());
  EXPECT_EQ(fs::file_size(log), maxLogSize);
  EXPECT_EQ(readAll(old), "older");

  // One byte appended takes the file from maxLogSize to maxLogSize + 1, the smallest size that
  // must rotate.
  std::ofstream(log, std::ios::binary | std::ios::app) << "y";
  {
    auto l = openLog(dir);
    ASSERT_TRUE(l.has_value());
    (*l)->print("after");
  }
  // The old file now has the size of the full log, so it was replaced and not appended to: "older"
  // would have added five bytes.
  EXPECT_EQ(fs::file_size(old), maxLogSize + 1);
  EXPECT_THAT(readAll(log), ::testing::EndsWith(" after\n"));
  // The new log holds one line: 19 characters of time, then " after" and a line end, 26 bytes in
  // all.
  EXPECT_LT(fs::file_size(log), 100u);
}

// The states a service reported, from any thread.
struct Reports {
  // Guards states, which the service's thread fills while the test's thread reads.
  std::mutex mu;
  std::vector<ServiceState> states;
  // The returned function points back to this object, so Reports has to outlive the service that
  // reports through it.
  platform::ServiceReporter reporter() {
    return [this](ServiceState s) {
      std::lock_guard lock(mu);
      states.push_back(s);
    };
  }
  // Returns a copy taken under the lock, so the caller can compare it while more states arrive.
  std::vector<ServiceState> get() {
    std::lock_guard lock(mu);
    return states;
  }
  // Polls until at least n states are in, 600 times 50 ms or 30 seconds at most. The count is of
  // all states so far, not of new ones, so callers wait for 2 and later for 3.
  bool waitFor(std::size_t n) {
    for (int i = 0; i < 600 && get().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return get().size() >= n;
  }
};

struct ExecuteTest : ::testing::Test {
  TempDir tmp;
  ServiceRuntime rt;
  ServiceArgs args{"ws://" + tolvane::testing::closedPort(), tolvane::testing::closedPort(), "Front Desk"};
  platform::ServiceRequests requests;
  Reports reports;
  LogLines log;
  ExecuteTest() {
    // Each test gets its own folder and control name, so an agent running on the same computer, or
    // another test, does not get in the way.
    rt.dir = tmp.str();
    rt.controlAddr = uniqueControlName();
  }
};

TEST_F(ExecuteTest, RunsUntilStoppedAndAnswersRequests) {
  // The starting value matches none of the results expected in these tests, so a pass shows that
  // Execute really returned one.
  ServiceExit exit{true, 99};
  std::thread service([&] { exit = Execute(args, requests, reports.reporter(), log.sink(), rt); });
  ASSERT_TRUE(reports.waitFor(2));
  EXPECT_EQ(reports.get(), (std::vector{ServiceState::StartPending, ServiceState::Running}));

  // A request the service does not announce is ignored; interrogate gets the last state.
  requests.push(ServiceRequest::Other);
  // Sent after the ignored request, so the third state is the answer to this one. Had the first
  // been answered as well, the full list checked at the end would be one longer.
  requests.push(ServiceRequest::Interrogate);
  ASSERT_TRUE(reports.waitFor(3));
  EXPECT_EQ(reports.get().back(), ServiceState::Running);

  // The relay is unreachable, and still it stops at once.
  auto asked = std::chrono::steady_clock::now();
  requests.push(ServiceRequest::Stop);
  service.join();
  // Five seconds is also how long the service waits for a slow agent. Ending sooner shows that the
  // agent itself noticed the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // Safe to read only after join, as the service's thread writes it. A stop that was asked for
  // gives false and 0; the failures tested below give true with a code.
  EXPECT_EQ(exit, (ServiceExit{false, 0}));
  // The second Running is the answer to the interrogate request; the ignored one left no trace.
  EXPECT_EQ(reports.get(), (std::vector{ServiceState::StartPending, ServiceState::Running, ServiceState::Running,
                                        ServiceState::StopPending}));
  EXPECT_EQ(log.count("service started (tolvane-agent "), 1) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.has("service stopped"));
  EXPECT_TRUE(fs::exists(tmp / "identity.pem")) << "the agent's key lives in the service folder";
}

// An agent that does not notice the stop: the service waits 5 seconds for it, no longer, and
// then says it stopped.
TEST_F(ExecuteTest, AnAgentSlowToStopIsLeftAfterFiveSeconds) {
  // Pins the default limit, on which the time bounds below rest; this test does not set its own.
  ASSERT_EQ(rt.stopLimit, std::chrono::seconds(5));
  // Atomic because the service's side sets it and the test's thread reads it.
  std::atomic<bool> serving{false};
  // Takes the place of the real agent, so the test decides when it ends.
  rt.serve = [&serving](Context, AgentPtr, std::string) -> asio::awaitable<Error> {
    serving = true;
    // Sixty seconds lies far beyond the upper bound of 8 checked below, so an earlier return can
    // only come from the service giving up on the agent.
    asio::steady_timer slow(co_await asio::this_coro::executor, std::chrono::seconds(60));
    boost::system::error_code ec;
    co_await slow.async_wait(asio::redirect_error(asio::use_awaitable, ec));  // deaf to the signal
    co_return Error();
  };
  ServiceExit exit{true, 99};
  std::thread service([&] { exit = Execute(args, requests, reports.reporter(), log.sink(), rt); });
  ASSERT_TRUE(reports.waitFor(2));
  EXPECT_TRUE(serving);
  auto asked = std::chrono::steady_clock::now();
  requests.push(ServiceRequest::Stop);
  service.join();
  auto took = std::chrono::steady_clock::now() - asked;
  // A tenth of a second is allowed below the 5 second limit, so small timing differences do not
  // fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
  // Giving up on the agent still counts as an ordinary stop: no error code that would look like a
  // failure.
  EXPECT_EQ(exit, (ServiceExit{false, 0}));
  EXPECT_EQ(reports.get(), (std::vector{ServiceState::StartPending, ServiceState::Running, ServiceState::StopPending}));
  EXPECT_TRUE(log.has("service stopped"));
  // That line belongs to an agent that came back by itself, which this one did not do before the
  // service ended.
  EXPECT_EQ(log.count("agent stopped"), 0);
}

TEST_F(ExecuteTest, ShutdownStopsItToo) {
  // No second thread is needed: the request is already queued when Execute starts, so the call
  // below returns by itself.
  requests.push(ServiceRequest::Shutdown);  // waits until the service runs
  ServiceExit exit = Execute(args, requests, reports.reporter(), log.sink(), rt);
  EXPECT_EQ(exit, (ServiceExit{false, 0}));
  EXPECT_TRUE(log.has("service stopped"));
}

TEST_F(ExecuteTest, UnreadableIdentityEndsWithCodeOne) {
  // The file exists but holds no key. It must lead to an error and not to a fresh key, which would
  // give the agent a new identity.
  std::ofstream(tmp / "identity.pem") << "not a key";
  ServiceExit exit = Execute(args, requests, reports.reporter(), log.sink(), rt);
  EXPECT_EQ(exit, (ServiceExit{true, 1}));
  ASSERT_EQ(log.count("cannot start: "), 1) << ::testing::PrintToString(log.lines());
  // The key is loaded before Running is reported, so a service that cannot start never claims to
  // run.
  EXPECT_EQ(reports.get(), std::vector{ServiceState::StartPending});
}

TEST_F(ExecuteTest, TakenControlChannelEndsWithCodeTwo) {
  boost::asio::io_context io;
  // Holds the control name until the end of the test. Listening is enough to occupy it, so the io
  // context is never run.
  auto taken = control::Listen(io.get_executor(), rt.controlAddr);
  ASSERT_TRUE(taken.has_value());
  ServiceExit exit = Execute(args, requests, reports.reporter(), log.sink(), rt);
  EXPECT_EQ(exit, (ServiceExit{true, 2}));
  EXPECT_EQ(log.count("agent stopped: another Tolvane agent is already running on this computer: "), 1)
      << ::testing::PrintToString(log.lines());
}

// Runs the service command up to the point where it hands over to the system, with the folder and
// its owner under the test's control.
struct ServiceCommand : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<FakeSecurity> sec = std::make_shared<FakeSecurity>();
  bool started = true;
  int dispatched = 0;
  // The functions read the fields when they are called, so a test can change started after setting
  // up; sec is shared, so the test and the command see the same fake.
  ServiceSystem sys() {
    return ServiceSystem{[this] { return started; }, sec, tmp / "Tolvane",
                         [this](const std::string& name, platform::ServiceMain) -> base::Result<void> {
                           EXPECT_EQ(name, "TolvaneAgent");
                           // Only counts the call and does not run the service's main function, so
                           // these tests cover the command's own checks and not Execute.
                           ++dispatched;
                           return base::ok();
                         }};
  }
};

TEST_F(ServiceCommand, FromAConsoleItTouchesNothing) {
  started = false;
  // The arguments are fine; the refusal comes from not being started by the system, before the
  // folder is made.
  Error err = serviceWith({"-name", "X"}, sys());
  EXPECT_EQ(err.text(), std::string(notStartedByWindows));
  EXPECT_FALSE(fs::exists(tmp / "Tolvane"));
  EXPECT_EQ(dispatched, 0);
}

TEST_F(ServiceCommand, UntrustedFolderStopsItBeforeTheLog) {
  fs::create_directory(tmp / "Tolvane");
  // Both the folder on the disk and this entry are needed: the log would be written to the one,
  // the owner check reads the other.
  sec->owners[tmp / "Tolvane"] = "S-1-5-21-9-9-9-1001";
  Error err = serviceWith({}, sys());
  ASSERT_NE(err.as<untrustedDirError>(), nullptr) << err.text();
  // The log lives in the folder being checked, so the owner has to be settled before anything is
  // written there.
  EXPECT_FALSE(fs::exists(tmp / "Tolvane/agent.log"));
  EXPECT_EQ(dispatched, 0);
}

TEST_F(ServiceCommand, AFolderNotSecuredIsLoggedAndTheServiceRuns) {
  fs::create_directory(tmp / "Tolvane");
  sec->owners[tmp / "Tolvane"] = "S-1-5-19";
  // Unlike a wrong owner, a failed access list is not fatal: the folder still belongs to an
  // accepted account, so the failure is logged and the service goes on.
  sec->protectErr = base::Error::make("access denied");
  Error err = serviceWith({}, sys());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(dispatched, 1);
  EXPECT_THAT(readAll(tmp / "Tolvane/agent.log"),
              HasSubstr(" could not restrict access to " + (tmp / "Tolvane") + ": securing " + (tmp / "Tolvane") +
                        ": access denied\n"));
}

// ---- install and uninstall ----

struct FakeManager;
// A handle to the one service that FakeManager holds. It keeps no state of its own, so several
// handles see the same service, and each counts as open from construction to destruction.
struct FakeService : platform::Service {
  FakeManager* m;
  explicit FakeService(FakeManager* mgr);
  ~FakeService() override;
  base::Result<void> setRestartPolicy(const platform::RestartPolicy& p) override;
  base::Result<void> start() override;
  base::Result<void> stop() override;
  base::Result<ServiceState> state() override;
  base::Result<void> remove() override;
  bool markedForDeletion() override;
};

// The state behind all connections and handles, which survives from one install or uninstall to
// the next. Those objects point to it, so it must outlive them.
struct FakeManager {
  std::optional<platform::ServiceSettings> settings;  // the installed service
  platform::RestartPolicy policy;
  ServiceState state = ServiceState::Stopped;
  int stopPolls = 0;     // state queries after a stop until it reports stopped (-1: never)
  base::Error startErr;  // a start that fails
  // Counts state queries over the manager's whole life, not from the stop, so a test that depends
  // on stopPolls begins with a fresh manager.
  int queries = 0;
  bool deleted = false;
  // A service marked for deletion that goes at the given open (-1: never).
  bool marked = false;
  // The count of opens goes up only while the service is marked, and it is not reset between
  // waits.
  int goneAtOpen = -1, opens = 0;
  int handles = 0;               // handles open now
  bool heldWhileWaiting = false;  // a handle stayed open while the service was waiting to go

  std::function<base::Result<std::unique_ptr<platform::ServiceManager>>()> connector();
};

FakeService::FakeService(FakeManager* mgr) : m(mgr) { ++m->handles; }
FakeService::~FakeService() { --m->handles; }
bool FakeService::markedForDeletion() { return m->marked; }
base::Result<void> FakeService::setRestartPolicy(const platform::RestartPolicy& p) {
  m->policy = p;
  return base::ok();
}
base::Result<void> FakeService::start() {
  // Leaves the state and the settings alone, as a service that fails to start is still installed.
  if (m->startErr) return m->startErr;
  m->state = ServiceState::Running;
  return base::ok();
}
base::Result<void> FakeService::stop() {
  // Only a running service can be stopped. Uninstall meets this error when the service is already
  // stopped and has to go on regardless.
  if (m->state != ServiceState::Running) return base::Error::make("the service has not been started");
  m->state = ServiceState::StopPending;
  return base::ok();
}
base::Result<ServiceState> FakeService::state() {
  ++m->queries;
  // With stopPolls 3, queries 1 to 3 report StopPending and the fourth reports Stopped; with 0 the
  // first one does, and with -1 none.
  if (m->state == ServiceState::StopPending && m->stopPolls >= 0 && m->queries > m->stopPolls) {
    m->state = ServiceState::Stopped;
  }
  return m->state;
}
base::Result<void> FakeService::remove() {
  // Kept apart from settings, which are also empty when nothing was ever installed; this flag
  // proves that remove was called.
  m->deleted = true;
  m->settings.reset();
  return base::ok();
}

struct FakeConnection : platform::ServiceManager {
  FakeManager* m;
  explicit FakeConnection(FakeManager* mgr) : m(mgr) {}
  base::Result<std::unique_ptr<platform::Service>> open(const std::string& name) override {
    // With goneAtOpen 4, opens 1 to 3 still find the service; the fourth clears the settings and
    // falls through to "no such service" below. With -1 the count never matches.
    if (m->marked && ++m->opens == m->goneAtOpen) {
      m->marked = false;
      m->settings.reset();
    }
    if (!m->settings || m->settings->name != name) return base::Error::make("no such service");
    // Checked before the new handle is counted, so any handle here is one left from an earlier
    // open. A caller that waits must close its handle between tries.
    if (m->marked && m->handles > 0) m->heldWhileWaiting = true;
    return std::unique_ptr<platform::Service>(new FakeService(m));
  }
  base::Result<std::unique_ptr<platform::Service>> create(const platform::ServiceSettings& s) override {
    // Replaces whatever was installed without complaint, so refusing a second install is up to the
    // code under test, which has to open the service first.
    m->settings = s;
    return std::unique_ptr<platform::Service>(new FakeService(m));
  }
};

// Each call makes a new connection to the same manager, so what one command installs the next one
// finds.
std::function<base::Result<std::unique_ptr<platform::ServiceManager>>()> FakeManager::connector() {
  return [this]() -> base::Result<std::unique_ptr<platform::ServiceManager>> {
    return std::unique_ptr<platform::ServiceManager>(new FakeConnection(this));
  };
}

// Runs install and uninstall against a temporary folder that holds the download, the program
// folder, the service folder and the registry, with a clock that moves only when the code sleeps.
struct Install : ::testing::Test {
  TempDir tmp;
  FakeManager mgr;
  std::shared_ptr<FakeSecurity> sec = std::make_shared<FakeSecurity>();
  std::string source = tmp / "download";
  std::string program = tmp / "Program Files/Tolvane";
  std::string state = tmp / "Tolvane";
  std::chrono::steady_clock::time_point clock{};
  base::Duration slept{};
  LogLines log;
  Capture out;

  Install() {
    fs::create_directories(source);
    std::ofstream(source + "/tolvane-agent.exe") << "agent program";
    fs::create_directories(tmp.path / "registry" / "SOFTWARE" / "Microsoft" / "Windows" / "CurrentVersion" / "Run");
  }
  // Built afresh for each command, as separate runs would be; what has to last lies in the fixture
  // and on the disk, including the registry's folder.
  InstallSystem sys() {
    InstallSystem s;
    s.connect = mgr.connector();
    s.security = sec;
    s.registry = std::make_shared<testing::FileRegistry>(tmp.path / "registry");
    s.executablePath = [this]() -> base::Result<std::string> { return source + "/tolvane-agent.exe"; };
    s.serviceDir = state;
    s.programDir = program;
    // Sleeping only adds to the clock that now returns, so a wait of 15 seconds runs out at once,
    // and slept tells exactly how long it would have taken.
    s.sleep = [this](base::Duration d) {
      slept += d;
      clock += d;
    };
    s.now = [this] { return clock; };
    return s;
  }
  // Gives an error both when the key cannot be opened and when it has no such value, so a missing
  // sign-in entry shows as no value.
  base::Result<std::string> runEntry() {
    auto key = sys().registry->openKey(runKey, platform::KeyAccess::Read);
    if (!key) return key.error();
    return (*key)->readString("Tolvane");
  }
};

TEST_F(Install, RegistersStartsAndSaysWhereThingsAre) {
  Error err = installWith({"-relay", "wss://relay.example", "-name", "Front Desk", "-report", "r.txt"}, sys(),
                          out.file(), log.sink());
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(mgr.settings);
  const auto& s = *mgr.settings;
  EXPECT_EQ(s.name, "TolvaneAgent");
  EXPECT_EQ(s.displayName, "Tolvane Agent");
  EXPECT_EQ(s.description, std::string(serviceDescription));
  EXPECT_EQ(s.account, R"(NT AUTHORITY\LocalService)");
  // The folder holds a space, the name too: each stays one argument, and no -target.
  EXPECT_EQ(s.commandLine, "\"" + program + "/tolvane-agent.exe\" service -relay wss://relay.example -name \"Front Desk\"");
  // Three restarts, each after 10 seconds; the failure count starts again after 86400 seconds, one
  // day.
  EXPECT_EQ(mgr.policy.restartDelays, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(10000))));
  EXPECT_EQ(mgr.policy.resetAfter, std::chrono::seconds(86400));
  // The service says when it stops with an error, so the restarts must follow that, not only a crash.
  EXPECT_TRUE(mgr.policy.onOwnFailures);
  EXPECT_EQ(mgr.state, ServiceState::Running);
  EXPECT_EQ(readAll(program + "/tolvane-agent.exe"), "agent program");
  EXPECT_EQ(sec->created, std::vector<std::string>{std::string(installerRule)});
  EXPECT_EQ(out.text(),
            "Installed and started \"Tolvane Agent\" as \"Front Desk\", forwarding to Remote Desktop, or a VNC server "
            "on port 5900, whichever answers.\n"
            "Its key, paired phones and log are in " + state + ".\n"
            "Pair a phone with: tolvane-agent pair\n");
  // Without a tray beside the program there is no tray and no sign-in entry, and nothing is said.
  EXPECT_FALSE(fs::exists(program + "/tolvane-tray.exe"));
  EXPECT_FALSE(runEntry().has_value());
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());

  // A second install is refused and changes nothing.
  std::ofstream(source + "/tolvane-agent.exe") << "newer program";
  Error again = installWith({"-relay", "wss://other"}, sys(), out.file(), log.sink());
  EXPECT_EQ(again.text(), "the service is already installed (uninstall first)");
  EXPECT_EQ(mgr.settings->commandLine, s.commandLine);
  EXPECT_EQ(readAll(program + "/tolvane-agent.exe"), "agent program");
}

// Right after uninstall (an upgrade runs it and then install) the service can still be there,
// marked for deletion until its process has ended: install waits for it to go, 15 s at most.
TEST_F(Install, WaitsForAServiceThatIsOnItsWayOut) {
  ASSERT_FALSE(installWith({"-name", "Old"}, sys(), out.file(), log.sink()));
  mgr.marked = true;
  // Opens 1, 2 and 3 find the service marked, with a pause of 300 ms after each, and the fourth
  // finds it gone: 900 ms in all.
  mgr.goneAtOpen = 4;
  Error err = installWith({"-name", "New"}, sys(), out.file(), log.sink());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(slept, std::chrono::milliseconds(900));
  EXPECT_FALSE(mgr.heldWhileWaiting) << "a handle held open keeps the service from going";
  EXPECT_THAT(mgr.settings->commandLine, ::testing::EndsWith(" -name New"));

  // One that never goes.
  mgr.marked = true;
  // The count of opens goes on from the first wait, but it can never reach -1, so only the time
  // limit ends this one.
  mgr.goneAtOpen = -1;
  slept = {};
  err = installWith({"-name", "Newer"}, sys(), out.file(), log.sink());
  EXPECT_EQ(err.text(), "the service is still being removed; try again once it has gone");
  EXPECT_GE(slept, std::chrono::seconds(15));
  // The limit may be passed by part of a pause, but not by a whole second.
  EXPECT_LT(slept, std::chrono::seconds(16));
  EXPECT_THAT(mgr.settings->commandLine, ::testing::EndsWith(" -name New"));

  // One that is simply installed is refused at once.
  mgr.marked = false;
  slept = {};
  // Being installed is not enough to wait for: without the deletion mark the service would not go
  // away, so waiting could not help.
  EXPECT_EQ(installWith({}, sys(), out.file(), log.sink()).text(), "the service is already installed (uninstall first)");
  EXPECT_EQ(slept, base::Duration(0));
}

TEST_F(Install, TargetAndDefaults) {
  // No -relay is given, so the address comes from the environment and is written into the command
  // line. The service then does not depend on the installing user's environment.
  tolvane::testing::ScopedEnv relay("TOLVANE_RELAY", "wss://from-env.example");
  ASSERT_FALSE(installWith({"-target", "127.0.0.1:5900"}, sys(), out.file(), log.sink()));
  // Without -name the computer's name is used, quoted by the same rule as a given one, so the
  // check holds whatever this computer is called.
  EXPECT_EQ(mgr.settings->commandLine, "\"" + program + "/tolvane-agent.exe\" service -relay wss://from-env.example -name " +
                                           quoteArg(hostname()) + " -target 127.0.0.1:5900");
  EXPECT_THAT(out.text(), HasSubstr(", forwarding to 127.0.0.1:5900.\n"));
}

TEST_F(Install, TrayBesideIsCopiedAndStartsAtSignIn) {
  std::ofstream(source + "/tolvane-tray.exe") << "tray program";
  ASSERT_FALSE(installWith({}, sys(), out.file(), log.sink()));
  EXPECT_EQ(readAll(program + "/tolvane-tray.exe"), "tray program");
  auto entry = runEntry();
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  // The path holds a space, so the entry needs the quotes to stay one program name.
  EXPECT_EQ(*entry, "\"" + program + "/tolvane-tray.exe\"");

  // uninstall takes the programs and the entry away and keeps the service folder.
  fs::create_directories(state);
  // The fake manager runs no service, so the test writes the files a running one would have left.
  std::ofstream(state + "/identity.pem") << "key";
  std::ofstream(state + "/devices.json") << "[]";
  Capture out2;
  ASSERT_FALSE(uninstallWith({}, sys(), out2.file()));
  EXPECT_TRUE(mgr.deleted);
  EXPECT_FALSE(fs::exists(program + "/tolvane-agent.exe"));
  EXPECT_FALSE(fs::exists(program + "/tolvane-tray.exe"));
  EXPECT_FALSE(runEntry().has_value());
  EXPECT_TRUE(fs::exists(state + "/identity.pem") && fs::exists(state + "/devices.json"));
  EXPECT_EQ(out2.text(), "Removed \"Tolvane Agent\". Its key and paired phones are still in " + state + ".\n");
}

// A reinstall while the tray runs: its file cannot be replaced, the one in the program folder
// stays, and it still starts at sign-in.
TEST_F(Install, ATrayThatCannotBeReplacedStillStartsAtSignIn) {
  std::ofstream(source + "/tolvane-tray.exe") << "tray program";
  // A file cannot be copied over a folder, so the copy fails here on any system, without needing a
  // running program.
  fs::create_directories(program + "/tolvane-tray.exe");  // stands for a file the running tray holds
  ASSERT_FALSE(installWith({}, sys(), out.file(), log.sink()));
  // The install above succeeded and the entry is there: a tray that cannot be updated costs a log
  // line, not the install.
  auto entry = runEntry();
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  EXPECT_EQ(*entry, "\"" + program + "/tolvane-tray.exe\"");
  ASSERT_EQ(log.lines().size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("the tray app was not updated (is it running?): copying "
                                                    "tolvane-tray.exe to " + program + ": "));
  EXPECT_THAT(log.lines()[0], ::testing::EndsWith("; the running tray keeps the old version until it restarts"));
}

TEST_F(Install, RefusalsAndFailures) {
  // An untrusted service folder: nothing installed, not even the program.
  sec->owners[state] = "S-1-5-21-1-1-1-1000";
  Error err = installWith({}, sys(), out.file(), log.sink());
  EXPECT_NE(err.as<untrustedDirError>(), nullptr) << err.text();
  EXPECT_FALSE(mgr.settings);
  // The service folder is checked before the program is copied, so a refusal leaves nothing to
  // clean up.
  EXPECT_FALSE(fs::exists(program));

  // A service that does not start stays installed.
  sec->owners.clear();
  mgr.startErr = base::Error::make("the service did not respond");
  err = installWith({}, sys(), out.file(), log.sink());
  EXPECT_EQ(err.text(), "installed, but it did not start: the service did not respond");
  EXPECT_TRUE(mgr.settings);

  // No service manager.
  InstallSystem broken = sys();
  // The service from the step above is still installed, yet both commands report the connection:
  // they fail before they can ask about it.
  broken.connect = []() -> base::Result<std::unique_ptr<platform::ServiceManager>> {
    return base::Error::make("access is denied");
  };
  EXPECT_EQ(installWith({}, broken, out.file(), log.sink()).text(), "cannot reach the service manager: access is denied");
  EXPECT_EQ(uninstallWith({}, broken, out.file()).text(), "cannot reach the service manager: access is denied");
}

TEST_F(Install, UninstallWaitsForTheStopAtMostTenSeconds) {
  EXPECT_EQ(uninstallWith({}, sys(), out.file()).text(), "the service is not installed");

  // The pauses are 300 ms. Three pending queries give 900 ms; for a service that never stops, 33
  // pauses are only 9.9 s, so the 34th passes the limit at 10.2 s.
  struct Case {
    ServiceState running;
    int stopPolls;
    base::Duration wantSlept;
  } cases[] = {
      {ServiceState::Running, 3, std::chrono::milliseconds(900)},  // stopped at the fourth query
      {ServiceState::Running, -1, std::chrono::milliseconds(10200)},  // never: deleted after 10 s anyway
      {ServiceState::Stopped, 0, base::Duration(0)},  // the stop is refused: no wait
  };
  for (const auto& c : cases) {
    // Clears the count of queries and the deleted flag of the round before, on which the expected
    // times and the check below depend.
    mgr = FakeManager{};
    ASSERT_FALSE(installWith({}, sys(), out.file(), log.sink()));
    // Install leaves the service running, so the third case has to set it to stopped to have the
    // stop refused.
    mgr.state = c.running;
    mgr.stopPolls = c.stopPolls;
    slept = {};
    Error err = uninstallWith({}, sys(), out.file());
    EXPECT_FALSE(err) << err.text();
    // Holds in all three cases: neither a refused stop nor one that never ends keeps the service
    // from being removed.
    EXPECT_TRUE(mgr.deleted);
    EXPECT_EQ(slept, c.wantSlept) << c.stopPolls;
  }
}

TEST(CopyFile, OntoItselfAndFailures) {
  TempDir tmp;
  std::string dir = tmp / "Dir";
  fs::create_directory(dir);
  std::ofstream(dir + "/a.exe") << "program";
  // The same file under another spelling: nothing copied, nothing truncated.
  EXPECT_TRUE(copyFile(dir + "/a.exe", tmp / "dir/./A.EXE").has_value());
  // There is no folder x; the path leads to the same file once the step up is folded away.
  EXPECT_TRUE(copyFile(dir + "/a.exe", tmp / "x/../Dir/a.exe").has_value());
  // Opening the destination for writing would have emptied the source before it was read.
  EXPECT_EQ(readAll(dir + "/a.exe"), "program");

  EXPECT_FALSE(copyFile(dir + "/missing.exe", tmp / "out/m.exe").has_value());
  // A failed copy must not leave an empty program behind that looks installed.
  EXPECT_FALSE(fs::exists(tmp / "out/m.exe"));

  // The destination is a folder: the copy error names the file and the folder.
  fs::create_directories(tmp / "to/a.exe");
  auto r = copyFile(dir + "/a.exe", tmp / "to/a.exe");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("copying a.exe to " + (tmp / "to") + ": "));

  // The folders missing on the way are made, and the copy may have another name than its source.
  ASSERT_TRUE(copyFile(dir + "/a.exe", tmp / "new/deeper/b.exe").has_value());
  EXPECT_EQ(readAll(tmp / "new/deeper/b.exe"), "program");
  EXPECT_TRUE(fileExists(tmp / "new/deeper/b.exe"));
  EXPECT_FALSE(fileExists(tmp / "new/deeper/c.exe"));
}

}  // namespace
}  // namespace tolvane::agentcmd::winsvc
