// The Windows forms of the tray's desktop interfaces (src/tray/desktop.h): the notification-area
// icon on a hidden window of its own, message boxes, the service manager, child processes, the
// shell's "open" verb and the GDI pairing window.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/desktop.h"

namespace tolvane::tray {

// The icon and its menu. run() owns the icon for the life of its message loop; the other calls
// are safe from any thread and are applied on run()'s thread.
class WinNotifyIcon : public NotifyIcon {
 public:
  explicit WinNotifyIcon(HINSTANCE instance);
  ~WinNotifyIcon() override;

  // Makes the hidden window and the icon, calls ready, and pumps messages until quit().
  // Gives the exit code, or -1 when the window could not be made.
  int run(const std::function<void()>& ready);

  void setIcon(Icon icon) override;
  void setTooltip(std::string text) override;
  void setMenu(Menu menu) override;
  void quit() override;

  // Test aid: clicks the first enabled top-level item with this title once, as soon as a menu
  // holding one is on show.
  void clickOnce(std::string title);

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void apply();
  void addIcon();
  void showMenu();
  void showItemTip(HMENU menu, UINT item, UINT flags);
  void hideItemTip();
  HICON iconHandle(Icon icon);

  HINSTANCE instance_;
  HWND hwnd_ = nullptr;
  HWND tip_ = nullptr;  // the tooltip of menu items
  UINT taskbarCreated_ = 0;

  std::mutex mu_;  // guards the pending changes
  std::optional<Icon> pendingIcon_;
  std::optional<std::string> pendingTooltip_;
  std::optional<Menu> pendingMenu_;

  // The window thread's own state.
  Icon icon_ = Icon::Offline;
  std::wstring tooltip_ = L"Tolvane";
  std::optional<Menu> menu_;  // none until the first setMenu: no menu
  HICON icons_[2] = {nullptr, nullptr};
  bool menuOpen_ = false;  // TrackPopupMenuEx runs its own loop, which delivers the icon's messages
  std::vector<std::function<void()>> clicks_;  // by command id - 1, of the menu on show
  std::vector<std::wstring> itemTips_;         // the same
  std::wstring tipText_;
  std::string clickOnce_;
};

// Message boxes with the caption "Tolvane". With a log file (a test aid) each box's text is
// appended to the file and the box is answered at once (OK, or No for a question) instead.
class WinDialogs : public Dialogs {
 public:
  explicit WinDialogs(std::wstring logFile = {}) : log_(std::move(logFile)) {}
  void messageBox(std::string text, BoxIcon icon) override;
  bool confirm(std::string text) override;

 private:
  bool logged(const std::string& kind, const std::string& text);
  std::wstring log_;
  std::mutex logMu_;
};

class WinServices : public Services {
 public:
  bool serviceInstalled() override;
};

class WinProcesses : public Processes {
 public:
  base::Result<std::string> selfPath() override;
  RunResult runHidden(std::string program, std::vector<std::string> args) override;
};

class WinShell : public Shell {
 public:
  void openURL(std::string url) override;
};

// The pairing windows: each on a thread of its own, at most one current.
class WinPairingWindows : public PairingWindows {
 public:
  WinPairingWindows(HINSTANCE instance, Dialogs& dialogs) : instance_(instance), dialogs_(dialogs) {}
  std::shared_ptr<PairingWindow> show(std::string computer, std::string invite, base::Time expires) override;

 private:
  HINSTANCE instance_;
  Dialogs& dialogs_;
};

}  // namespace tolvane::tray
