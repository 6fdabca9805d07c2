// The Windows service and its installer are not in this build yet.
#include "commands.h"

namespace tolvane::agentcmd {

namespace {
Error notYet() { return Error::make("not available in this build yet"); }
}  // namespace

Error install(const Args&) { return notYet(); }
Error uninstall(const Args&) { return notYet(); }
Error service(const Args&) { return notYet(); }

}  // namespace tolvane::agentcmd
