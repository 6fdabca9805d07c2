// What the tray needs from the desktop it runs on, each behind a small interface: the
// notification-area icon with its menu, message boxes, the control channel to the agent, the
// service manager, child processes, the shell's "open" verb and the pairing window. The tray's
// logic (tray.h) only talks to these, so it runs the same against the Windows forms and against
// the fakes of the tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "control/control.h"
#include "tray/sync.h"

namespace tolvane::tray {

// ---- The menu, as data ----

// One entry of the icon's menu. The menu is a flat list; one item ("Paired phones") opens a
// submenu of its own items.
struct MenuItem {
  bool separator = false;  // a separator line; nothing else of the item counts
  std::string title;
  std::string tooltip;  // shown while the pointer rests on the item; empty: none
  bool enabled = true;  // disabled items carry information only
  std::vector<MenuItem> submenu;  // not empty: the item opens this submenu and has no click
  // What a click on the item does; empty: nothing. It returns at once (the action it starts
  // runs elsewhere), so the icon layer calls it right on its own thread.
  std::function<void()> click;

  static MenuItem line() {
    MenuItem m;
    m.separator = true;
    return m;
  }
};
using Menu = std::vector<MenuItem>;

// The two badges compiled into the program (resource names "ONLINE" and "OFFLINE").
enum class Icon { Online, Offline };

// The notification-area icon. Calls may come from any thread; the layer applies them on the
// thread that owns the icon. A menu given to setMenu replaces the whole previous menu, and the
// layer keeps it (with its click functions) until the next setMenu.
class NotifyIcon {
 public:
  virtual ~NotifyIcon() = default;
  virtual void setIcon(Icon icon) = 0;
  virtual void setTooltip(std::string text) = 0;
  virtual void setMenu(Menu menu) = 0;
  // Removes the icon and ends the layer's message loop, and with it the program.
  virtual void quit() = 0;
};

// ---- Message boxes ----

// The icon of a message box, by the system's flag values.
enum class BoxIcon : unsigned {
  Error = 0x10,        // every failure
  Information = 0x40,  // results and notices
};

// Caption and flags of the tray's boxes: no owner window, an OK button, always brought to the
// foreground (0x10000); confirmations have Yes and No and the question icon (together 0x10024)
// and count as yes only for the Yes answer (6).
inline constexpr std::string_view boxCaption = "Tolvane";
inline constexpr unsigned boxSetForeground = 0x10000;
inline constexpr unsigned confirmFlags = 0x10024;
inline constexpr int confirmYes = 6;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows a box with the caption "Tolvane", the text and an OK button; returns when the user
  // has dismissed it. Safe from any thread; several boxes may be open at once.
  virtual void messageBox(std::string text, BoxIcon icon) = 0;
  // Asks a yes/no question; true only for Yes. Waits like messageBox.
  virtual bool confirm(std::string text) = 0;
};

// ---- The agent's control channel ----

class ControlClient {
 public:
  virtual ~ControlClient() = default;
  // One request to the running agent, with the channel's deadline (5 seconds for the tray).
  // Blocks the calling thread; safe from any thread. The error is control::ErrNotRunning when
  // no agent listens, exactly the agent's text when the answer carries an "error" member (the
  // response comes back as well), and the failure's own text otherwise.
  virtual std::pair<control::Response, base::Error> call(control::Request req) = 0;
};

// ---- The service manager ----

class Services {
 public:
  virtual ~Services() = default;
  // Whether the service "TolvaneAgent" exists. Not being able to ask the service manager at
  // all counts as no; any failure to open the service other than "does not exist" counts as yes.
  virtual bool serviceInstalled() = 0;
};

// ---- Child processes ----

struct RunResult {
  std::string output;  // standard output and standard error together, as the program wrote them
  // Absent when the program ran and ended with status 0. Otherwise why not: it could not be
  // started (the system's text), or it ended with another status ("exit status 3").
  base::Error err;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // The full path of the running program.
  virtual base::Result<std::string> selfPath() = 0;
  // Runs the program with the arguments, without any window (hidden, no console), and waits
  // for it to end. Blocks the calling thread.
  virtual RunResult runHidden(std::string program, std::vector<std::string> args) = 0;
};

// ---- The shell ----

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens a web page with the desktop's default handler. Failures are not reported.
  virtual void openURL(std::string url) = 0;
};

// ---- The pairing window ----

// One window showing an invite as a QR code with its countdown.
class PairingWindow {
 public:
  virtual ~PairingWindow() = default;
  // Asks the window to close and returns at once; safe from any thread, and harmless when the
  // window is gone already or was never made.
  virtual void close() = 0;
  // Fires when the window's thread has finished: the user closed it, a newer window replaced
  // it, close() was called, or the window could not be made (then it has fired already when
  // show() returns).
  virtual const Signal& closed() const = 0;
};

class PairingWindows {
 public:
  virtual ~PairingWindows() = default;
  // Closes the window on show, if any, and shows a new one titled for `computer` with the
  // invite as a QR code, counting down to `expires`. Returns once the window exists (or could
  // not be made; the failure has been reported to the user then).
  virtual std::shared_ptr<PairingWindow> show(std::string computer, std::string invite, base::Time expires) = 0;
};

// Everything the tray talks to. The objects outlive the Tray that uses them.
struct Desktop {
  NotifyIcon& icon;
  Dialogs& dialogs;
  ControlClient& control;
  Services& services;
  Processes& processes;
  Shell& shell;
  PairingWindows& pairing;
};

}  // namespace tolvane::tray
