// The relay bench: an in-process agent and simulated phones that measure a relay and check
// that used invites, unpaired devices and revoked phones are refused.
#pragma once

#include <functional>

#include "base/text.h"

namespace tolvane::agentcmd {

// Waits a test may shorten; the command uses the defaults.
struct BenchTimings {
  base::Duration onlineLimit = std::chrono::seconds(15);
  base::Duration revokeLimit = std::chrono::seconds(5);
};
BenchTimings& benchTimings();

}  // namespace tolvane::agentcmd
