/*
 * Polls the agent, turns the answer into an icon, a tooltip and a menu, and carries out what the
 * user clicks. The watch thread started by ready() runs update() in a loop, and update() calls
 * build() only when the view's key has changed. Clicks made by binder() start their actions as
 * tasks, so slow calls and open boxes hold up neither the icon's thread nor the polling. Two
 * signals end things: menuGone_ disables the clicks of a replaced menu, and stop_ ends the loop,
 * the clicks and the pairing watchers.
 */
#include "tray/tray.h"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

namespace tolvane::tray {

using base::Error;

// A status means the agent answered, so the error and the installed flag matter only without one.
// Being offline outranks a setup problem: an agent that is offline with Setup "rdp-off" gives
// Offline, though addSetupItems() still lists the problem.
State stateOf(const View& v) {
  if (v.status) {
    if (!v.status->Online) return State::Offline;
    return v.status->Setup.empty() ? State::Online : State::NeedsAttention;
  }
  if (v.err.is(control::ErrNotRunning)) return v.installed ? State::ServiceNotRunning : State::NotSetUp;
  return State::NotResponding;
}

std::string monthDay(base::Time t) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds down for times before 1970 too, where a plain cast would round up toward zero.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // Without a usable local time, the label falls back to the first ten characters of the RFC 3339
  // form, the year, month and day.
  if (::localtime_r(&secs, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11) {
    return base::formatRFC3339(t).substr(0, 10);
  }
  return fmt::format("{} {}", months[tm.tm_mon], tm.tm_mday);
}

namespace {

MenuItem item(std::string title, std::string tooltip = {}, std::function<void()> click = {}) {
  MenuItem m;
  m.title = std::move(title);
  m.tooltip = std::move(tooltip);
  m.click = std::move(click);
  return m;
}

MenuItem disabled(std::string title, std::string tooltip = {}) {
  MenuItem m = item(std::move(title), std::move(tooltip));
  m.enabled = false;
  return m;
}

}  // namespace

Tray::Tray(Desktop desktop, Options opts) : d_(desktop), opts_(std::move(opts)) {}

// The order matters. stop_ fires first so that clicks start nothing new, and wake() gets the watch
// thread out of its wait, which could otherwise last a whole poll interval. Only after that thread
// has ended is menuGone_ touched, since update() replaces it there. The tasks are joined last
// because they use this object; one with an open box holds up the join until the user dismisses
// it.
Tray::~Tray() {
  stop_.fire();
  refresh_.wake();
  if (watch_.joinable()) watch_.join();
  if (menuGone_) menuGone_->fire();
  tasks_.join();
}

// The offline badge and plain tooltip stand until the first poll has an answer; there is no menu
// before that.
void Tray::ready() {
  d_.icon.setIcon(Icon::Offline);
  d_.icon.setTooltip("Tolvane");
  watch_ = std::thread([this] { watch(); });
}

void Tray::watch() {
  while (!stop_.fired()) {
    update();
    // Returns early on a refresh signal. One that arrives during update() stays pending, so the
    // next poll follows at once.
    refresh_.wait(opts_.pollEvery, stop_);
  }
}

bool Tray::update() {
  View v = poll(d_.control, d_.services);
  std::string k = v.key();
  // An unchanged view leaves the menu alone, so its click functions and their busy flags stay in
  // force.
  if (shown_ && *shown_ == k) return false;
  if (menuGone_) menuGone_->fire();  // ends the old menu's clicks
  menuGone_ = std::make_shared<Signal>();
  build(menuGone_, v);
  shown_ = std::move(k);
  return true;
}

// Wraps an action into a click that does nothing once its menu has been replaced or the tray is
// stopping. Each wrapped action has a busy flag of its own, so a second click on the same item is
// dropped while other items still work. A rebuilt menu starts with new flags.
Tray::Bind Tray::binder(std::shared_ptr<Signal> menuGone) {
  return [this, menuGone](std::function<void()> action) -> std::function<void()> {
    auto busy = std::make_shared<std::atomic<bool>>(false);
    return [this, menuGone, busy, action = std::move(action)] {
      if (menuGone->fired() || stop_.fired()) return;
      // exchange() tests and sets in one step, so two clicks at the same moment can't both get
      // through.
      if (busy->exchange(true)) return;  // the previous click's action is still running
      tasks_.spawn([busy, action] {
        action();
        busy->store(false);
      });
    };
  };
}

// Cuts off the scheme, then everything from the first slash, question mark or hash. With none of
// these, find_first_of() gives npos and the whole rest is kept.
std::string Tray::helpHost() const {
  std::string_view u = opts_.helpURL;
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  return std::string(u.substr(0, u.find_first_of("/?#")));
}

// Adds a line naming the problem and an item that helps with it. An empty or unknown code adds
// nothing, so the menu then shows just its usual entries.
void Tray::addSetupItems(Menu& menu, const control::Status& status, const Bind& bind) {
  auto help = [&](std::string line, std::string title, std::string fragment) {
    menu.push_back(disabled(std::move(line)));
    menu.push_back(item(std::move(title), "Opens " + helpHost(),
                        bind([this, url = opts_.helpURL + fragment] { d_.shell.openURL(url); })));
  };
  const std::string& code = status.Setup;
  if (code == "rdp-off") {
    menu.push_back(disabled("Remote Desktop is turned off"));
    menu.push_back(item("Turn on Remote Desktop\u2026",
                        "Only for Tolvane: it stays closed to the network (needs administrator approval)",
                        bind([this] { runAgent("Turning on Remote Desktop", {"enable-rdp"}); })));
  } else if (code == "target-down" && status.Proto == "vnc") {
    help("No VNC server is answering on " + status.Target, "How to set it up\u2026", "#vnc-windows");
  } else if (code == "target-down") {
    help("Remote Desktop isn't answering", "How to set it up\u2026", "#rdp");
  } else if (code == "windows-home") {
    help("Windows Home has no Remote Desktop", "How to use VNC instead\u2026", "#vnc-windows");
  }
}

// Reads v.status without a check in the first two cases because stateOf() gives those states only
// when a status is present. The actions capture copies of what they need, as they run on other
// threads after v is gone.
void Tray::build(std::shared_ptr<Signal> menuGone, const View& v) {
  Bind bind = binder(std::move(menuGone));
  State state = stateOf(v);
  Menu menu;
  Icon icon = Icon::Offline;
  std::string tooltip;
  switch (state) {
    case State::NeedsAttention:
      tooltip = "Tolvane: needs attention";
      menu.push_back(disabled("Online as " + v.status->Name + ", but\u2026"));
      break;
    case State::Online:
      icon = Icon::Online;
      tooltip = "Tolvane: " + v.status->Name + " is reachable";
      menu.push_back(disabled("Online as " + v.status->Name));
      break;
    case State::Offline:
      tooltip = "Tolvane: offline";
      menu.push_back(disabled("Offline: can't reach Tolvane's relay", "Check the internet connection"));
      break;
    case State::ServiceNotRunning:
      tooltip = "Tolvane: the service isn't running";
      menu.push_back(disabled("The Tolvane service isn't running"));
      break;
    case State::NotSetUp:
      tooltip = "Tolvane: not set up";
      menu.push_back(disabled("Not set up on this computer"));
      break;
    case State::NotResponding:
      tooltip = "Tolvane: agent not responding";
      menu.push_back(disabled("The agent is not responding", v.err ? v.err.text() : std::string()));
      break;
  }
  if (v.status) addSetupItems(menu, *v.status, bind);
  menu.push_back(MenuItem::line());

  if (v.status) {
    // The device list is the one this menu was built from; the watcher later compares against it
    // to spot the new phone.
    menu.push_back(item("Pair a phone\u2026", "Show a QR code to scan with your phone",
                        bind([this, name = v.status->Name, devices = v.devices] { startPairing(name, devices); })));
    MenuItem phones = item("Paired phones");
    if (v.devices.empty()) phones.submenu.push_back(disabled("None yet"));
    for (const auto& dev : v.devices) {
      phones.submenu.push_back(item(dev.Name + " (since " + monthDay(dev.Paired) + ")", "Click to remove this phone",
                                    bind([this, dev] { removePhone(dev); })));
    }
    menu.push_back(std::move(phones));
  } else if (state == State::NotSetUp) {
    menu.push_back(item("Set up Tolvane on this computer\u2026",
                        "Install the Tolvane service, so paired phones can connect (needs administrator approval)",
                        bind([this] { setUp(); })));
  } else if (state == State::ServiceNotRunning) {
    menu.push_back(disabled("If this lasts, restart the PC or reinstall Tolvane"));
  }
  menu.push_back(MenuItem::line());
  menu.push_back(item("Close this icon", "The Tolvane service keeps running", bind([this] { d_.icon.quit(); })));

  d_.icon.setIcon(icon);
  d_.icon.setTooltip(std::move(tooltip));
  d_.icon.setMenu(std::move(menu));
}

// Runs as a click's task and ends once the window is up. The watcher gets a task of its own, so
// the item's busy flag clears and the user can ask for a new code while the old one is still
// showing.
void Tray::startPairing(std::string computer, std::vector<control::Device> before) {
  auto [resp, err] = d_.control.call(control::Request("pair"));
  if (!err && resp.Invite.empty()) err = Error::make("the agent sent no pairing code");
  if (err) {
    d_.dialogs.messageBox("Couldn't start pairing: " + err.text(), BoxIcon::Error);
    return;
  }
  std::vector<std::string> known;
  for (const auto& dev : before) known.push_back(dev.Fingerprint);
  auto window = d_.pairing.show(computer, resp.Invite, resp.Expires);
  if (!window) return;
  tasks_.spawn([this, window, known = std::move(known), computer = std::move(computer)]() mutable {
    pairingWatcher(std::move(window), std::move(known), std::move(computer));
  });
}

// Asks for the device list at each interval until a fingerprint turns up that wasn't known before.
// With A and B known, an answer of A, B and C reports C. Comparing fingerprints rather than names
// finds a new phone that shares its name with an old one.
void Tray::pairingWatcher(std::shared_ptr<PairingWindow> window, std::vector<std::string> known,
                          std::string computer) {
  // binary_search() below needs sorted input.
  std::sort(known.begin(), known.end());
  for (;;) {
    // Ends without a message when the window has closed or the tray is stopping; a timeout gives
    // false and leads to the next poll.
    if (window->closed().waitFor(opts_.pairingPollEvery, &stop_)) return;
    auto [resp, err] = d_.control.call(control::Request("devices"));
    // A failed call is not reported; the next round tries again for as long as the window is open.
    if (err) continue;
    auto fresh = std::find_if(resp.Devices.begin(), resp.Devices.end(), [&](const control::Device& dev) {
      return !std::binary_search(known.begin(), known.end(), dev.Fingerprint);
    });
    if (fresh == resp.Devices.end()) continue;
    // The window is closed and the refresh asked for before the box, which blocks until it is
    // dismissed.
    window->close();
    refreshSoon();
    d_.dialogs.messageBox(fresh->Name + " is paired. It can now connect to " + computer + " from anywhere.",
                          BoxIcon::Information);
    return;
  }
}

void Tray::removePhone(control::Device device) {
  if (!d_.dialogs.confirm("Remove " + device.Name +
                          "?\n\nIt won't be able to connect to this computer any more. Pairing it again undoes this.")) {
    return;
  }
  // The fingerprint names the phone to the agent; the name is only for the user.
  auto [resp, err] = d_.control.call(control::Request("revoke", device.Fingerprint));
  if (err) d_.dialogs.messageBox("Couldn't remove " + device.Name + ": " + err.text(), BoxIcon::Error);
  refreshSoon();
}

void Tray::setUp() { runAgent("Setting up Tolvane", {"install"}); }

void Tray::runAgent(std::string doing, std::vector<std::string> args) {
  // The lock is held until the function returns, boxes included. It is shared by setup and turning
  // on Remote Desktop, which the per-item busy flags would let run side by side.
  std::unique_lock lock(runAgentMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another run is on, or its result is still on show
  auto self = d_.processes.selfPath();
  if (!self) {
    d_.dialogs.messageBox(self.error().text(), BoxIcon::Error);
    return;
  }
  // Takes the agent from the tray's own folder: the path is kept up to and including its last
  // separator. Without a separator, npos + 1 wraps to 0 and only the program's name remains.
  std::string program = self->substr(0, self->find_last_of("\\/") + 1) + std::string(agentProgram);
  RunResult run = d_.processes.runHidden(std::move(program), std::move(args));
  std::string text(base::trimSpace(run.output));
  if (run.err) {
    // The program's own output explains a failure best; the error text stands in when it printed
    // nothing, for example because it never started.
    if (text.empty()) text = run.err.text();
    d_.dialogs.messageBox(doing + " didn't work:\n\n" + text, BoxIcon::Error);
    return;
  }
  refreshSoon();
  d_.dialogs.messageBox(text, BoxIcon::Information);
}

}  // namespace tolvane::tray
