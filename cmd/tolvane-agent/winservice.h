// The agent as the Windows service TolvaneAgent: its folder and log, its life under the
// service control manager, and installing and removing it. Everything the system provides is
// reached through the platform interfaces given in, so this logic builds and is tested
// everywhere; the commands that use the system's own forms are in service_win.cpp and
// install_win.cpp.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent_cmd.h"
#include "base/flags.h"
#include "base/log.h"
#include "commands.h"
#include "platform/dir_security.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "service.h"

namespace tolvane::agentcmd::winsvc {

inline constexpr std::string_view serviceName = "TolvaneAgent";
inline constexpr std::string_view displayName = "Tolvane Agent";
inline constexpr std::string_view serviceDescription =
    "Lets phones paired with this computer reach its Remote Desktop (or VNC) server through Tolvane's relay, with no "
    "ports opened.";
inline constexpr std::string_view serviceAccount = R"(NT AUTHORITY\LocalService)";
// Full access for SYSTEM, the Administrators group and LOCAL SERVICE, inherited by what the
// folder holds, and nothing for anybody else.
inline constexpr std::string_view serviceRule = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)";
// The same, owned by the Administrators group: the installer's.
inline constexpr std::string_view installerRule = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)";
inline constexpr std::string_view runKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr std::string_view runValue = "Tolvane";
inline constexpr std::string_view notStartedByWindows =
    "the service is started by Windows; use install to set it up, or run to try the agent in this console";

// The flags service and install share, and the error for an untrusted service folder (whose
// owner is a security identifier, with its "DOMAIN\account" name where it could be looked up),
// are the ones of every platform (service.h).
using agentcmd::ServiceFlags;
using agentcmd::serviceFlags;
using agentcmd::untrustedDirError;

// ProgramData (or C:\ProgramData when unset) joined with "Tolvane".
std::string serviceDir();
// Program Files (or C:\Program Files when unset) joined with "Tolvane", and the two programs in it.
std::string programDir();
std::string installedExe();
std::string installedTray();

// SYSTEM, the Administrators group and LOCAL SERVICE.
bool trustedOwner(std::string_view sid);

// Creates dir with the descriptor sddl, or checks that an existing one belongs to a trusted
// owner and resets its access list to that of the service rule. Where the system keeps no
// owners (Wine) there is nothing to check, and the access list is reset all the same.
base::Result<void> prepareServiceDir(platform::DirSecurity& sec, const std::string& dir, const std::string& sddl);

// The service log: agent.log in a folder, appended to, moved aside to agent.log.old at start
// when it is larger than maxLogSize.
inline constexpr std::uintmax_t maxLogSize = 1 << 20;
class ServiceLog {
 public:
  explicit ServiceLog(std::FILE* f) : file_(f), logger_(f) {}
  ~ServiceLog() { std::fclose(file_); }
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;
  void print(std::string_view msg) { logger_.print(msg); }
  base::Logf logf() {
    return [this](std::string_view m) { logger_.print(m); };
  }

 private:
  std::FILE* file_;
  base::Logger logger_;
};
base::Result<std::shared_ptr<ServiceLog>> openLog(const std::string& dir);

// What the service runs.
struct ServiceArgs {
  std::string relay, target, name;
};
// Where the service keeps its state and serves its control channel; tests change them.
struct ServiceRuntime {
  std::string dir = serviceDir();
  std::string controlAddr = controlName();
  TargetProbe probe;
  base::Duration stopLimit = std::chrono::seconds(5);
  // What serves the assembled agent until its signal fires: serveAgent, or a stand-in of a test.
  std::function<asio::awaitable<Error>(Context, AgentPtr, std::string addr)> serve;
};

// The service handler: assembles and serves the agent, reports the service's states, and
// answers the service manager's requests until a stop or shutdown or the agent's own end.
platform::ServiceExit Execute(const ServiceArgs& args, platform::ServiceRequests& requests,
                              const platform::ServiceReporter& report, base::Logf logf, ServiceRuntime rt = {});

// What the service command asks of the system.
struct ServiceSystem {
  std::function<bool()> startedByManager;
  std::shared_ptr<platform::DirSecurity> security;
  std::string dir;  // the service folder
  std::function<base::Result<void>(const std::string& name, platform::ServiceMain main)> dispatch;
};
// The service command: flags, the started-by-Windows check, the folder, the log, then the
// dispatcher with Execute.
Error serviceWith(const Args& args, const ServiceSystem& sys);

// ---- Installation ----

// Copies one file; copying a file onto itself (the same path, letter case aside) does nothing.
base::Result<void> copyFile(const std::string& src, const std::string& dest);
// Whether the file's information can be read.
bool fileExists(const std::string& path);

// The service's command line: the installed agent, "service" and the flags, each quoted.
std::string serviceCommandLine(const std::string& exe, const std::string& relay, const std::string& name,
                               const std::string& target);

// Writes ("\"" + tray + "\"") or deletes the sign-in entry that starts the tray.
base::Result<void> setTrayAtSignIn(const platform::Registry& reg, bool on, const std::string& tray);

// What install and uninstall ask of the system.
struct InstallSystem {
  std::function<base::Result<std::unique_ptr<platform::ServiceManager>>()> connect;
  std::shared_ptr<platform::DirSecurity> security;
  std::shared_ptr<const platform::Registry> registry;
  std::function<base::Result<std::string>()> executablePath;
  std::string serviceDir;
  std::string programDir;
  std::function<void(base::Duration)> sleep;  // uninstall's wait between state queries
  std::function<std::chrono::steady_clock::time_point()> now;
};

// install's work with administrator rights: warnings go to logf, the result lines to out.
Error installWith(const Args& args, const InstallSystem& sys, std::FILE* out, base::Logf logf);
// uninstall's work with administrator rights.
Error uninstallWith(const Args& args, const InstallSystem& sys, std::FILE* out);

}  // namespace tolvane::agentcmd::winsvc
