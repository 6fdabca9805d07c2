// The tray's logic apart from the screen: the polling loop that rebuilds the icon, its tooltip
// and its menu when the agent's state changes, the menu of each state, and the actions behind
// the menu items. Everything it shows or starts goes through the Desktop (desktop.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/control.h"
#include "tray/desktop.h"
#include "tray/sync.h"
#include "tray/view.h"

namespace tolvane::tray {

using namespace std::chrono_literals;

// The six states the menu tells apart, in the order they are tried.
enum class State {
  NeedsAttention,     // online, with a set-up problem
  Online,             // online
  Offline,            // the agent runs but cannot reach the relay
  ServiceNotRunning,  // no agent, the service exists
  NotSetUp,           // no agent, no service
  NotResponding,      // any other failure, or an answer without a status
};
State stateOf(const View& v);

struct Options {
  // The help pages; "#rdp" or "#vnc-windows" is appended.
  std::string helpURL = "https://tolvane.net/setup.html";
  Duration pollEvery = 5s;         // between the end of one poll and the next
  Duration pairingPollEvery = 2s;  // how often the pairing watcher looks for a new phone
};

// The program file run for set-up steps, from the tray's own folder.
inline constexpr std::string_view agentProgram = "tolvane-agent.exe";

// "Jan 2": the English month abbreviation and the day of the month of t in the computer's
// time zone.
std::string monthDay(base::Time t);

class Tray {
 public:
  explicit Tray(Desktop desktop, Options opts = {});
  // Stops the polling loop and waits for running actions and pairing watchers (a message box
  // on show keeps its action running until it is dismissed). The icon layer must not deliver
  // clicks of this tray's menus any more.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The icon layer's ready handler: the offline badge, the tooltip "Tolvane", no menu yet,
  // and the polling loop started; its first poll runs at once.
  void ready();
  // Asks the polling loop to poll now instead of at the end of its wait. Never waits; calls
  // while a poll runs collapse into one further poll.
  void refreshSoon() { refresh_.signal(); }
  // Whether an early poll has been asked for and not yet begun.
  bool refreshPending() { return refresh_.pending(); }

  // One round of the polling loop: polls, and rebuilds icon, tooltip and menu when the key
  // differs from the one on show (the first round always builds). True when it rebuilt.
  // Only the polling loop calls it, or a test in its place.
  bool update();

  // Replaces icon, tooltip and the whole menu with those of the view. The menu's clicks stop
  // starting actions once `menuGone` has fired.
  void build(std::shared_ptr<Signal> menuGone, const View& v);

  // The actions behind the menu items. Each blocks its caller for as long as its message
  // boxes, calls and runs last.
  void startPairing(std::string computer, std::vector<control::Device> before);
  void removePhone(control::Device device);
  void setUp();
  void runAgent(std::string doing, std::vector<std::string> args);

  // Turns an action into the click function of a menu item: a click while the item's previous
  // action still runs is dropped, and clicks after `menuGone` fired do nothing.
  using Bind = std::function<std::function<void()>(std::function<void()> action)>;
  Bind binder(std::shared_ptr<Signal> menuGone);

  // The set-up problem lines of the status (none for an unknown or empty code).
  void addSetupItems(Menu& menu, const control::Status& status, const Bind& bind);

 private:
  void watch();
  void pairingWatcher(std::shared_ptr<PairingWindow> window, std::vector<std::string> known, std::string computer);
  std::string helpHost() const;

  Desktop d_;
  Options opts_;
  Refresh refresh_;
  Signal stop_;
  Tasks tasks_;
  std::mutex runAgentMu_;
  std::optional<std::string> shown_;  // the key of the menu on show; none before the first
  std::shared_ptr<Signal> menuGone_;
  std::thread watch_;
};

}  // namespace tolvane::tray
