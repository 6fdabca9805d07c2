// tolvane-tray.exe: the notification-area icon of the Tolvane agent. One instance per user
// session; everything it says to the user is a message box.
//
// Test aids, not for users: "-test-pair" clicks "Pair a phone…" once as soon as the menu holds
// it; "-test-boxes FILE" appends the text of every message box to FILE and answers it at once
// (OK, or No) instead of showing it. Like the agent, the tray talks to the control channel named
// by TOLVANE_CONTROL_NAME when that is set.
#include "desktop_win.h"

#include <shellapi.h>

#include <string>

#include "platform/win.h"
#include "tray/pipe_control.h"
#include "tray/tray.h"

using namespace tolvane;

int main() {
  bool testPair = false;
  std::wstring boxLog;
  int argc = 0;
  if (wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; ++i) {
      std::wstring a = argv[i];
      if (a == L"-test-pair") testPair = true;
      if (a == L"-test-boxes" && i + 1 < argc) boxLog = argv[++i];
    }
    ::LocalFree(argv);
  }
  tray::WinDialogs dialogs(boxLog);

  // One instance per session: the mutex lives as long as this process and is never closed.
  ::CreateMutexW(nullptr, FALSE, L"Local\\TolvaneTray");
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    dialogs.messageBox(
        "Tolvane is already running. Its icon is in the notification area, next to the clock (click ^ if you don't "
        "see it).",
        tray::BoxIcon::Information);
    return 0;
  }

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  tray::WinNotifyIcon icon(instance);
  if (testPair) icon.clickOnce("Pair a phone\u2026");
  std::string controlName(control::PipeName);
  if (const wchar_t* env = ::_wgetenv(L"TOLVANE_CONTROL_NAME"); env != nullptr && *env != L'\0') {
    controlName = platform::narrow(env);
  }
  tray::PipeControl control(controlName);
  tray::WinServices services;
  tray::WinProcesses processes;
  tray::WinShell shell;
  tray::WinPairingWindows pairing(instance, dialogs);
  tray::Options opts;
  opts.helpURL = TOLVANE_HELP_URL;
  auto* t = new tray::Tray(tray::Desktop{icon, dialogs, control, services, processes, shell, pairing}, opts);
  int code = icon.run([t] { t->ready(); });
  // "Close this icon" ends the program at once: an action's message box still open, a
  // pairing window or a pending call end with it, as they would if the user signed out.
  ::ExitProcess(code < 0 ? 1 : UINT(code));
}
