// The Windows service control manager, as far as the agent uses it: installing, starting,
// stopping and removing a service, and running this process as one. The interfaces are
// portable so that the commands built on them can be tested with stand-ins; the system's own
// forms exist on Windows only (service_manager_win.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvane::platform {

using base::Result;

enum class ServiceState { Stopped, StartPending, StopPending, Running, Other };

// How a service is registered.
struct ServiceSettings {
  std::string name;
  std::string displayName;
  std::string description;
  std::string commandLine;  // the program's path and its arguments, each quoted
  std::string account;      // e.g. "NT AUTHORITY\LocalService", signed in without a password
};

// What the service manager does when the service fails: restart it after each delay in turn
// (the last one repeats), and start counting failures afresh after resetAfter. Without
// onOwnFailures the actions follow only a process that dies without saying it stopped; with it
// they also follow a service that reports itself stopped with an exit code other than 0.
struct RestartPolicy {
  std::vector<std::chrono::milliseconds> restartDelays;
  std::chrono::seconds resetAfter{0};
  bool onOwnFailures = false;
};

// One service, open with full access; closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<void> setRestartPolicy(const RestartPolicy& policy) = 0;
  virtual Result<void> start() = 0;
  // Asks the service to stop; fails when the request is refused (e.g. it is not running).
  virtual Result<void> stop() = 0;
  virtual Result<ServiceState> state() = 0;
  // Marks the service for deletion; it goes once it has stopped and every handle is closed.
  virtual Result<void> remove() = 0;
  // Whether the service has been marked for deletion and is only waiting to go.
  virtual bool markedForDeletion() { return false; }
};

// A connection to the local service control manager; closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // An existing service; fails when there is none of that name (or it cannot be opened).
  virtual Result<std::unique_ptr<Service>> open(const std::string& name) = 0;
  // A new service, demand-started by nobody: automatic start, own process, errors ignored,
  // no dependencies and no load-order group.
  virtual Result<std::unique_ptr<Service>> create(const ServiceSettings& settings) = 0;
};

// The local service control manager with full access (Windows only).
Result<std::unique_ptr<ServiceManager>> connectServiceManager();

// ---- Running as a service ----

// What the service manager asks of a running service.
enum class ServiceRequest { Stop, Shutdown, Interrogate, Other };

// How a service ended: a service-specific exit code reaches the service manager as the
// Windows error ERROR_SERVICE_SPECIFIC_ERROR (1066) together with the code; otherwise the
// service ended without error.
struct ServiceExit {
  bool specific = false;
  std::uint32_t code = 0;
  bool operator==(const ServiceExit&) const = default;
};

// The requests that reach a running service, in arrival order. The service manager's side
// pushes from its own thread; the service takes them with pop() after notify has called.
class ServiceRequests {
 public:
  void push(ServiceRequest r) {
    std::lock_guard lock(mu_);
    queue_.push_back(r);
    if (notify_) notify_();
  }
  std::optional<ServiceRequest> pop() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    ServiceRequest r = queue_.front();
    queue_.pop_front();
    return r;
  }
  // Called (with the queue locked: it must only hand the news on) after every push, and once
  // at once when requests are already waiting. An empty function stops the calls.
  void setNotify(std::function<void()> notify) {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
    if (notify_ && !queue_.empty()) notify_();
  }

 private:
  std::mutex mu_;
  std::deque<ServiceRequest> queue_;
  std::function<void()> notify_;
};

// Tells the service manager the service's state. Stop and shutdown requests are accepted while
// it runs and at no other time.
using ServiceReporter = std::function<void(ServiceState)>;

// A service's work, run on the service's own thread; the stopped state is reported with the
// exit it gives.
using ServiceMain = std::function<ServiceExit(ServiceRequests& requests, const ServiceReporter& report)>;

// Runs the service dispatcher for the one service of this process, named name, until the
// service has stopped (Windows only). Fails when the process was not started by the service
// manager.
Result<void> runServiceDispatcher(const std::string& name, ServiceMain main);

// Whether the service control manager started this process (Windows only; false when this
// cannot be told).
bool startedByServiceManager();

}  // namespace tolvane::platform
