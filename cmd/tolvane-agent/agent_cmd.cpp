#include "agent_cmd.h"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "base/wake_event.h"
#include "commands.h"
#include "identity/identity.h"
#include "pairing/window.h"
#include "setup_checks.h"
#include "tunnel/agent.h"
#include "tunnel/net.h"

namespace tolvane::agentcmd {

namespace {

// Wall-clock time, as an expiry sent to another process needs; the cast fixes the precision, since
// the system clock's tick differs between platforms.
base::Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

std::string protoOf(std::string_view target) {
  auto hp = tunnel::splitHostPort(target);
  if (hp && hp->second.size() == 4 && hp->second.starts_with("59")) return "vnc";
  return "rdp";
}

Result<void> checkTarget(std::string_view target) {
  auto hp = tunnel::splitHostPort(target);
  bool ok = hp.has_value() && hp->first.find_first_of(" \t/") == std::string::npos && !hp->second.empty() &&
            hp->second.size() <= 5 && hp->second.find_first_not_of("0123456789") == std::string::npos;
  if (ok) {
    int port = std::stoi(hp->second);
    ok = port >= 1 && port <= 65535;
  }
  if (!ok) return Error::make(fmt::format("-target {}: want host:port with a port from 1 to 65535", base::quote(target)));
  return base::ok();
}

std::string defaultTarget() { return std::string(windowsHome() ? vncTarget : rdpTarget); }

asio::awaitable<std::pair<std::string, bool>> findTarget(Context ctx, TargetProbe probe) {
  for (const auto& candidate : probe.candidates) {
    auto conn = co_await tunnel::dialTCP(ctx, candidate, probe.dialLimit);
    if (conn) {
      boost::system::error_code ignored;
      conn->close(ignored);
      co_return std::pair{candidate, true};
    }
    // A cancelled search also ends in the default and false, so a caller that must tell the two
    // apart checks ctx itself.
    if (ctx.done()) break;
  }
  co_return std::pair{defaultTarget(), false};
}

asio::awaitable<std::string> probeTarget(Context ctx, base::Logf logf, TargetProbe probe) {
  auto [target, found] = co_await findTarget(ctx, std::move(probe));
  if (!found && logf) {
    logf(fmt::format(
        "nothing answers on 127.0.0.1:3389 or :5900; is Remote Desktop (or a VNC server) on? Using {} for now.",
        target));
  }
  co_return target;
}

asio::awaitable<void> followTarget(Context ctx, AgentPtr a, base::Duration period, TargetProbe probe) {
  for (;;) {
    auto [target, found] = co_await findTarget(ctx, probe);
    // Checked before the result is used, so that an agent being stopped is not switched to another
    // target.
    if (ctx.done()) co_return;
    if (found) {
      // Without this test a probe that confirms the current target would set it again and log a
      // switch that did not happen.
      if (a->TargetInfo().first != target) {
        a->SetTarget(target, protoOf(target));
        a->logf("now forwarding to {}", target);
      }
      co_return;
    }
    if (!co_await base::sleep(ctx, period)) co_return;
  }
}

asio::awaitable<Result<AgentPtr>> newAgent(Context ctx, std::string relay, std::string dir, std::string target,
                                           std::string name, base::Logf logf, TargetProbe probe) {
  if (!target.empty()) {
    if (auto ok = checkTarget(target); !ok) co_return ok.error();
  }
  auto id = identity::LoadOrCreate(joinPath(dir, "identity.pem"));
  if (!id) co_return id.error();
  if (target.empty()) target = co_await probeTarget(ctx, logf, std::move(probe));
  auto a = std::make_shared<tunnel::Agent>();
  a->RelayURL = std::move(relay);
  a->Identity = *id;
  a->Devices = pairing::NewStore(joinPath(dir, "devices.json"));
  a->Proto = protoOf(target);
  a->Target = std::move(target);
  a->Name = std::move(name);
  a->Logf = std::move(logf);
  co_return a;
}

Result<std::shared_ptr<control::Listener>> listenControl(const Context& ctx, const std::string& addr,
                                                         const control::ListenOptions& opts) {
  auto ln = control::Listen(ctx.executor(), addr, opts);
  if (!ln && ln.error().is(control::ErrHeldByOther)) return Error::wrap("cannot take the control channel: ", ln.error());
  if (!ln) return Error::make("another Tolvane agent is already running on this computer: " + ln.error().text());
  return *ln;
}

Result<std::shared_ptr<control::Listener>> listenControl(const Context& ctx, const std::string& addr, base::Logf logf) {
  control::ListenOptions opts;
  opts.Logf = std::move(logf);
  return listenControl(ctx, addr, opts);
}

asio::awaitable<Error> serveListening(Context ctx, AgentPtr a, std::shared_ptr<control::Listener> ln) {
  // The control channel ends with the agent, and the agent's result waits for it, so that the
  // address is free again when this returns.
  struct Served {
    explicit Served(asio::any_io_executor ex) : done(ex) {}
    base::WakeEvent done;
  };
  auto served = std::make_shared<Served>(ctx.executor());
  Context serveCtx = ctx.withCancel();
  asio::co_spawn(ctx.executor(), control::Serve(serveCtx, std::move(ln), std::make_shared<controlHandler>(a)),
                 [a, served](std::exception_ptr ep, Result<void> r) {
                   if (ep) std::rethrow_exception(ep);
                   if (!r) a->logf("control channel stopped (pairing from this computer won't work): {}", r.error().text());
                   served->done.notify();
                 });
  Error err = co_await a->Run(ctx);
  serveCtx.cancel();
  while (!served->done.notified()) co_await served->done.wait();
  co_return err;
}

asio::awaitable<Error> serveAgent(Context ctx, AgentPtr a, std::string addr) {
  auto ln = listenControl(ctx, addr, a->Logf);
  if (!ln) co_return ln.error();
  co_return co_await serveListening(std::move(ctx), std::move(a), std::move(*ln));
}

asio::awaitable<control::Status> controlHandler::Status() {
  control::Status s;
  // One call yields both values, so the protocol reported belongs to the target reported.
  std::tie(s.Target, s.Proto) = a->TargetInfo();
  s.Online = a->Online();
  s.ID = a->Identity->ID();
  s.Name = a->Name;
  s.Relay = a->RelayURL;
  s.Setup = co_await setupProblem(s.Target, s.Proto);
  co_return s;
}

asio::awaitable<Result<control::Invitation>> controlHandler::Pair() {
  auto invite = a->OpenPairing();
  if (!invite) co_return invite.error();
  a->logf("pairing code shown (valid {})", base::formatDuration(pairing::Lifetime));
  co_return control::Invitation{invite->URI(), now() + pairing::Lifetime};
}

asio::awaitable<Result<std::vector<control::Device>>> controlHandler::Devices() {
  auto list = a->Devices->Devices();
  if (!list) co_return list.error();
  co_return controlDevices(*list);
}

Error unsavedRevoke(const std::vector<pairing::Device>& removed, const Error& err) {
  std::string names;
  for (const auto& d : removed) {
    if (!names.empty()) names += ", ";
    names += fmt::format("{} ({})", d.Name, d.Fingerprint());
  }
  return Error::wrap(fmt::format("the revocation could not be saved, so {} can still connect: ", names), err);
}

asio::awaitable<Result<std::vector<control::Device>>> controlHandler::Revoke(std::string match) {
  auto [removed, err] = a->Devices->Remove(match);
  for (const auto& d : removed) {
    std::string fp = d.Fingerprint();
    int ended = a->EndSessions(fp);
    if (err) {
      // Its sessions end all the same; its key is still in the device file.
      a->logf("revoking {} ({}) failed: cannot save the device file: {}; it can still connect; ended {} open session(s)",
              base::quote(d.Name), fp, err.text(), ended);
    } else {
      a->logf("revoked {} ({}), ending {} open session(s)", base::quote(d.Name), fp, ended);
    }
  }
  if (err && !removed.empty()) co_return unsavedRevoke(removed, err);
  if (err) co_return err;
  co_return controlDevices(removed);
}

}  // namespace tolvane::agentcmd
