// On Windows the service answers on the same pipe as an agent in a console: there is no
// second place to ask.
#include "agent_cmd.h"

namespace tolvane::agentcmd {

std::string systemControlName() { return {}; }

}  // namespace tolvane::agentcmd
