// Where the system service's control channel is on Linux: a socket file in its runtime folder.
#include <cstdlib>

#include "agent_cmd.h"

namespace tolvane::agentcmd {

std::string systemControlName() {
  const char* name = std::getenv(systemControlEnv);
  if (name != nullptr && *name != '\0') return name;
  return std::string(systemControlSocket);
}

}  // namespace tolvane::agentcmd
