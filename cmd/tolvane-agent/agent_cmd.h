// Assembling an agent from settings, choosing and following its local target, serving it
// beside the control channel, and the agent side of the control channel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "control/control.h"
#include "pairing/store.h"

namespace tolvane::tunnel {
class Agent;
}

namespace tolvane::agentcmd {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Result;
using AgentPtr = std::shared_ptr<tunnel::Agent>;

// The local servers an agent can forward to.
inline constexpr std::string_view rdpTarget = "127.0.0.1:3389";
inline constexpr std::string_view vncTarget = "127.0.0.1:5900";

// The control channel's address for this user's agent, or the value of TOLVANE_CONTROL_NAME
// when it is set and not empty. That variable is a test setting, not a user one: the
// end-to-end tests use it to keep their agents apart from a real agent and from each other.
// The control channel admits only callers the agent trusts, whatever its name.
//
// On Windows the address is the fixed pipe \\.\pipe\tolvane-agent. On Linux every user has
// an address of their own, so that no user can take another's: the socket file
// "tolvane-agent.sock" in the user's runtime folder ($XDG_RUNTIME_DIR, else /run/user/UID) when
// that folder belongs to the user and nobody else may write it, else the name
// "tolvane-agent-UID" in the abstract namespace.
std::string controlName();
// Where callers look for this user's agent, in order: controlName() first, then on Linux the
// abstract name when controlName() is the socket file (an agent started without the runtime
// folder is found as well).
std::vector<std::string> controlAddrs();
inline constexpr const char* controlNameEnv = "TOLVANE_CONTROL_NAME";
// The Linux addresses of a user's agent, as controlAddrs gives them: the socket file in the
// first of runtimeDirs that is usable (an absolute folder owned by uid that no one else may
// write, short enough for a socket address), then the abstract name carrying the uid.
std::vector<std::string> userControlAddrs(const std::vector<std::string>& runtimeDirs, unsigned uid);

// Where the system service listens when it has an address of its own (on Linux the socket file
// "/run/tolvane-agent/control.sock" in the service's runtime folder, or the value of
// TOLVANE_SYSTEM_CONTROL when it is set and not empty); empty where the service shares
// controlName().
std::string systemControlName();
inline constexpr const char* systemControlEnv = "TOLVANE_SYSTEM_CONTROL";
inline constexpr std::string_view systemControlSocket = "/run/tolvane-agent/control.sock";

// How the local target is looked for. Production uses the defaults; tests point the
// candidates at listeners of their own.
struct TargetProbe {
  std::vector<std::string> candidates{std::string(rdpTarget), std::string(vncTarget)};  // in this order
  base::Duration dialLimit = std::chrono::milliseconds(500);
};

// "vnc" for a port of four characters that begins with "59", else "rdp" (an unparsable target
// included).
std::string protoOf(std::string_view target);
// Whether a -target value can be dialled: host:port with a decimal port from 1 to 65535.
Result<void> checkTarget(std::string_view target);
// The target used when nothing answers: VNC on Windows Home, which has no RDP server, else RDP.
std::string defaultTarget();
// The first candidate that accepts a TCP connection (closed at once) and true, or
// defaultTarget() and false.
asio::awaitable<std::pair<std::string, bool>> findTarget(Context ctx, TargetProbe probe = {});
// findTarget, with a warning through logf when nothing answered.
asio::awaitable<std::string> probeTarget(Context ctx, base::Logf logf, TargetProbe probe = {});
// Probes now and then every period until a candidate answers or ctx ends; switches the agent to
// it (logging "now forwarding to ...") unless it is already the agent's target. It does not
// follow a server that stops later.
asio::awaitable<void> followTarget(Context ctx, AgentPtr a, base::Duration period = std::chrono::seconds(30),
                                   TargetProbe probe = {});

// An agent with the identity and device file of dir, forwarding to target (probed when empty).
// Fails with the identity's error.
asio::awaitable<Result<AgentPtr>> newAgent(Context ctx, std::string relay, std::string dir, std::string target,
                                           std::string name, base::Logf logf, TargetProbe probe = {});

// Takes the control channel's address; a second agent fails here with "another Tolvane agent
// is already running on this computer: " and the system's text, and an address that a program
// of another user holds with "cannot take the control channel: " and who holds it. Callers the channel turns away
// are logged through the options' Logf (one line each for the first 20 of 10 seconds, then a
// summary line).
Result<std::shared_ptr<control::Listener>> listenControl(const Context& ctx, const std::string& addr,
                                                         const control::ListenOptions& opts = {});
// The same, with callers turned away logged through logf.
Result<std::shared_ptr<control::Listener>> listenControl(const Context& ctx, const std::string& addr, base::Logf logf);
// Serves the control channel on ln beside the agent's relay connection until ctx ends; gives
// the agent's result once the control channel has let go of its address as well.
asio::awaitable<Error> serveListening(Context ctx, AgentPtr a, std::shared_ptr<control::Listener> ln);
// listenControl, then serveListening.
asio::awaitable<Error> serveAgent(Context ctx, AgentPtr a, std::string addr = controlName());

// The control channel's answers for a running agent.
class controlHandler final : public control::Handler {
 public:
  explicit controlHandler(AgentPtr agent) : a(std::move(agent)) {}
  asio::awaitable<control::Status> Status() override;
  asio::awaitable<Result<control::Invitation>> Pair() override;
  asio::awaitable<Result<std::vector<control::Device>>> Devices() override;
  asio::awaitable<Result<std::vector<control::Device>>> Revoke(std::string match) override;

  AgentPtr a;
};

// Stored devices as users see them: name, fingerprint and pairing time, in the same order.
std::vector<control::Device> controlDevices(const std::vector<pairing::Device>& list);
// The error of a revoke whose devices were taken out of the list but not saved: it names them
// and says that they can still connect.
Error unsavedRevoke(const std::vector<pairing::Device>& removed, const Error& err);

// Sends one request to the running agent, with 10 seconds for the whole exchange: this user's
// (controlAddrs()), or, when none runs there, the system service on systemControlName().
// An address held by a program of another user counts as no agent there, after a warning
// through warn (the process logger when empty); ErrNotRunning when no agent answers anywhere.
asio::awaitable<std::pair<control::Response, Error>> controlCall(Context ctx, control::Request req,
                                                                 base::Logf warn = {});

}  // namespace tolvane::agentcmd
