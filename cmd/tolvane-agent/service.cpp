// What every platform's service and installer share.
#include "service.h"

#include <fmt/format.h>

#include "commands.h"

namespace tolvane::agentcmd {

// The pointers lead to the defaults until fs.parse has run, so callers parse first and read
// afterwards.
ServiceFlags serviceFlags(base::FlagSet& fs) {
  ServiceFlags f;
  f.relay = relayURL(fs);
  f.target = fs.String("target", "", "local RDP or VNC server (default: whichever of 127.0.0.1:3389 and :5900 answers)");
  f.name = fs.String("name", hostname(), "this computer's name, as the phone will show it");
  return f;
}

std::string untrustedDirError::text() const {
  return fmt::format(
      "{} belongs to {} rather than to an administrator, so what is in it cannot be trusted; delete that folder and "
      "try again",
      dir, ownerName.empty() ? owner : ownerName);
}

// Empty means that no -target was given.
std::string targetWording(const std::string& target) {
  return target.empty() ? std::string("Remote Desktop, or a VNC server on port 5900, whichever answers") : target;
}

}  // namespace tolvane::agentcmd
