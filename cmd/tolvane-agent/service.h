// The agent as a system service: the flags the service and its installer share, the service's
// folder, and the refusal to use a folder that somebody else owns. The commands install,
// uninstall and service (commands.h) have one form per platform: service_posix.cpp runs the
// agent under systemd.
#pragma once

#include <string>

#include "base/flags.h"

namespace tolvane::agentcmd {

// -relay, -target and -name, shared by service and install.
struct ServiceFlags {
  std::string* relay;
  std::string* target;
  std::string* name;
};
ServiceFlags serviceFlags(base::FlagSet& fs);

// The service's folder already exists and belongs to an account the service does not trust,
// so its key and paired phones could have been planted there.
struct untrustedDirError {
  std::string dir;
  std::string owner;      // the owning account as users know it (its name, else its number); on
                          // Windows its security identifier
  std::string ownerName;  // on Windows the owner's "DOMAIN\account", or empty when it could not be looked up
  std::string text() const;  // names ownerName where it is known, else owner
};

// Where the service keeps its key and paired phones.
std::string serviceDir();

// How the installer describes the target it was given (or not).
std::string targetWording(const std::string& target);

}  // namespace tolvane::agentcmd
