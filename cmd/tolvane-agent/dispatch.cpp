#include "commands.h"

namespace tolvane::agentcmd {
const Error errReported = Error::sentinel("already reported");
int main(int, char**) { return 0; }
}  // namespace tolvane::agentcmd
