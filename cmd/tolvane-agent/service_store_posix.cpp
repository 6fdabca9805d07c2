// Where the installed systemd service keeps its phones, for devices and revoke when no agent
// answers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "devices_cmd.h"
#include "service_posix.h"

namespace tolvane::agentcmd {

namespace {

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<InstalledService> installedServiceWith(const ServiceLayout& l) {
  // Installed by tolvane-agent install (a unit of its own in /etc), or the packaged unit
  // enabled by hand.
  bool installed = present(l.under(l.unitFile())) ||
                   present(l.under(l.unitDir + "/multi-user.target.wants/" + std::string(serviceUnit)));
  if (!installed) return std::nullopt;
  InstalledService s;
  s.dir = l.under(l.stateDir);
  s.shownDir = l.stateDir;
  return s;
}

std::optional<InstalledService> installedService() { return installedServiceWith(ServiceLayout{}); }

Result<void> checkServiceStoreAccess(const InstalledService& s) {
  if (::access(s.dir.c_str(), R_OK | X_OK) == 0 || errno == ENOENT) return base::ok();
  return Error::make(fmt::format(
      "the Tolvane service is installed but not running; its phones are in {}, which only root can read: run this "
      "with sudo, or start the service (sudo systemctl start tolvane-agent) and use it as a member of the group {}",
      s.shownDir, controlGroup));
}

void keepServiceOwnership(const InstalledService& s, const std::string& file) {
  // A file that root rewrote goes back to the service's account, which must keep reading it.
  struct stat dir {}, f {};
  if (::geteuid() != 0 || ::stat(s.dir.c_str(), &dir) != 0 || ::stat(file.c_str(), &f) != 0) return;
  if (f.st_uid != dir.st_uid || f.st_gid != dir.st_gid) (void)::chown(file.c_str(), dir.st_uid, dir.st_gid);
}

}  // namespace tolvane::agentcmd
