// The agent as a systemd service on Linux: the unit file, install and uninstall with the calls
// to the rest of the system behind an interface (tests record them), and the service's run.
// Defined in service_unit_posix.cpp (the unit), service_install_posix.cpp (install and
// uninstall), service_host_posix.cpp (the host's calls and the service's folder) and
// service_posix.cpp (the run).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "commands.h"

namespace tolvane::agentcmd {

inline constexpr std::string_view serviceUnit = "tolvane-agent.service";
// The system account the service runs as; its primary group is controlGroup, whose members
// (and root) may use the control socket.
inline constexpr std::string_view serviceAccount = "tolvane-agent";
inline constexpr std::string_view controlGroup = "tolvane";
inline constexpr std::string_view defaultStateDir = "/var/lib/tolvane-agent";

// Where install and uninstall put things. Every path is taken below root ("/" on a real
// system, a scratch folder in tests).
struct ServiceLayout {
  std::string root = "/";
  std::string prefix = "/usr/local";                    // the program is copied to prefix/bin
  std::string unitDir = "/etc/systemd/system";           // where install writes the unit
  std::string stateDir = std::string(defaultStateDir);  // the service's folder
  std::string packagedAgent = "/usr/bin/tolvane-agent";  // the program as the Debian package installs it

  // p below root.
  std::string under(std::string_view p) const;
  std::string installedAgent() const { return prefix + "/bin/tolvane-agent"; }
  std::string unitFile() const { return unitDir + "/" + std::string(serviceUnit); }
};

// What the unit runs: the program with "service" and the service flags, each only when set
// (the packaged unit leaves them to the service's defaults).
struct UnitSettings {
  std::string program;
  std::string relay;
  std::string name;
  std::string target;
  // The Debian package's unit: the relay comes from TOLVANE_RELAY in packagedEnvironment, and
  // without it the service does not start (rather than use the default relay).
  bool packaged = false;
};
inline constexpr std::string_view packagedEnvironment = "/etc/default/tolvane-agent";

// One argument of an Exec line, quoted so that systemd gives the program exactly this text:
// in double quotes, with backslash, double quote and control characters escaped, and "%" and
// "$" doubled so that systemd expands neither specifiers nor variables in it.
std::string execQuote(std::string_view arg);
// The unit file for the settings.
std::string unitText(const UnitSettings& s);
// The arguments of a unit's ExecStart= line (unquoted), or none when there is no such line.
std::vector<std::string> unitExecArgs(std::string_view unit);
// The program of a unit's ExecStart= line (unquoted), or empty when there is none.
std::string unitProgram(std::string_view unit);
// The settings of a unit that install wrote, or nothing when its ExecStart= is another one.
std::optional<UnitSettings> unitSettings(std::string_view unit);

// The calls install and uninstall make to the rest of the system.
class ServiceSystem {
 public:
  virtual ~ServiceSystem() = default;
  virtual bool isRoot() = 0;
  // Whether systemd runs this system and can be asked to manage services.
  virtual base::Result<void> managerReady() = 0;
  // The account's user number, if it exists.
  virtual std::optional<uid_t> userID(const std::string& name) = 0;
  // A system group, unless one of that name exists.
  virtual base::Result<void> addGroup(const std::string& group) = 0;
  // A system account with the group as its primary one and no login, unless it exists.
  virtual base::Result<void> addUser(const std::string& user, const std::string& group, const std::string& home) = 0;
  // systemctl with these arguments; fails with what it said.
  virtual base::Result<void> systemctl(const std::vector<std::string>& args) = 0;
  // This program's own path.
  virtual base::Result<std::string> selfPath() = 0;
};

// The real system: useradd, groupadd and systemctl.
ServiceSystem& hostSystem();

// install and uninstall on the layout, printing to out.
Error installWith(const Args& args, const ServiceLayout& layout, ServiceSystem& sys, std::FILE* out);
Error uninstallWith(const Args& args, const ServiceLayout& layout, ServiceSystem& sys, std::FILE* out);

// Checks the service's folder: fails with untrustedDirError when it exists and belongs to
// neither root nor one of the trusted users; when it is trusted, narrows its mode to 0700
// ("securing %s: %w" when that fails). A folder that does not exist is left to systemd.
base::Result<void> checkServiceDir(const std::string& dir, const std::vector<uid_t>& trusted);

// The account name of a user number, or the number as text.
std::string accountName(uid_t uid);

}  // namespace tolvane::agentcmd
