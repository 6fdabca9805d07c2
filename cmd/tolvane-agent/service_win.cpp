// tolvane-agent service: the entry the service control manager starts. Not listed in the usage
// text.
#include "commands.h"
#include "platform/dir_security.h"
#include "platform/service_manager.h"
#include "winservice.h"

namespace tolvane::agentcmd {

Error service(const Args& args) {
  winsvc::ServiceSystem sys{platform::startedByServiceManager, platform::systemDirSecurity(), winsvc::serviceDir(),
                            platform::runServiceDispatcher};
  return winsvc::serviceWith(args, sys);
}

}  // namespace tolvane::agentcmd
