// The control channel on a socket file, as the system service offers it on Linux: the socket
// sits in a folder that only root and the service's account can write, so nobody else can
// put a socket of their own in its place (unlike a name in the abstract namespace, which any
// process may take first). The file's owner, group and mode decide who may connect: the
// service's account, root, and the members of the listener's group.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "control/transport.h"

namespace tolvane::control {

// Whether a control address names a socket file (an absolute path) rather than a name.
bool isSocketFile(std::string_view addr);

// What a caller who may not open the socket file is told, after "cannot reach the Tolvane
// agent: ".
extern const base::Error ErrPermissionDenied;  // "permission denied"

// Binds the socket file at path (its folder must exist). One listener per path: a lock file
// beside the socket ("<path>.lock") is held while the listener lives, so a second agent fails
// with EADDRINUSE, and a socket file left behind by an agent that died is replaced. The socket
// is made mode 0660 and, when opts.Group is set, given that group; callers are also checked
// by their credentials as on the abstract socket. Closing removes the socket file.
base::Result<std::shared_ptr<Listener>> listenFile(boost::asio::any_io_executor ex, std::string path,
                                                   const ListenOptions& opts);

// Connects to the socket file: ErrNotRunning when there is none or nothing listens on it,
// ErrPermissionDenied when the file or its folder is closed to this caller. The agent at the
// other end must run as root, as this caller, or as the owner of the socket's folder (which
// nobody else may write).
boost::asio::awaitable<base::Result<std::unique_ptr<Conn>>> dialFile(base::Context ctx, std::string path);

}  // namespace tolvane::control
