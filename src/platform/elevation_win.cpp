/*
 * Answers whether the process token is elevated, starts a program through the approval prompt, and
 * moves the standard streams into a file. A hidden elevated process does not write to its caller's
 * console, so a file agreed between the two can carry its output while the exit code comes back
 * through the process handle. The functions share no state apart from the cached address of the
 * launch function.
 */
#include "platform/elevation.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/win.h"

namespace tolvane::platform {

namespace {

using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// ShellExecuteExW from the system folder's shell32.dll only (never a copy beside the program
// or in the current folder), bound at its first use.
ShellExecuteExFn shellExecuteEx() {
  // call_once makes concurrent first callers wait for one lookup. A failed lookup is kept too: fn
  // stays null and later calls do not try again.
  static std::once_flag once;
  static ShellExecuteExFn fn = nullptr;
  std::call_once(once, [] {
    HMODULE shell32 = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell32 != nullptr) {
      fn = reinterpret_cast<ShellExecuteExFn>(reinterpret_cast<void*>(::GetProcAddress(shell32, "ShellExecuteExW")));
    }
  });
  return fn;
}

}  // namespace

bool isElevated() {
  HANDLE raw = nullptr;
  // A token that cannot be opened or queried counts as not elevated.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

base::Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // A full buffer means the path was cut off, because a path that fits gives a length without
    // its null, at most size minus one. The buffer doubles from 260 to 520, 1040 and so on; the
    // last size tried is 33280, the first to reach the 32768 limit.
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return lastError("finding this program");
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return base::Error::make("finding this program: the path is too long");
    buf.resize(buf.size() * 2);
  }
}

base::Result<unsigned long> runElevated(const std::string& exe, const std::string& params) {
  ShellExecuteExFn launch = shellExecuteEx();
  if (launch == nullptr) return base::Error::wrap("could not ask for administrator approval: ", winError(::GetLastError()));
  // info stores bare pointers to these two strings, so they must stay alive and unchanged until
  // launch returns.
  std::wstring file = widen(exe);
  std::wstring parameters = widen(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Without this flag hProcess is not filled in, and there would be nothing to wait on or to read
  // the exit code from.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!launch(&info)) {
    DWORD code = ::GetLastError();
    // Windows reports a refused prompt with this code. It gets its own message so that a refusal
    // can be told from a failure to launch.
    if (code == ERROR_CANCELLED) return base::Error::make("administrator approval was declined");
    return base::Error::wrap("could not ask for administrator approval: ", winError(code));
  }
  Handle process(info.hProcess);
  if (!process) return base::Error::make("could not ask for administrator approval: no process was started");
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return lastError("waiting for the elevated run");
  DWORD code = 0;
  // The wait has finished, so this is the final exit code. A nonzero code is still a successful
  // result here; judging it is left to the caller.
  if (!::GetExitCodeProcess(process.get(), &code)) return lastError("reading the elevated run's exit code");
  return static_cast<unsigned long>(code);
}

void redirectOutput(const std::string& path) {
  if (path.empty()) return;
  // TRUNCATE_EXISTING fails on a missing file instead of creating it. Sharing for reading lets
  // another process follow the output while this one still writes.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  // On success the descriptor owns h and closing it closes the handle too, so h is closed directly
  // in the failure branch alone.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return;
  }
  // Text still buffered belongs to the old destination. Without the flush it would come out in the
  // file after the switch.
  std::fflush(stdout);
  std::fflush(stderr);
  // Both streams share the one open file, so their lines follow each other in order.
  ::_dup2(fd, ::_fileno(stdout));
  ::_dup2(fd, ::_fileno(stderr));
  ::_close(fd);
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdout))));
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stderr))));
}

}  // namespace tolvane::platform
