// tolvane-agent install and uninstall: the agent as the Windows service TolvaneAgent, and the
// tray at every sign-in. Both run with administrator rights through asAdmin.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "commands.h"
#include "elevate.h"
#include "platform/elevation.h"
#include "platform/win.h"
#include "winservice.h"

namespace tolvane::agentcmd {

namespace {

winsvc::InstallSystem systemInstall() {
  winsvc::InstallSystem sys;
  sys.connect = platform::connectServiceManager;
  sys.security = platform::systemDirSecurity();
  sys.registry = platform::localMachine();
  sys.executablePath = platform::executablePath;
  sys.serviceDir = winsvc::serviceDir();
  sys.programDir = winsvc::programDir();
  sys.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  sys.now = [] { return std::chrono::steady_clock::now(); };
  return sys;
}

// Starts a program without arguments and without waiting for it; failures are ignored.
void startDetached(const std::string& path) {
  std::wstring commandLine = platform::widen(quoteArg(path));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(platform::widen(path).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

Error installElevated(const Args& args) {
  platform::redirectOutput(reportArg(args));
  return winsvc::installWith(args, systemInstall(), stdout, base::stderrLogger().sink());
}

Error uninstallElevated(const Args& args) {
  platform::redirectOutput(reportArg(args));
  return winsvc::uninstallWith(args, systemInstall(), stdout);
}

}  // namespace

Error install(const Args& args) {
  if (Error err = asAdmin("install", args, installElevated)) return err;
  // The tray runs at once as the user who asked; an install from an elevated console leaves
  // it to the next sign-in.
  if (!platform::isElevated() && winsvc::fileExists(winsvc::installedTray())) startDetached(winsvc::installedTray());
  return Error();
}

Error uninstall(const Args& args) { return asAdmin("uninstall", args, uninstallElevated); }

}  // namespace tolvane::agentcmd
