// What the two control sockets on Linux share (the name in the abstract namespace,
// transport_posix.cpp, and the socket file, filesocket_posix.cpp): who may use them, the
// credentials of the process at the other end, and the byte stream over an accepted or
// dialled socket.
//
// A named pipe's access list lets in the owner, SYSTEM, administrators and interactive users;
// a Unix socket in the abstract namespace has no permissions of its own, so the agent checks
// each caller's credentials instead, and callers check that the agent they reached runs as
// root or as themselves.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.h"
#include "control/refusal_log.h"
#include "control/transport.h"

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

// The error for an errno value.
inline base::Error errnoError(int e) { return base::Error::from(std::error_code(e, std::system_category())); }

// The credentials of the process at the other end of the connected socket fd; its
// supplementary groups only when withGroups is set.
base::Result<PeerCredentials> peerCredentials(int fd, bool withGroups);

// The group ID of the group called name.
base::Result<gid_t> lookupGroup(const std::string& name);

// The rule a listener of this user applies: itself, root, and the members of group (a group
// name; none when empty).
base::Result<AccessRule> accessRuleFor(const std::string& group);

// Logs (through refusals) a caller turned away; peer is what its credentials were found to be.
void noteRefusal(RefusalLog& refusals, const base::Result<PeerCredentials>& peer);

// The byte sent to a caller who is turned away, before the agent closes; no answer starts so.
inline constexpr char kRefusal = '\x15';

// A connection over a Unix stream socket. dialled: our end of a call to a listener that answers
// a refused caller with kRefusal, so that the first byte tells whether we were let in.
std::unique_ptr<Conn> unixConn(boost::asio::local::stream_protocol::socket s, bool dialled = false);

}  // namespace tolvane::control
