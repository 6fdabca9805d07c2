#include "platform/service_manager.h"

#include <windows.h>
#include <tlhelp32.h>
#include <winsvc.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "platform/win.h"

namespace tolvane::platform {

namespace {

using base::Error;

// A service manager handle, closed when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  // Two copies would close the same handle twice.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The paused and continue-pending states have no counterpart in ServiceState and become Other.
ServiceState stateOf(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return ServiceState::Stopped;
    case SERVICE_START_PENDING:
      return ServiceState::StartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::StopPending;
    case SERVICE_RUNNING:
      return ServiceState::Running;
    default:
      return ServiceState::Other;
  }
}

class WinService final : public Service {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}

  Result<void> setRestartPolicy(const RestartPolicy& policy) override {
    std::vector<SC_ACTION> actions;
    for (auto d : policy.restartDelays) actions.push_back(SC_ACTION{SC_ACTION_RESTART, DWORD(d.count())});
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = DWORD(policy.resetAfter.count());
    fa.lpRebootMsg = nullptr;
    fa.lpCommand = nullptr;
    fa.cActions = DWORD(actions.size());
    fa.lpsaActions = actions.data();
    if (!::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return lastError("setting the failure actions");
    if (policy.onOwnFailures) {
      SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
      if (!::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
        return lastError("setting the failure actions for the service's own failures");
      }
    }
    return base::ok();
  }
  Result<void> start() override {
    if (!::StartServiceW(h_.get(), 0, nullptr)) return winError(::GetLastError());
    return base::ok();
  }
  Result<void> stop() override {
    SERVICE_STATUS st{};
    if (!::ControlService(h_.get(), SERVICE_CONTROL_STOP, &st)) return winError(::GetLastError());
    return base::ok();
  }
  Result<ServiceState> state() override {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
      return winError(::GetLastError());
    }
    return stateOf(st.dwCurrentState);
  }
  Result<void> remove() override {
    if (!::DeleteService(h_.get())) return winError(::GetLastError());
    return base::ok();
  }
  bool markedForDeletion() override {
    // A change that changes nothing is refused for a service marked for deletion, and only then.
    if (::ChangeServiceConfigW(h_.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return false;
    }
    return ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
  }

 private:
  ScHandle h_;
};

class WinServiceManager final : public ServiceManager {
 public:
  explicit WinServiceManager(SC_HANDLE h) : h_(h) {}

  Result<std::unique_ptr<Service>> open(const std::string& name) override {
    SC_HANDLE s = ::OpenServiceW(h_.get(), widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr) return winError(::GetLastError());
    return std::unique_ptr<Service>(new WinService(s));
  }

  // Returns the new service open with full access, without starting it. The account is given with
  // no password, so it has to be one that needs none.
  Result<std::unique_ptr<Service>> create(const ServiceSettings& settings) override {
    std::wstring name = widen(settings.name);
    std::wstring display = widen(settings.displayName);
    std::wstring command = widen(settings.commandLine);
    std::wstring account = widen(settings.account);
    // No dependencies: an empty list ends with two NULs.
    const wchar_t noDependencies[2] = {L'\0', L'\0'};
    SC_HANDLE s = ::CreateServiceW(h_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                   command.c_str(), nullptr, nullptr, noDependencies, account.c_str(), nullptr);
    if (s == nullptr) return winError(::GetLastError());
    // Takes ownership before the description is set, so the handle is closed on the failure path
    // too.
    auto svc = std::make_unique<WinService>(s);
    if (!settings.description.empty()) {
      std::wstring description = widen(settings.description);
      SERVICE_DESCRIPTIONW d{description.data()};
      if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d)) {
        // A service half set up would block the next installation; take it away again.
        Error err = lastError("setting the service's description");
        ::DeleteService(s);
        return err;
      }
    }
    return std::unique_ptr<Service>(std::move(svc));
  }

 private:
  ScHandle h_;
};

// ---- The service's own side ----

// The one service of this process. The service manager calls serviceMain and controlHandler
// without a context of ours, so they find it here.
struct Running {
  std::wstring name;
  ServiceMain main;
  ServiceRequests requests;
  std::mutex mu;  // guards status and handle
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
};
// Set only while runServiceDispatcher is running; serviceMain reads it once and from then on
// passes the object by reference.
Running* running = nullptr;

// Rebuilds and sends the whole status under the lock, so reports from different threads cannot mix
// their fields or overtake each other. exit is null for reports made while the service is still at
// work.
void setStatus(Running& r, DWORD state, const ServiceExit* exit) {
  std::lock_guard lock(r.mu);
  SERVICE_STATUS& st = r.status;
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = NO_ERROR;
  st.dwServiceSpecificExitCode = 0;
  // A specific exit with code 3 is sent as ERROR_SERVICE_SPECIFIC_ERROR plus 3. A nonzero code
  // that is not specific goes out as a plain Windows error code.
  if (exit != nullptr && exit->specific) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = exit->code;
  } else if (exit != nullptr && exit->code != 0) {
    st.dwWin32ExitCode = exit->code;
  }
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  // The checkpoint must grow between pending reports to show progress: two StartPending reports in
  // a row send 1 and 2, then Running sets it back to 0. The wait hint is in milliseconds, so 10
  // seconds.
  st.dwCheckPoint = pending ? st.dwCheckPoint + 1 : 0;
  st.dwWaitHint = pending ? 10000 : 0;
  if (r.handle != nullptr) ::SetServiceStatus(r.handle, &st);
}

// Other has no native state of its own and is reported as running.
DWORD nativeState(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped:
      return SERVICE_STOPPED;
    case ServiceState::StartPending:
      return SERVICE_START_PENDING;
    case ServiceState::StopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::Running:
    case ServiceState::Other:
      break;
  }
  return SERVICE_RUNNING;
}

// Called on the dispatcher's thread, so it only queues the request and returns. push runs the
// notify function on this same thread. No state is sent from here, not even for an interrogation;
// that happens when the service's main function calls report or returns.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto& r = *static_cast<Running*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      r.requests.push(ServiceRequest::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      r.requests.push(ServiceRequest::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      r.requests.push(ServiceRequest::Interrogate);
      return NO_ERROR;
    default:
      r.requests.push(ServiceRequest::Other);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Running& r = *running;
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(r.name.c_str(), controlHandler, &r);
  if (h == nullptr) return;
  {
    // The handle must be in place before main runs, because setStatus sends nothing while it is
    // null.
    std::lock_guard lock(r.mu);
    r.handle = h;
  }
  ServiceReporter report = [&r](ServiceState s) { setStatus(r, nativeState(s), nullptr); };
  // requests and report both refer to the shared Running, so main must not leave them with a
  // thread that outlives it.
  ServiceExit exit = r.main(r.requests, report);
  setStatus(r, SERVICE_STOPPED, &exit);
}

// The image path of a process, or empty.
std::wstring imageOf(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  // Room for the longest extended Windows path, since MAX_PATH can be too short. On success n
  // holds the length without the NUL.
  std::vector<wchar_t> buf(32768);
  DWORD n = DWORD(buf.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, buf.data(), &n)) return {};
  return std::wstring(buf.data(), n);
}

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
  return s;
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr) return winError(::GetLastError());
  return std::unique_ptr<ServiceManager>(new WinServiceManager(h));
}

Result<void> runServiceDispatcher(const std::string& name, ServiceMain main) {
  Running r;
  r.name = widen(name);
  r.main = std::move(main);
  // Must precede the dispatcher call, which leads to serviceMain on another thread.
  running = &r;
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = ::StartServiceCtrlDispatcherW(table);
  // Read straight after the call, before anything else can change it; it is used only when ok is
  // false.
  DWORD code = ::GetLastError();
  running = nullptr;
  if (!ok) return winError(code);
  return base::ok();
}

bool startedByServiceManager() {
  // The service manager (services.exe in the system folder) starts every service process.
  DWORD self = ::GetCurrentProcessId();
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in first.
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return false;
  wchar_t system[MAX_PATH + 1];
  // On success n is the length without the NUL; for a buffer that is too small it is the size
  // needed, hence the test against MAX_PATH.
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return false;
  std::wstring expected = lower(std::wstring(system, n) + L"\\services.exe");
  // Both sides are lowered because Windows paths ignore case. If the parent cannot be opened,
  // imageOf is empty and the answer is false.
  return lower(imageOf(parent)) == expected;
}

}  // namespace tolvane::platform
