// Subcommands that this build does not have yet. Each one moves to its own file when it
// is written, and its stub here is deleted.
#include "commands.h"

namespace tolvane::agentcmd {

namespace {
Error notYet() { return Error::make("not available in this build yet"); }
}  // namespace

Error install(const Args&) { return notYet(); }
Error uninstall(const Args&) { return notYet(); }
Error service(const Args&) { return notYet(); }

}  // namespace tolvane::agentcmd
