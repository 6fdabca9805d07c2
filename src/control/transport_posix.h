// Who may use the control socket on Linux. A named pipe's access list lets in the owner,
// SYSTEM, administrators and interactive users; a Unix socket in the abstract namespace has no
// permissions of its own, so the agent checks each caller's credentials instead, and callers
// check that the agent they reached runs as root or as themselves.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::control {

// The credentials of the process at the other end of a Unix socket.
struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, where the kernel tells them
};

// Who the agent lets in besides root.
struct AccessRule {
  uid_t owner = 0;                // the agent's own user
  std::optional<gid_t> group;     // members of this group too, if set
};

// Root, the agent's own user, and members of the rule's group (as primary or supplementary
// group); nobody else.
bool mayConnect(const PeerCredentials& peer, const AccessRule& rule);

// Whether a caller running as `self` may trust a listener running as `server`: only one
// running as root (the service) or as the caller's own user (an agent in the user's console).
bool mayServe(uid_t server, uid_t self);

}  // namespace tolvane::control
