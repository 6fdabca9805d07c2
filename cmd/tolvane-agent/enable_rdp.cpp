// tolvane-agent enable-rdp: switches the computer's Remote Desktop server on. Started by the
// tray; not listed in the usage text.
#include <cstdio>

#include <fmt/format.h>

#include "elevate.h"
#include "platform/elevation.h"
#include "setup_checks.h"

namespace tolvane::agentcmd {

Error enableRDPWith(const platform::Registry& reg, std::FILE* out) {
  if (windowsHome(reg)) {
    return Error::make("this is Windows Home, which has no Remote Desktop; use a VNC server (" +
                       helpURL("#vnc-windows") + ")");
  }
  auto key = reg.openKey(terminalServerKey, platform::KeyAccess::SetValue);
  if (!key) return Error::wrap("cannot change the Remote Desktop setting: ", key.error());
  if (auto set = (*key)->setDWORD("fDenyTSConnections", 0); !set) return set.error();
  fmt::print(out, "Remote Desktop is on. It stays closed to the network: phones reach it only through Tolvane.\n");
  fmt::print(out, "Accounts that aren't administrators also need adding to the Remote Desktop Users group ({}).\n",
             helpURL("#rdp-users"));
  std::fflush(out);
  return Error();
}

Error enableRDPElevated(const Args& args) {
  // Only -report is looked for; nothing else in the arguments matters.
  platform::redirectOutput(reportArg(args));
  return enableRDPWith(*platform::localMachine(), stdout);
}

Error enableRDP(const Args& args) { return asAdmin("enable-rdp", args, enableRDPElevated); }

}  // namespace tolvane::agentcmd
