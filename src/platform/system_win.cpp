#include "platform/system.h"

#include <windows.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>

#include <csignal>
#include <cstdlib>

#include "platform/win.h"

namespace tolvane::platform {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

long utcOffset(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return 0;
  // The local wall-clock time read as if it were UTC, less the real instant.
  return long(_mkgmtime(&tm) - t);
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = DWORD(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return narrow(std::wstring_view(buf, n));
}

std::string getEnv(const char* name) {
  const wchar_t* v = ::_wgetenv(widen(name).c_str());
  return v ? narrow(v) : std::string();
}

std::string userConfigBase() {
  // The roaming application-data folder as %AppData% names it.
  return getEnv("APPDATA");
}

std::string systemFolder(SystemFolder which) {
  // The known folder rather than the environment: a service's environment may name others.
  const KNOWNFOLDERID& id = which == SystemFolder::ProgramFiles ? FOLDERID_ProgramFiles : FOLDERID_ProgramData;
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

std::vector<std::string> commandLine(int, char**) {
  // The wide command line: the narrow argv is in the ANSI code page and loses characters.
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (argv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

void initConsole() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

std::vector<int> interruptSignals() { return {SIGINT, SIGTERM, SIGBREAK}; }

bool isTerminal(int fd) { return ::_isatty(fd) != 0; }

int duplicateInput(int fd) { return ::_dup(fd); }

}  // namespace tolvane::platform
