// Message boxes, the service manager, child processes and the shell, the Windows way.
#include "desktop_win.h"

#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/elevation.h"
#include "platform/win.h"

namespace tolvane::tray {

using platform::Handle;
using platform::narrow;
using platform::widen;

// ---- Message boxes ----

bool WinDialogs::logged(const std::string& kind, const std::string& text) {
  if (log_.empty()) return false;
  std::lock_guard lock(logMu_);
  Handle f(::CreateFileW(log_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f) {
    std::string line = kind + ": " + text + "\n";
    DWORD n = 0;
    ::WriteFile(f.get(), line.data(), DWORD(line.size()), &n, nullptr);
  }
  return true;
}

void WinDialogs::messageBox(std::string text, BoxIcon icon) {
  if (logged(icon == BoxIcon::Error ? "error" : "information", text)) return;
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(boxCaption).c_str(), MB_OK | UINT(icon) | boxSetForeground);
}

bool WinDialogs::confirm(std::string text) {
  if (logged("question", text)) return false;
  return ::MessageBoxW(nullptr, widen(text).c_str(), widen(boxCaption).c_str(), confirmFlags) == confirmYes;
}

// ---- The service manager ----

bool WinServices::serviceInstalled() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  bool installed = true;
  if (SC_HANDLE service = ::OpenServiceW(manager, L"TolvaneAgent", SERVICE_QUERY_STATUS)) {
    ::CloseServiceHandle(service);
  } else if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
    installed = false;
  }  // any other failure (access denied, say) means it is there
  ::CloseServiceHandle(manager);
  return installed;
}

// ---- Child processes ----

namespace {

// One argument by the usual Windows command-line rules: wrapped in double quotes when empty or
// holding a space or tab; a double quote inside gets a backslash, and the backslashes before a
// double quote or before the closing quote are doubled.
std::string quoteArg(const std::string& arg) {
  bool wrap = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  std::string out;
  if (wrap) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (wrap) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

}  // namespace

base::Result<std::string> WinProcesses::selfPath() { return platform::executablePath(); }

RunResult WinProcesses::runHidden(std::string program, std::vector<std::string> args) {
  RunResult out;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    out.err = platform::winError(::GetLastError());
    return out;
  }
  Handle reader(readEnd), writer(writeEnd);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

  // Only the pipe's write end and the empty input go to the child, whatever else this
  // process holds that could be inherited.
  HANDLE handles[2] = {writer.get(), nul.get()};
  DWORD handleCount = nul ? 2 : 1;
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                   ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                               handleCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = haveAttrs ? sizeof(si) : sizeof(si.StartupInfo);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writer.get();
  si.StartupInfo.hStdError = writer.get();
  if (haveAttrs) si.lpAttributeList = attrs;

  std::string line = quoteArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  std::wstring commandLine = widen(line);
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = ::CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                  nullptr, &si.StartupInfo, &pi);
  DWORD startError = ::GetLastError();
  if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
  writer.reset();  // the child holds the only write end now: reading ends when it does
  nul.reset();
  if (!started) {
    out.err = platform::winError(startError);
    return out;
  }
  Handle process(pi.hProcess), thread(pi.hThread);

  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(reader.get(), buf, sizeof(buf), &n, nullptr) && n > 0) out.output.append(buf, n);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    out.err = platform::winError(::GetLastError());
  } else if (code != 0) {
    out.err = base::Error::make(fmt::format("exit status {}", code));
  }
  return out;
}

// ---- The shell ----

void WinShell::openURL(std::string url) {
  // The shell may hand the verb to COM objects, which want an apartment on this thread.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) ::CoUninitialize();
}

}  // namespace tolvane::tray
