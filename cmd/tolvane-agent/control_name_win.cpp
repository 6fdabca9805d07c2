// On Windows the service answers on the same pipe as an agent in a console: there is no
// second place to ask.
#include "agent_cmd.h"

#include <cstdlib>

namespace tolvane::agentcmd {

std::string systemControlName() { return {}; }

// One pipe for everybody: its access list and the callers' check of its server keep users apart.
std::string controlName() {
  const char* name = std::getenv(controlNameEnv);
  if (name != nullptr && *name != '\0') return name;
  return std::string(control::PipeName);
}

std::vector<std::string> controlAddrs() { return {controlName()}; }

}  // namespace tolvane::agentcmd
