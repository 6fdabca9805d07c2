// On Windows the service answers on the console's own pipe and keeps its folder to itself:
// devices and revoke never look there.
#include "devices_cmd.h"

namespace tolvane::agentcmd {

std::optional<InstalledService> installedService() { return std::nullopt; }
Result<void> checkServiceStoreAccess(const InstalledService&) { return base::ok(); }
void keepServiceOwnership(const InstalledService&, const std::string&) {}

}  // namespace tolvane::agentcmd
