// svcquery NAME: prints a service's configuration, failure actions and status as the service
// control manager gives them, one "key: value" line each, for the Wine tests to compare.
// Exits with 1 when the service cannot be opened.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Converts to UTF-8, and gives an empty string for null or when the conversion fails.
std::string narrow(const wchar_t* w) {
  if (w == nullptr) return "";
  // With length -1 the count includes the ending NUL: "abc" gives n = 4, and out gets 3
  // characters.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n > 0 ? n - 1 : 0), '\0');
  // Writes n bytes, one more than out.size(); the last is a NUL that lands on the string's own
  // terminator.
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// A NUL-separated list ending with two NULs, as "a,b".
std::string list(const wchar_t* w) {
  std::string out;
  // Each step passes one string and its NUL, so an empty string ends the list.
  for (; w != nullptr && *w != L'\0'; w += wcslen(w) + 1) {
    if (!out.empty()) out += ',';
    out += narrow(w);
  }
  return out;
}

// Asks for the size first, then for the data. T is the structure that belongs to level. Its string
// and array pointers point into buf, so buf must outlive their use.
template <class T>
bool query2(SC_HANDLE s, DWORD level, std::vector<BYTE>& buf) {
  DWORD need = 0;
  ::QueryServiceConfig2W(s, level, nullptr, 0, &need);
  // If the size call fails without giving a size, there is still room for a T, and the second call
  // sets the error that the caller prints.
  buf.resize(need > sizeof(T) ? need : sizeof(T));
  return ::QueryServiceConfig2W(s, level, buf.data(), DWORD(buf.size()), &need) != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: svcquery NAME\n");
    return 2;
  }
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (m == nullptr) {
    std::fprintf(stderr, "OpenSCManager: %lu\n", ::GetLastError());
    return 2;
  }
  SC_HANDLE s = ::OpenServiceW(m, argv[1], SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (s == nullptr) {
    // Goes to standard output, where the tests look for "open-error: 1060". The error is read
    // before CloseServiceHandle can change it.
    std::printf("open-error: %lu\n", ::GetLastError());
    ::CloseServiceHandle(m);
    return 1;
  }
  DWORD need = 0;
  ::QueryServiceConfigW(s, nullptr, 0, &need);
  // Holds the structure and the strings it points to, so it must live until the last line is
  // printed.
  std::vector<BYTE> buf(need);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (::QueryServiceConfigW(s, qc, need, &need)) {
    std::printf("type: %lu\nstart: %lu\nerror-control: %lu\n", qc->dwServiceType, qc->dwStartType, qc->dwErrorControl);
    std::printf("command-line: %s\n", narrow(qc->lpBinaryPathName).c_str());
    std::printf("group: %s\n", narrow(qc->lpLoadOrderGroup).c_str());
    std::printf("dependencies: %s\n", list(qc->lpDependencies).c_str());
    std::printf("account: %s\n", narrow(qc->lpServiceStartName).c_str());
    std::printf("display-name: %s\n", narrow(qc->lpDisplayName).c_str());
  } else {
    std::printf("config-error: %lu\n", ::GetLastError());
  }
  std::vector<BYTE> d;
  // A failed query prints no line here, unlike the failure settings below.
  if (query2<SERVICE_DESCRIPTIONW>(s, SERVICE_CONFIG_DESCRIPTION, d)) {
    std::printf("description: %s\n", narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription).c_str());
  }
  std::vector<BYTE> f;
  if (query2<SERVICE_FAILURE_ACTIONSW>(s, SERVICE_CONFIG_FAILURE_ACTIONS, f)) {
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(f.data());
    std::printf("failure-reset: %lu\nfailure-reboot-message: %s\nfailure-command: %s\nfailure-actions:",
                fa->dwResetPeriod, narrow(fa->lpRebootMsg).c_str(), narrow(fa->lpCommand).c_str());
    for (DWORD i = 0; i < fa->cActions; ++i) {
      // Type, then delay in milliseconds: 1/10000 is a service restart after 10 s.
      std::printf(" %d/%lu", int(fa->lpsaActions[i].Type), fa->lpsaActions[i].Delay);
    }
    std::printf("\n");
  } else {
    std::printf("failure-error: %lu\n", ::GetLastError());
  }
  // A separate level that a service manager may not know; the tests then expect error 124 here.
  std::vector<BYTE> flag;
  if (query2<SERVICE_FAILURE_ACTIONS_FLAG>(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, flag)) {
    std::printf("failure-actions-on-non-crash-failures: %d\n",
                int(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())->fFailureActionsOnNonCrashFailures));
  } else {
    std::printf("failure-flag-error: %lu\n", ::GetLastError());
  }
  SERVICE_STATUS_PROCESS st{};
  if (::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need)) {
    // Accepted is a bit mask: 5 is stop (1) plus shutdown (4).
    std::printf("state: %lu\naccepted: %lu\nexit: %lu\nspecific-exit: %lu\n", st.dwCurrentState,
                st.dwControlsAccepted, st.dwWin32ExitCode, st.dwServiceSpecificExitCode);
  }
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  return 0;
}
