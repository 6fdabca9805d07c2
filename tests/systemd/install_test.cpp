// install and uninstall against a scratch root, with the system calls recorded.
#include "helpers.h"

namespace tolvane::testing {
namespace {

using base::Error;
using agentcmd::installWith;
using agentcmd::ServiceLayout;
using agentcmd::uninstallWith;
using agentcmd::UnitSettings;
using agentcmd::unitText;

// A scratch root with a freshly built program outside it.
struct Scratch {
  // The program is put in a second folder, outside the root, so that install has to copy it in; a
  // test of the packaged case points sys.self inside the root instead.
  Scratch() {
    layout.root = root.path.string();
    sys.self = (build.path / "tolvane-agent").string();
    writeAll(sys.self, "#!agent program\n");
  }
  // Turns a path as it would be on a real system into its place under the scratch root, for
  // checking files without touching the machine's own.
  fs::path at(const std::string& p) const { return layout.under(p); }
  // An Error is true when something failed, so ASSERT_FALSE(install(...)) below means that it
  // succeeded. Repeated calls share sys and out, so recorded calls and printed text add up across
  // them.
  Error install(const agentcmd::Args& args) { return installWith(args, layout, sys, out.file()); }
  Error uninstall() { return uninstallWith({}, layout, sys, out.file()); }

  TempDir root, build;
  ServiceLayout layout;
  FakeSystem sys;
  Output out;
};

// Each test gets a fresh Scratch through inheritance, and its members can be used without a
// prefix.
class Install : public ::testing::Test, public Scratch {};

TEST_F(Install, CopiesWritesTheUnitEnablesStartsAndSaysWhereThingsAre) {
  ASSERT_FALSE(install({"-relay", "wss://r.example", "-name", "Front Desk"}));
  // The comparison covers the whole list, so an extra, missing or reordered call fails. The order
  // matters: the account needs its group, and systemd must reload before it can enable and start a
  // newly written unit.
  EXPECT_EQ(sys.calls, (std::vector<std::string>{
                           "managerReady",
                           "addGroup tolvane",
                           "addUser tolvane-agent tolvane /var/lib/tolvane-agent",
                           "systemctl daemon-reload",
                           "systemctl enable tolvane-agent.service",
                           "systemctl start tolvane-agent.service",
                       }));
  fs::path program = at("/usr/local/bin/tolvane-agent");
  EXPECT_EQ(readAll(program), "#!agent program\n");
  EXPECT_EQ(modeOf(program), 0755u);
  // Holds only when the tests run as root, since the file belongs to whoever writes it.
  EXPECT_EQ(ownerOf(program), 0u);
  fs::path unit = at("/etc/systemd/system/tolvane-agent.service");
  // The unit names the program by its real path, without the scratch root: the root only shifts
  // where files are written, not what they say.
  EXPECT_EQ(readAll(unit), unitText(UnitSettings{"/usr/local/bin/tolvane-agent", "wss://r.example", "Front Desk", ""}));
  EXPECT_EQ(modeOf(unit), 0644u);
  // Nothing else is left in the folders it wrote to (no half-written copies).
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
  // One entry means the unit alone; a temporary file left beside it would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(unit.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(out.text(),
            "Installed and started \"Tolvane Agent\" as \"Front Desk\", forwarding to Remote Desktop, or a VNC server "
            "on port 5900, whichever answers.\n"
            "Its key and paired phones are in /var/lib/tolvane-agent, its log in the journal (journalctl -u "
            "tolvane-agent).\n"
            "The service runs /usr/local/bin/tolvane-agent as the account tolvane-agent; its unit is "
            "/etc/systemd/system/tolvane-agent.service.\n"
            "Root and the members of the group tolvane may pair phones; add a user with: sudo usermod -aG tolvane "
            "USER\n"
            "Pair a phone with: tolvane-agent pair\n");
}

TEST_F(Install, TargetAndPrefixReachTheUnit) {
  // The prefix gets "/bin/tolvane-agent" added to it, so "/opt/tolvane" gives
  // "/opt/tolvane/bin/tolvane-agent", both on disk and in the unit.
  ASSERT_FALSE(install({"-prefix", "/opt/tolvane", "-target", "127.0.0.1:5900", "-name", "pc", "-relay", "ws://x"}));
  EXPECT_TRUE(fs::exists(at("/opt/tolvane/bin/tolvane-agent")));
  EXPECT_FALSE(fs::exists(at("/usr/local/bin/tolvane-agent")));
  EXPECT_EQ(readAll(at("/etc/systemd/system/tolvane-agent.service")),
            unitText(UnitSettings{"/opt/tolvane/bin/tolvane-agent", "ws://x", "pc", "127.0.0.1:5900"}));
  // A given target replaces the words about Remote Desktop or a VNC server that the message has
  // without one.
  EXPECT_NE(out.text().find("as \"pc\", forwarding to 127.0.0.1:5900.\n"), std::string::npos) << out.text();
}

TEST_F(Install, ThePackagedProgramIsUsedWhereItIs) {
  // Now the running program already lies inside the root, at the packaged place, so no copy is
  // expected and the unit must point at it directly.
  sys.self = at("/usr/bin/tolvane-agent").string();
  writeAll(sys.self, "#!packaged\n");
  ASSERT_FALSE(install({"-relay", "ws://x", "-name", "pc"}));
  EXPECT_FALSE(fs::exists(at("/usr/local/bin/tolvane-agent")));
  EXPECT_EQ(readAll(at("/etc/systemd/system/tolvane-agent.service")),
            unitText(UnitSettings{"/usr/bin/tolvane-agent", "ws://x", "pc", ""}));

  ASSERT_FALSE(uninstall());
  EXPECT_EQ(readAll(at("/usr/bin/tolvane-agent")), "#!packaged\n");  // the package's, not ours to remove
}

TEST_F(Install, RefusalsChangeNothing) {
  // The calls column shows how far install got: without root it stops before asking for the
  // service manager at all, and in the other cases right after managerReady, before any group or
  // user is added.
  struct Case {
    std::string name;
    std::function<void(Scratch&)> setup;
    // Left empty where the message contains the scratch path, which is known only once the case
    // has its own Scratch; the loop then builds the text.
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"not root", [](Scratch& t) { t.sys.root = false; },
       "install needs root; run it with sudo: sudo tolvane-agent install", {}},
      {"no systemd", [](Scratch& t) { t.sys.failOn = "managerReady"; },
       "cannot reach the service manager: managerReady: it failed", {"managerReady"}},
      {"a unit of somebody else's",
       [](Scratch& t) { writeAll(t.at("/etc/systemd/system/tolvane-agent.service"), "[Unit]\n"); },
       "/etc/systemd/system/tolvane-agent.service is not one that tolvane-agent install wrote; remove it first (sudo "
       "tolvane-agent uninstall)",
       {"managerReady"}},
      {"folder of a stranger",
       [](Scratch& t) {
         fs::create_directories(t.at("/var/lib/tolvane-agent"));
         // No service account is set in this Scratch, so nobody cannot be taken for it and counts
         // as a stranger.
         ASSERT_EQ(::chown(t.at("/var/lib/tolvane-agent").c_str(), nobodyUID, nogroupGID), 0);
       },
       "", {"managerReady"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that files or settings from one refusal cannot influence the
    // next.
    Scratch t;
    c.setup(t);
    // One case starts with a foreign unit in place, so "unchanged" is judged against the state
    // before the call rather than against absence.
    auto unitBefore = fs::exists(t.at("/etc/systemd/system/tolvane-agent.service"));
    Error err = t.install({"-relay", "ws://x"});
    ASSERT_TRUE(err);
    std::string want = c.want.empty() ? t.at("/var/lib/tolvane-agent").string() +
                                            " belongs to nobody rather than to an administrator, so what is in it "
                                            "cannot be trusted; delete that folder and try again"
                                      : c.want;
    EXPECT_EQ(err.text(), want);
    EXPECT_EQ(t.sys.calls, c.calls);
    EXPECT_FALSE(fs::exists(t.at("/usr/local/bin/tolvane-agent")));
    EXPECT_EQ(fs::exists(t.at("/etc/systemd/system/tolvane-agent.service")), unitBefore);
    EXPECT_EQ(t.out.text(), "");
    // Besides its text the error must keep its type, so that code calling install can recognise
    // this refusal.
    if (c.name == "folder of a stranger") {
      EXPECT_NE(err.as<agentcmd::untrustedDirError>(), nullptr);
    }
  }
}

TEST_F(Install, AFolderOfTheServiceAccountIsKeptAndClosed) {
  // Makes the fake's userID return 4242 for the service account, which matches the owner set on
  // the folder below. No such user has to exist on the machine.
  sys.account = 4242;
  fs::path state = at("/var/lib/tolvane-agent");
  writeAll(state / "identity.pem", "key");
  ASSERT_EQ(::chown(state.c_str(), 4242, 4242), 0);
  // Deliberately too open: install must tighten it to 0700 while leaving the owner and the key as
  // they are.
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  ASSERT_FALSE(install({"-relay", "ws://x"}));
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(ownerOf(state), 4242u);
  EXPECT_EQ(readAll(state / "identity.pem"), "key");
}

TEST_F(Install, AFailedStartLeavesTheServiceInstalledAndSaysSo) {
  // Matched against the complete command text, so only the start fails and the reload and enable
  // before it succeed.
  sys.failOn = "systemctl start tolvane-agent.service";
  Error err = install({"-relay", "ws://x"});
  EXPECT_EQ(err.text(), "installed, but it did not start: systemctl start tolvane-agent.service: it failed");
  // A failed start is not rolled back: unit and program stay, which is what lets the next install
  // act as an update.
  EXPECT_TRUE(fs::exists(at("/etc/systemd/system/tolvane-agent.service")));
  EXPECT_TRUE(fs::exists(at("/usr/local/bin/tolvane-agent")));
  EXPECT_EQ(out.text(), "");
  // A second install updates it and tries again.
  sys.failOn = "systemctl restart tolvane-agent.service";
  // With the unit already there the command is restart instead of start, and the message says
  // "updated" instead of "installed".
  EXPECT_EQ(install({"-relay", "ws://y"}).text(),
            "updated, but it did not start: systemctl restart tolvane-agent.service: it failed");
}

TEST_F(Install, AgainItChangesTheSettingsGivenAndKeepsKeyAndPhones) {
  // All four settings are given values here, so that the next install, which gives only -relay,
  // shows which ones are carried over.
  ASSERT_FALSE(install({"-relay", "ws://a", "-name", "pc", "-target", "127.0.0.1:5900", "-prefix", "/opt/t"}));
  fs::path state = at("/var/lib/tolvane-agent");
  writeAll(state / "identity.pem", "key");
  writeAll(state / "devices.json", "[]");
  fs::path unit = at("/etc/systemd/system/tolvane-agent.service");
  // Only the second install's calls and text are of interest. The call list can be cleared, but
  // Output only grows, so its length is remembered and skipped later.
  sys.calls.clear();
  const std::size_t seen = out.text().size();

  ASSERT_FALSE(install({"-relay", "ws://b"}));
  // Only the relay differs from the first install: the name "pc", the target and the /opt/t prefix
  // were not given again and must come from the earlier installation.
  EXPECT_EQ(readAll(unit), unitText(UnitSettings{"/opt/t/bin/tolvane-agent", "ws://b", "pc", "127.0.0.1:5900"}));
  EXPECT_EQ(sys.calls, (std::vector<std::string>{
                           "managerReady",
                           "addGroup tolvane",
                           "addUser tolvane-agent tolvane /var/lib/tolvane-agent",
                           "systemctl daemon-reload",
                           "systemctl enable tolvane-agent.service",
                           "systemctl restart tolvane-agent.service",
                       }));
  EXPECT_EQ(out.text().substr(seen),
            "Updated and restarted \"Tolvane Agent\" as \"pc\", forwarding to 127.0.0.1:5900, through ws://b.\n"
            "Its key and paired phones stay in /var/lib/tolvane-agent.\n");
  EXPECT_EQ(readAll(state / "identity.pem"), "key");
  EXPECT_EQ(readAll(state / "devices.json"), "[]");

  // An empty -target goes back to whichever answers; a new prefix moves the program.
  ASSERT_FALSE(install({"-target", "", "-name", "Front Desk", "-prefix", "/usr/local"}));
  EXPECT_EQ(readAll(unit), unitText(UnitSettings{"/usr/local/bin/tolvane-agent", "ws://b", "Front Desk", ""}));
  EXPECT_TRUE(fs::exists(at("/usr/local/bin/tolvane-agent")));
  // The copy under the old prefix must go, or a stale program would stay behind that no unit runs.
  EXPECT_FALSE(fs::exists(at("/opt/t/bin/tolvane-agent")));
}

TEST_F(Install, UninstallRemovesUnitAndProgramAndKeepsKeyAndPhones) {
  ASSERT_FALSE(install({"-relay", "ws://x", "-prefix", "/opt/t"}));
  fs::path state = at("/var/lib/tolvane-agent");
  writeAll(state / "identity.pem", "key");
  writeAll(state / "devices.json", "[]");
  sys.calls.clear();
  // The removal goes on when the service was not running or not enabled.
  sys.failOn = "systemctl stop tolvane-agent.service";

  ASSERT_FALSE(uninstall());
  // The stop is recorded although it fails, and the steps after it still follow. The reload comes
  // after the disable, and the failed state is cleared last.
  EXPECT_EQ(sys.calls, (std::vector<std::string>{
                           "managerReady",
                           "systemctl stop tolvane-agent.service",
                           "systemctl disable tolvane-agent.service",
                           "systemctl daemon-reload",
                           "systemctl reset-failed tolvane-agent.service",
                       }));
  EXPECT_FALSE(fs::exists(at("/etc/systemd/system/tolvane-agent.service")));
  // Uninstall gets no arguments, so it has to find the program under /opt/t from what install left
  // behind.
  EXPECT_FALSE(fs::exists(at("/opt/t/bin/tolvane-agent")));
  EXPECT_EQ(readAll(state / "identity.pem"), "key");
  EXPECT_EQ(readAll(state / "devices.json"), "[]");
  EXPECT_NE(out.text().find("Removed \"Tolvane Agent\". Its key and paired phones are still in "
                            "/var/lib/tolvane-agent.\n"),
            std::string::npos)
      << out.text();

  // The unit is gone after the first removal, so a second one is an error and not a silent
  // success.
  EXPECT_EQ(uninstall().text(), "the service is not installed");
  // Both reasons to refuse hold now, no root and nothing installed; getting the root message shows
  // that this check comes first.
  sys.root = false;
  EXPECT_EQ(uninstall().text(), "uninstall needs root; run it with sudo: sudo tolvane-agent uninstall");
}

}  // namespace
}  // namespace tolvane::testing
