// tolvane-agent install, uninstall and service on Linux: a systemd service that runs the agent
// under its own system account, with its key and paired phones in /var/lib/tolvane-agent and
// its control socket in /run/tolvane-agent for root and the members of the group tolvane.
// This file is the service's run; the unit, install and the host's calls have files of their own.
#include "service_posix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent_cmd.h"
#include "base/flags.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/wake_event.h"
#include "service.h"
#include "service_util_posix.h"

namespace tolvane::agentcmd {

namespace fs = std::filesystem;
using base::Result;

// ---- the service ----

namespace {

// The process logger, which writes the journal's form when its standard error is the journal.
base::Logf serviceLog() { return base::stderrLogger().sink(); }

struct ServiceRun {
  std::string relay, target, name, dir;
  base::Logf logf;
};

// Tells systemd about the service's state (nothing when systemd did not ask): one datagram to
// the socket named in NOTIFY_SOCKET, a path or, after '@', an abstract name.
void notifySystemd(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(name);
  // A lone "/" or "@" names no socket. A name may fill sun_path completely, without a closing zero
  // byte, because sendto is told the exact length.
  if (len < 2 || len > sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, name, len);
  // An abstract name begins with a zero byte where the variable has "@". The exact length matters
  // here too, since further zero bytes would count as part of the name.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                 socklen_t(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

// The agent's serving task's result, and the wake-up of whoever waits for it.
struct Served {
  explicit Served(asio::any_io_executor ex) : wake(ex) {}
  bool done = false;
  Error err;
  base::WakeEvent wake;
};

asio::awaitable<Error> serveService(Context stop, ServiceRun s) {
  auto ex = stop.executor();
  Context agentCtx = Context::background(ex).withCancel();
  auto cancelOnExit = base::onExit([agentCtx] { agentCtx.cancel(); });  // on every way out

  // Passed explicitly: GCC 12 cannot put a defaulted argument with a list inside a coroutine.
  TargetProbe probe;
  auto made = co_await newAgent(agentCtx, s.relay, s.dir, s.target, s.name, s.logf, probe);
  if (!made) {
    s.logf(fmt::format("cannot start: {}", made.error().text()));
    co_return errReported;
  }
  AgentPtr agent = *made;

  control::ListenOptions opts;
  opts.Logf = s.logf;
  if (groupExists(std::string(controlGroup))) {
    opts.Group = std::string(controlGroup);
  } else {
    s.logf(fmt::format("there is no group {}, so only root can use the control socket", controlGroup));
  }
  auto ln = listenControl(agentCtx, systemControlName(), opts);
  if (!ln) {
    s.logf(fmt::format("agent stopped: {}", ln.error().text()));
    co_return errReported;
  }

  if (s.target.empty()) asio::co_spawn(ex, followTarget(agentCtx, agent, std::chrono::seconds(30), probe), asio::detached);
  auto served = std::make_shared<Served>(ex);
  asio::co_spawn(ex, serveListening(agentCtx, agent, std::move(*ln)), [served](std::exception_ptr ep, Error e) {
    if (ep) std::rethrow_exception(ep);
    served->done = true;
    served->err = std::move(e);
    served->wake.notify();
  });

  notifySystemd(std::string("READY=1\nSTATUS=running"));
  s.logf(fmt::format("service started ({})", version()));

  auto woken = stop.onCancel([served] { served->wake.notify(); });
  while (!served->done && !stop.done()) co_await served->wake.wait();
  if (served->done) {
    s.logf(fmt::format("agent stopped: {}", base::str(served->err)));
    co_return errReported;
  }

  notifySystemd(std::string("STOPPING=1"));
  agentCtx.cancel();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!served->done) {
    served->wake.reset();  // notified by the stop
    if (!co_await served->wake.waitUntil(giveUp) && std::chrono::steady_clock::now() >= giveUp) break;
  }
  s.logf(std::string("service stopped"));
  co_return Error();
}

}  // namespace

Error service(const Args& args) {
  // The packaged unit passes TOLVANE_RELAY from its environment file, empty when unset.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if ((args[i] == "-relay" || args[i] == "--relay") && args[i + 1].empty()) {
      fmt::print(stderr, "{}no relay is set: put TOLVANE_RELAY=wss://... in {}, or run: sudo tolvane-agent install -relay URL\n",
                 base::isJournalStream(2) ? "<3>" : "", packagedEnvironment);
      std::exit(2);
    }
  }
  base::FlagSet flags("service");
  ServiceFlags sf = serviceFlags(flags);
  (void)flags.parse(args);
  if (!flags.args().empty()) return Error::make("usage: tolvane-agent service [flags]");
  // systemd names each run of a unit and, for a notify service, where to report; a command
  // typed in a shell has neither.
  if (env("INVOCATION_ID").empty() || env("NOTIFY_SOCKET").empty()) {
    return Error::make("the service is started by systemd; use install to set it up, or run to try the agent in this console");
  }

  std::string dir = serviceDir();
  ServiceRun run{*sf.relay, *sf.target, *sf.name, dir, serviceLog()};
  // The folder is systemd's (StateDirectory=); it is checked all the same, so that a folder
  // somebody else made is never used, and made when the service runs without it.
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      run.logf(fmt::format("could not restrict access to {}: {}", dir, errnoError(errno).text()));
    }
  }
  if (auto r = checkServiceDir(dir, {::geteuid()}); !r) {
    if (r.error().as<untrustedDirError>() != nullptr) return r.error();
    run.logf(fmt::format("could not restrict access to {}: {}", dir, r.error().text()));
  }

  asio::io_context io;
  Context stop = Context::background(io.get_executor()).withCancel();
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([stop](const boost::system::error_code& ec, int) {
    if (!ec) stop.cancel();
  });
  Error result;
  std::exception_ptr failure;
  asio::co_spawn(io, serveService(stop, std::move(run)), [&](std::exception_ptr ep, Error e) {
    failure = ep;
    result = std::move(e);
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace tolvane::agentcmd
