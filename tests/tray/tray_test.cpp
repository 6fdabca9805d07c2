/*
 * Exercises the tray icon's logic against fakes, from a polled answer to the menu, its clicks and
 * the message boxes that follow. Each case works on its own Rig, which holds the tray together
 * with fake icon, dialogs, processes, control channel and pairing window. Some tests call a step
 * such as poll, build or setUp directly and read the fakes straight after; others click menu items
 * or start the loop, so work runs on other threads. Those wait with waitUntil and take the board's
 * mutex where the fakes may still change. Resetting the tray waits for work it started, so counts
 * read after that are final.
 */
#include "tray/tray.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"

namespace tolvane::tray::testing {
namespace {

// The computer's zone for these tests is three hours east of UTC, so a phone paired late on
// 31 January (UTC) shows as paired on 1 February.
class TrayTest : public ::testing::Test {
 protected:
  // POSIX TZ offsets count westwards, so "TST-3" is UTC+3, not UTC-3. The tzset call makes the C
  // library's local time conversions pick up the new value.
  static void SetUpTestSuite() {
    ::setenv("TZ", "TST-3", 1);
    ::tzset();
  }
};

const Device pixel{"Pixel 8", "aaaaaaaa", at("2030-01-31T22:30:00Z")};
// 10:00 UTC is 13:00 in the test zone, so this date stays 5 December, while pixel's 22:30 becomes
// 01:30 the next day. The iPad was paired first, which makes {ipad, pixel} the sorted order.
const Device ipad{"iPad", "bbbbbbbb", at("2029-12-05T10:00:00Z")};

// Fills in a View without going through poll. Nothing is sorted or checked here, so callers pass
// the devices in the order they want shown.
View viewOf(std::optional<Status> s, std::vector<Device> devices = {}, Error err = {}, bool installed = false) {
  View v;
  v.status = std::move(s);
  v.devices = std::move(devices);
  v.err = std::move(err);
  v.installed = installed;
  return v;
}

// Compares the whole rendered menu as one string, so a changed word, a moved item or an extra
// separator fails the case.
TEST_F(TrayTest, EveryStateShowsItsIconTooltipAndMenu) {
  struct Case {
    std::string what;
    View view;
    Icon icon;
    std::string tooltip;
    std::string menu;
  };
  // The footer brings its own separator. A state whose own part already ends in "---" therefore
  // shows two in a row when nothing stands between them, as in the cases where the agent does not
  // respond.
  const std::string footer = "---\nClose this icon {The Tolvane service keeps running} *\n";
  // Expected wherever the view has a status, even an offline one, and absent from the cases
  // without a status.
  const std::string pairing = "Pair a phone… {Show a QR code to scan with your phone} *\n";
  // The online icon needs both a reachable computer and an empty set-up code: an online status
  // with any code, even one the menu has no text for, gets the offline icon. Codes are matched
  // with their case, so "Rdp-Off" adds no lines although "rdp-off" does.
  const Case cases[] = {
      {"online with phones, earliest paired first, local dates",
       viewOf(status("DESK"), {ipad, pixel}),
       Icon::Online,
       "Tolvane: DESK is reachable",
       "Online as DESK [off]\n---\n" + pairing +
           "Paired phones\n"
           "  iPad (since Dec 5) {Click to remove this phone} *\n"
           "  Pixel 8 (since Feb 1) {Click to remove this phone} *\n" +
           footer},
      {"online without phones", viewOf(status("DESK")), Icon::Online, "Tolvane: DESK is reachable",
       "Online as DESK [off]\n---\n" + pairing + "Paired phones\n  None yet [off]\n" + footer},
      {"needs attention: Remote Desktop off", viewOf(status("DESK", true, "rdp-off")), Icon::Offline,
       "Tolvane: needs attention",
       "Online as DESK, but… [off]\n"
       "Remote Desktop is turned off [off]\n"
       "Turn on Remote Desktop… {Only for Tolvane: it stays closed to the network (needs administrator approval)} *\n"
       "---\n" +
           pairing + "Paired phones\n  None yet [off]\n" + footer},
      {"needs attention: Windows Home", viewOf(status("DESK", true, "windows-home")), Icon::Offline,
       "Tolvane: needs attention",
       "Online as DESK, but… [off]\n"
       "Windows Home has no Remote Desktop [off]\n"
       "How to use VNC instead… {Opens help.example.org} *\n"
       "---\n" +
           pairing + "Paired phones\n  None yet [off]\n" + footer},
      {"needs attention: Remote Desktop not answering", viewOf(status("DESK", true, "target-down")), Icon::Offline,
       "Tolvane: needs attention",
       "Online as DESK, but… [off]\n"
       "Remote Desktop isn't answering [off]\n"
       "How to set it up… {Opens help.example.org} *\n"
       "---\n" +
           pairing + "Paired phones\n  None yet [off]\n" + footer},
      {"an unknown set-up code adds no lines", viewOf(status("DESK", true, "Rdp-Off")), Icon::Offline,
       "Tolvane: needs attention",
       "Online as DESK, but… [off]\n---\n" + pairing + "Paired phones\n  None yet [off]\n" + footer},
      {"offline, with the set-up problem under the state line",
       viewOf(status("DESK", false, "target-down", "vnc", "127.0.0.1:5900"), {pixel}), Icon::Offline,
       "Tolvane: offline",
       "Offline: can't reach Tolvane's relay [off] {Check the internet connection}\n"
       "No VNC server is answering on 127.0.0.1:5900 [off]\n"
       "How to set it up… {Opens help.example.org} *\n"
       "---\n" +
           pairing + "Paired phones\n  Pixel 8 (since Feb 1) {Click to remove this phone} *\n" + footer},
      {"service not running", viewOf(std::nullopt, {}, control::ErrNotRunning, true), Icon::Offline,
       "Tolvane: the service isn't running",
       "The Tolvane service isn't running [off]\n---\n"
       "If this lasts, restart the PC or reinstall Tolvane [off]\n" +
           footer},
      {"not set up", viewOf(std::nullopt, {}, control::ErrNotRunning, false), Icon::Offline, "Tolvane: not set up",
       "Not set up on this computer [off]\n---\n"
       "Set up Tolvane on this computer… {Install the Tolvane service, so paired phones can connect (needs "
       "administrator approval)} *\n" +
           footer},
      {"agent not responding: two separators in a row",
       viewOf(std::nullopt, {}, Error::wrap("cannot reach the Tolvane agent: ", base::ErrDeadlineExceeded)),
       Icon::Offline, "Tolvane: agent not responding",
       "The agent is not responding [off] {cannot reach the Tolvane agent: context deadline exceeded}\n---\n" + footer},
      {"an answer without a status record", viewOf(std::nullopt), Icon::Offline, "Tolvane: agent not responding",
       "The agent is not responding [off]\n---\n" + footer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o = Rig::fast();
    // The menu's hints show just the host of this address, "help.example.org", not the path.
    o.helpURL = "https://help.example.org/setup.html";
    Rig rig(o);
    // build runs on this thread and neither the loop nor a click is started, so the results can be
    // read at once without waiting or locking.
    rig.tray->build(std::make_shared<Signal>(), c.view);
    EXPECT_EQ(rig.icon.icon, c.icon);
    EXPECT_EQ(rig.icon.tooltip, c.tooltip);
    EXPECT_EQ(render(rig.icon.menu), c.menu);
  }
}

TEST_F(TrayTest, SetupItemsStartTheirFixes) {
  struct Case {
    Status status;
    std::string click;
    std::vector<std::string> urls;
    std::vector<AgentRun> runs;
  };
  const std::string agent = R"(C:\Program Files\Tolvane\tolvane-agent.exe)";
  // The help page's anchor depends on the set-up code and the protocol. With "target-down", vnc
  // leads to #vnc-windows and rdp to #rdp; "windows-home" leads to #vnc-windows without a protocol
  // being given here. Turning on Remote Desktop opens no page but runs the agent with
  // "enable-rdp".
  const Case cases[] = {
      {status("DESK", true, "rdp-off"), "Turn on Remote Desktop…", {}, {{agent, {"enable-rdp"}}}},
      {status("DESK", true, "target-down", "vnc"), "How to set it up…", {"https://help.example.org/setup.html#vnc-windows"}, {}},
      {status("DESK", false, "target-down", "rdp"), "How to set it up…", {"https://help.example.org/setup.html#rdp"}, {}},
      {status("DESK", true, "windows-home"), "How to use VNC instead…", {"https://help.example.org/setup.html#vnc-windows"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.click + " " + c.status.Setup);
    Options o = Rig::fast();
    o.helpURL = "https://help.example.org/setup.html";
    Rig rig(o);
    rig.tray->build(std::make_shared<Signal>(), viewOf(c.status));
    rig.icon.click(c.click);
    // The click is handled on another thread. A help item ends with an opened address and an agent
    // run ends with a box, so either one shows that the action has got far enough to compare both
    // lists.
    ASSERT_TRUE(rig.waitUntil([&] { return rig.shell.opened.size() + rig.dialogs.boxes.size() > 0; }));
    std::lock_guard l(rig.board.mu);
    EXPECT_EQ(rig.shell.opened, c.urls);
    EXPECT_EQ(rig.processes.runs, c.runs);
  }
}

// The key is what update compares to decide on a rebuild. Something missing from it never causes a
// rebuild by itself, and something needless in it would replace the menu, and so disable the old
// items, for no visible change.
TEST_F(TrayTest, KeyChangesExactlyWithWhatTheMenuShows) {
  Status base = status("DESK");
  Status moved = base;  // what the menu does not show
  moved.ID = "zzzzzzzzzzzzzzzzzzzzzzzzzz";
  moved.Target = "127.0.0.1:5900";
  moved.Proto = "vnc";
  moved.Relay = "wss://other.example.net";
  Device repaired = pixel;
  repaired.Paired = at("2031-06-01T00:00:00Z");
  Device renamed = pixel;
  renamed.Name = "Pixel 9";

  // With a status the key is the online flag, the name and the set-up code, each followed by "|",
  // then "|", fingerprint and name for each phone. Here the set-up code is empty, which gives
  // "true|DESK||" before the first phone's "|bbbbbbbbiPad".
  EXPECT_EQ(viewOf(base, {ipad, pixel}).key(), "true|DESK||" "|bbbbbbbbiPad" "|aaaaaaaaPixel 8");
  EXPECT_EQ(viewOf(status("DESK", false, "rdp-off")).key(), "false|DESK|rdp-off|");
  // Without a status the error text is the key's second part. Both "not running" states have the
  // same error, so the installed flag in front is what tells them apart.
  EXPECT_EQ(viewOf(std::nullopt, {}, control::ErrNotRunning, true).key(), "true|the Tolvane agent is not running");
  EXPECT_EQ(viewOf(std::nullopt, {}, control::ErrNotRunning, false).key(), "false|the Tolvane agent is not running");
  // Neither status nor error gives an empty key, so an empty key is a real state and cannot stand
  // for "nothing built yet".
  EXPECT_EQ(viewOf(std::nullopt).key(), "");

  // Fingerprint and name stay the same here; the pairing time is not part of the key.
  EXPECT_EQ(viewOf(moved, {repaired}).key(), viewOf(base, {pixel}).key());
  EXPECT_NE(viewOf(base, {renamed}).key(), viewOf(base, {pixel}).key());
  EXPECT_NE(viewOf(base, {pixel, ipad}).key(), viewOf(base, {pixel}).key());
  EXPECT_NE(viewOf(base).key(), viewOf(base, {pixel}).key());
}

TEST_F(TrayTest, PollAsksForDevicesOnlyAfterAStatusAndSortsThem) {
  {  // no agent: the service manager decides between the two states
    Rig rig;
    rig.control.set("status", failure(control::ErrNotRunning));
    // Both rounds use the same rig, so the count of devices requests after the loop covers both
    // polls.
    for (bool installed : {true, false}) {
      rig.services.installed = installed;
      View v = poll(rig.control, rig.services);
      EXPECT_TRUE(v.err.is(control::ErrNotRunning));
      EXPECT_EQ(v.installed, installed);
      EXPECT_EQ(stateOf(v), installed ? State::ServiceNotRunning : State::NotSetUp);
    }
    EXPECT_EQ(rig.control.count("devices"), 0);
  }
  {  // another failure: not responding, and the service manager is not asked
    Rig rig;
    // Set to true on purpose: if poll did ask the service manager, v.installed would come out true
    // and the check below would fail.
    rig.services.installed = true;
    rig.control.set("status", failure(Error::make("unexpected EOF")));
    View v = poll(rig.control, rig.services);
    EXPECT_EQ(v.err.text(), "unexpected EOF");
    EXPECT_FALSE(v.installed);
    EXPECT_EQ(rig.services.asked, 0);
    EXPECT_EQ(stateOf(v), State::NotResponding);
    EXPECT_EQ(rig.control.count("devices"), 0);
  }
  {  // a status answer without a status record: neither status nor error, no devices asked
    Rig rig;
    rig.control.set("status", answer(Response{}));
    View v = poll(rig.control, rig.services);
    EXPECT_FALSE(v.status);
    EXPECT_FALSE(v.err);
    EXPECT_EQ(stateOf(v), State::NotResponding);
    EXPECT_EQ(rig.control.count("devices"), 0);
  }
  {  // devices come sorted by pairing time
    Rig rig;
    // The oldest phone is listed last in the answer, so the list arrives newest first (2030, 2029,
    // 2020) and sorting has to reverse it completely.
    Device third{"Old", "cccccccc", at("2020-01-01T00:00:00Z")};
    rig.online(status("DESK"), {pixel, ipad, third});
    View v = poll(rig.control, rig.services);
    ASSERT_TRUE(v.status);
    std::vector<Device> want{third, ipad, pixel};
    EXPECT_EQ(v.devices, want);
  }
  {  // a failed devices request after a good status is a state without phones
    Rig rig;
    rig.control.set("status", answer(statusAnswer(status("DESK"))));
    rig.control.set("devices", failure(Error::make("boom")));
    View v = poll(rig.control, rig.services);
    EXPECT_TRUE(v.status);
    EXPECT_FALSE(v.err);
    EXPECT_TRUE(v.devices.empty());
    // The same key as a computer with no phones: after a failed devices request the menu lists
    // none until a later poll gets an answer.
    EXPECT_EQ(v.key(), "true|DESK||");
  }
}

TEST_F(TrayTest, UpdateRebuildsOnlyWhenTheKeyChanges) {
  Rig rig;
  // The very first poll builds even when its key is empty.
  rig.control.set("status", answer(Response{}));
  EXPECT_TRUE(rig.tray->update());
  EXPECT_EQ(rig.icon.menus, 1);
  EXPECT_EQ(rig.icon.tooltip, "Tolvane: agent not responding");

  rig.online(status("DESK"), {pixel});
  EXPECT_TRUE(rig.tray->update());
  EXPECT_EQ(rig.icon.menus, 2);
  // Keeps the items of the second menu, so that they can still be clicked after a third has
  // replaced it. rig.icon.click reaches just the current menu.
  Menu first = rig.icon.menu;

  // The target, protocol and relay alone change nothing on screen, and the menu's clicks
  // keep working.
  rig.online(status("DESK", true, "", "vnc", "127.0.0.1:5900"), {pixel});
  EXPECT_FALSE(rig.tray->update());
  EXPECT_EQ(rig.icon.menus, 2);
  // Answering No keeps this click from revoking the phone, so it proves that the item is live
  // without changing anything else.
  rig.dialogs.yes = false;
  rig.icon.click("Pixel 8 (since Feb 1)");
  // Waits for the question to close as well as to appear, so the box count stands at one before
  // the old menu's items are clicked.
  ASSERT_TRUE(rig.waitUntil([&] { return rig.dialogs.boxes.size() == 1 && rig.dialogs.open == 0; }));

  // A renamed phone rebuilds, and the old menu's items start nothing any more.
  Device renamed = pixel;
  // The fingerprint is unchanged, so the new name alone has to change the key.
  renamed.Name = "Pixel 9";
  rig.online(status("DESK"), {renamed});
  EXPECT_TRUE(rig.tray->update());
  EXPECT_EQ(rig.icon.menus, 3);
  EXPECT_NE(FakeIcon::find(rig.icon.menu, "Pixel 9 (since Feb 1)"), nullptr);
  FakeIcon::find(first, "Close this icon")->click();
  FakeIcon::find(first, "Pixel 8 (since Feb 1)")->click();
  rig.tray.reset();  // waits for anything the clicks might have started
  EXPECT_FALSE(rig.icon.quitted);
  EXPECT_EQ(rig.dialogs.boxes.size(), 1u);
}

TEST_F(TrayTest, TheLoopPollsAtOnceAndAgainOnRefresh) {
  Rig rig;  // polls every hour, so any poll after the first comes from refreshSoon
  rig.online(status("DESK"));
  rig.tray->ready();
  ASSERT_TRUE(rig.waitUntil([&] { return rig.icon.menus == 1; }));
  EXPECT_EQ(rig.icon.tooltip, "Tolvane: DESK is reachable");

  // The new answer is in place before the refresh is requested, so the poll that follows is sure
  // to see the phone.
  rig.online(status("DESK"), {pixel});
  rig.tray->refreshSoon();
  // Two requests may lead to one poll or two. The menu count is 2 either way, because a second
  // poll with the same key does not rebuild.
  rig.tray->refreshSoon();
  ASSERT_TRUE(rig.waitUntil([&] { return rig.icon.menus == 2; }));
  std::lock_guard l(rig.board.mu);
  EXPECT_NE(FakeIcon::find(rig.icon.menu, "Pixel 8 (since Feb 1)"), nullptr);
}

TEST_F(TrayTest, ReadyShowsTheOfflineBadgeBeforeTheFirstPoll) {
  Rig rig;
  // Starts closed and holds the first status request, so the state before any answer can be looked
  // at.
  Gate held(false);
  {
    std::lock_guard l(rig.board.mu);
    rig.control.script["status"] = [&](const Request&) {
      held.pass();
      return failure(control::ErrNotRunning);
    };
  }
  rig.tray->ready();
  // One recorded call means that the loop is inside the first poll, waiting at the gate. What the
  // icon shows now was set by ready, not by a poll result.
  ASSERT_TRUE(rig.waitUntil([&] { return rig.control.calls.size() == 1; }));
  {
    std::lock_guard l(rig.board.mu);
    EXPECT_EQ(rig.icon.icon, Icon::Offline);
    EXPECT_EQ(rig.icon.tooltip, "Tolvane");
    EXPECT_EQ(rig.icon.menus, 0);
  }
  held.open();
  ASSERT_TRUE(rig.waitUntil([&] { return rig.icon.menus == 1; }));
}

// Runs setUp on this thread, so the box and the agent run can be compared as soon as it returns.
TEST_F(TrayTest, RunAgentReportsItsOutputOrWhyItFailed) {
  struct Case {
    std::string what;
    base::Result<std::string> self;
    RunResult result;
    std::vector<AgentRun> runs;
    Box box;
    bool refreshes;
  };
  const std::string agent = R"(C:\Program Files\Tolvane\tolvane-agent.exe)";
  // The agent's path is the tray's own path with the last part replaced by "tolvane-agent.exe",
  // for "\" and "/" alike: "/opt/tolvane/tolvane-tray" gives "/opt/tolvane/tolvane-agent.exe".
  // Output is trimmed at both ends before use. If a failed run leaves nothing after trimming, as
  // with "\n", the error text takes its place. If the tray's own path can't be found, nothing is
  // run.
  const Case cases[] = {
      {"success shows the trimmed output", std::string(R"(C:\Program Files\Tolvane\tolvane-tray.exe)"),
       RunResult{"\r\n  Tolvane is installed and running.\r\n\n", {}}, {{agent, {"install"}}},
       Box{"Tolvane is installed and running.", BoxIcon::Information}, true},
      {"success without output shows an empty box", std::string("/opt/tolvane/tolvane-tray"), RunResult{" \n", {}},
       {{"/opt/tolvane/tolvane-agent.exe", {"install"}}}, Box{"", BoxIcon::Information}, true},
      {"failure shows the output", std::string(R"(C:\Program Files\Tolvane\tolvane-tray.exe)"),
       RunResult{"installing failed: access denied\n", Error::make("exit status 1")}, {{agent, {"install"}}},
       Box{"Setting up Tolvane didn't work:\n\ninstalling failed: access denied", BoxIcon::Error}, false},
      {"failure without output shows the error", std::string(R"(C:\Program Files\Tolvane\tolvane-tray.exe)"),
       RunResult{"\n", Error::make("exit status 5")}, {{agent, {"install"}}},
       Box{"Setting up Tolvane didn't work:\n\nexit status 5", BoxIcon::Error}, false},
      {"no path of its own", Error::make("GetModuleFileNameW: access is denied"), RunResult{}, {},
       Box{"GetModuleFileNameW: access is denied", BoxIcon::Error}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.processes.self = c.self;
    rig.processes.result = c.result;
    rig.tray->setUp();
    EXPECT_EQ(rig.processes.runs, c.runs);
    EXPECT_EQ(rig.dialogs.boxes, (std::vector<Box>{c.box}));
    // The loop was never started, so nothing takes up the request and it can still be seen here.
    // Only a successful run asks for a refresh.
    EXPECT_EQ(rig.tray->refreshPending(), c.refreshes);
  }
}

TEST_F(TrayTest, OnlyOneAgentRunAtATimeUntilItsBoxIsDismissed) {
  Rig rig;
  rig.control.set("status", failure(control::ErrNotRunning));
  rig.tray->update();
  // Both gates are closed so that the run and its result box each last until the test lets them go
  // on.
  rig.processes.gate.close();
  rig.dialogs.gate.close();

  rig.icon.click("Set up Tolvane on this computer…");
  ASSERT_TRUE(rig.waitUntil([&] { return rig.processes.runs.size() == 1; }));
  rig.icon.click("Set up Tolvane on this computer…");  // while the run lasts
  rig.processes.gate.open();
  ASSERT_TRUE(rig.waitUntil([&] { return rig.dialogs.open == 1; }));
  rig.icon.click("Set up Tolvane on this computer…");  // while its result box is open
  // Called on this thread, so it has to return at once. If it did start a run, the count below
  // would be wrong and its box would wait at the closed gate.
  rig.tray->runAgent("Turning on Remote Desktop", {"enable-rdp"});  // another action: the lock is taken
  {
    std::lock_guard l(rig.board.mu);
    EXPECT_EQ(rig.processes.runs.size(), 1u);
    EXPECT_EQ(rig.dialogs.boxes.size(), 1u);
  }
  rig.dialogs.gate.open();
  ASSERT_TRUE(rig.waitUntil([&] { return rig.dialogs.open == 0; }));
  // Once the box is gone the item works again (its listener frees itself just after).
  bool again = false;
  // A click made before the listener has freed itself is dropped and not kept for later, so one
  // click might be lost. The loop clicks again every millisecond, up to 20000 times.
  for (int i = 0; i < 20000 && !again; ++i) {
    rig.icon.click("Set up Tolvane on this computer…");
    std::this_thread::sleep_for(1ms);
    std::lock_guard l(rig.board.mu);
    again = rig.processes.runs.size() == 2;
  }
  EXPECT_TRUE(again);
}

// A question is recorded as a Box without an icon, a message as a Box with one. The loop isn't
// started here, so refreshPending shows whether a refresh was asked for.
TEST_F(TrayTest, RemovingAPhoneAsksFirstAndAlwaysRefreshes) {
  const std::string question =
      "Remove Pixel 8?\n\nIt won't be able to connect to this computer any more. Pairing it again undoes this.";
  {  // No sends nothing
    Rig rig;
    rig.dialogs.yes = false;
    rig.tray->removePhone(pixel);
    EXPECT_EQ(rig.dialogs.boxes, (std::vector<Box>{Box{question, std::nullopt}}));
    EXPECT_TRUE(rig.control.calls.empty());
    EXPECT_FALSE(rig.tray->refreshPending());
  }
  {  // Yes revokes by fingerprint
    Rig rig;
    rig.control.set("revoke", answer(devicesAnswer({pixel})));
    rig.tray->removePhone(pixel);
    ASSERT_EQ(rig.control.calls.size(), 1u);
    // The request names the phone by its fingerprint; the display name appears only in the texts
    // for the user.
    EXPECT_EQ(rig.control.calls[0], Request("revoke", "aaaaaaaa"));
    EXPECT_EQ(rig.dialogs.boxes.size(), 1u);
    EXPECT_TRUE(rig.tray->refreshPending());
  }
  {  // a second click on the phone while its question is open is dropped
    Rig rig;
    rig.online(status("DESK"), {pixel});
    rig.tray->update();
    rig.dialogs.yes = false;
    rig.dialogs.gate.close();
    rig.icon.click("Pixel 8 (since Feb 1)");
    ASSERT_TRUE(rig.waitUntil([&] { return rig.dialogs.open == 1; }));
    rig.icon.click("Pixel 8 (since Feb 1)");
    // The gate must open before the reset, which waits for the click's work and would never return
    // while the question is held open.
    rig.dialogs.gate.open();
    rig.tray.reset();
    EXPECT_EQ(rig.dialogs.boxes.size(), 1u);
  }
  {  // a failed revoke is reported and still refreshes
    Rig rig;
    rig.control.set("revoke", failure(Error::make("device store is locked")));
    // The phone's real state is unknown after an error, so the refresh that is still requested
    // lets the next poll bring the menu back in line with the agent.
    rig.tray->removePhone(pixel);
    std::vector<Box> want{{question, std::nullopt}, {"Couldn't remove Pixel 8: device store is locked", BoxIcon::Error}};
    EXPECT_EQ(rig.dialogs.boxes, want);
    EXPECT_TRUE(rig.tray->refreshPending());
  }
}

TEST_F(TrayTest, PairingShowsTheCodeAndReportsTheNewPhoneOnce) {
  Rig rig;
  rig.online(status("DESK"), {pixel});
  rig.tray->update();
  Response pair;
  pair.Invite = "tolvane-pair:1?k=K&n=DESK";
  pair.Expires = at("2030-02-01T10:05:00Z");
  rig.control.set("pair", answer(pair));
  // The phone that was listed when the menu was built comes first in the answers; the new
  // one shows up on the third look.
  Device fresh{"Galaxy", "gggggggg", at("2030-02-01T10:01:00Z")};
  // Counted on the watcher's thread and read on the test's.
  std::atomic<int> looks{0};
  {
    std::lock_guard l(rig.board.mu);
    // Replaces the script after update has built the menu, so that update's own devices request
    // does not count as a look.
    rig.control.script["devices"] = [&](const Request&) {
      int n = ++looks;
      // A failed look must not end the watch: the phone is found two looks later.
      if (n == 1) return failure(Error::make("busy"));
      if (n == 2) return answer(devicesAnswer({pixel}));
      return answer(devicesAnswer({pixel, fresh}));
    };
  }
  rig.icon.click("Pair a phone…");
  ASSERT_TRUE(rig.waitUntil([&] { return !rig.dialogs.boxes.empty(); }));
  rig.tray.reset();  // the watcher has ended by itself, so this returns
  ASSERT_EQ(rig.pairing.shown.size(), 1u);
  auto& w = *rig.pairing.shown[0];
  EXPECT_EQ(w.computer, "DESK");
  EXPECT_EQ(w.invite, pair.Invite);
  EXPECT_EQ(w.expires, pair.Expires);
  // The watcher closes the window itself once the phone is found, and does so exactly once.
  EXPECT_EQ(w.closes.load(), 1);
  // Exactly one box, for Galaxy: the Pixel was in the menu's list when pairing began, so it does
  // not count as new.
  EXPECT_EQ(rig.dialogs.boxes,
            (std::vector<Box>{Box{"Galaxy is paired. It can now connect to DESK from anywhere.", BoxIcon::Information}}));
  EXPECT_GE(looks.load(), 3);
}

TEST_F(TrayTest, AClosedPairingWindowEndsItsWatcher) {
  Rig rig;
  Response pair;
  pair.Invite = "tolvane-pair:1?k=K";
  rig.control.set("pair", answer(pair));
  rig.control.set("devices", answer(devicesAnswer({pixel})));  // only the phone known before
  // The devices answer holds just the phone passed in as known, so no look can find a new one and
  // end the watch that way.
  rig.tray->startPairing("DESK", {pixel});
  ASSERT_TRUE(rig.waitUntil([&] { return rig.control.count("devices") >= 2; }));
  // A second pairing replaces the first window; then the user closes the second one.
  rig.tray->startPairing("DESK", {pixel});
  ASSERT_EQ(rig.pairing.shown.size(), 2u);
  // Starting a second pairing has already closed the first window by the time startPairing
  // returns.
  EXPECT_TRUE(rig.pairing.shown[0]->closed().fired());
  rig.pairing.shown[1]->close();
  rig.tray.reset();  // returns only because both watchers have ended
  // A window closed without a new phone ends quietly, with no message.
  EXPECT_TRUE(rig.dialogs.boxes.empty());
}

TEST_F(TrayTest, PairingFailuresEndInAnErrorBox) {
  struct Case {
    std::pair<Response, Error> answer;
    std::string box;
  };
  // An answer without an error can still fail: if it has no invite there is no code to show, so it
  // gets an error box too. No window opens in any of these cases.
  const Case cases[] = {
      {failure(control::ErrNotRunning), "Couldn't start pairing: the Tolvane agent is not running"},
      {failure(Error::make("pairing is closed")), "Couldn't start pairing: pairing is closed"},
      {answer(Response{}), "Couldn't start pairing: the agent sent no pairing code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    Rig rig;
    rig.control.set("pair", c.answer);
    rig.tray->startPairing("DESK", {});
    EXPECT_EQ(rig.dialogs.boxes, (std::vector<Box>{Box{c.box, BoxIcon::Error}}));
    EXPECT_TRUE(rig.pairing.shown.empty());
  }
}

TEST_F(TrayTest, CloseThisIconQuits) {
  Rig rig;
  rig.control.set("status", failure(Error::make("broken")));
  rig.tray->update();
  rig.icon.click("Close this icon");
  ASSERT_TRUE(rig.waitUntil([&] { return rig.icon.quitted; }));
  // The single call is the status request from update. Quitting sends nothing, in line with the
  // item's hint that the service keeps running.
  EXPECT_EQ(rig.control.calls.size(), 1u);  // the agent is not touched
}

}  // namespace
}  // namespace tolvane::tray::testing
