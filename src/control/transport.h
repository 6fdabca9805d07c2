// The local transport under the control channel: a listener that only one process on the
// computer can hold, and short byte-stream connections. On Linux it is a Unix-domain socket in
// the abstract namespace (transport_posix.cpp); on Windows a named pipe.
// An absolute path as the address names a socket file instead (the system service's on Linux,
// filesocket_posix.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tolvane::control {

// The agent's fixed address ("tolvane-agent"; on Windows the pipe \\.\pipe\tolvane-agent).
extern const std::string_view PipeName;

// "permission denied": the agent turned this caller away. A dialled connection's reads and
// writes fail with it once the agent has said so.
extern const base::Error ErrCallerRefused;

// "held by a program of another user": a program that the caller cannot trust listens on the
// address (or, for Listen, has taken it). The error's text names the address and that user:
// "\"ADDR\" is held by a program of another user (uid N)".
extern const base::Error ErrHeldByOther;
base::Error heldByOther(std::string_view addr, std::string_view who);

// One accepted or dialled connection. All calls come from the io thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Some bytes into `into`; base::ErrEOF at the end of the stream.
  virtual boost::asio::awaitable<base::Result<std::size_t>> readSome(std::span<char> into) = 0;
  virtual boost::asio::awaitable<base::Result<void>> writeAll(std::string_view bytes) = 0;
  // Ends the connection; pending reads and writes return at once. Safe to repeat.
  virtual void close() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection from a caller that may talk to the agent; others are closed unread.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<Conn>>> accept() = 0;
  // Gives up the address; a pending accept returns with an error. Safe to repeat.
  virtual void close() = 0;
};

struct ListenOptions {
  // Besides root and the agent's own user, members of this group may connect (none if empty).
  std::string Group;
  // Where refused connections are noted (nothing if empty): a line each for the first 20 of
  // an interval, then one summary line when the interval ends.
  base::Logf Logf;
  base::Duration RefusalInterval = std::chrono::seconds(10);
};

// Takes the address. Fails with the system's text when another process holds it, or with
// ErrHeldByOther where the system tells that it is a program of another user.
base::Result<std::shared_ptr<Listener>> Listen(boost::asio::any_io_executor ex, std::string_view addr,
                                               const ListenOptions& opts = {});

// Connects to the address, retrying every 10 ms while the listener is too busy to take the
// connection, until ctx ends. Gives ErrNotRunning when nothing listens there; other failures
// come back as they are.
boost::asio::awaitable<base::Result<std::unique_ptr<Conn>>> dial(base::Context ctx, std::string addr);

}  // namespace tolvane::control
