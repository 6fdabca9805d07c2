// pair, devices and revoke: they ask the running agent over the control channel; devices and
// revoke work on the device file themselves when no agent runs.
#include "devices_cmd.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "agent_cmd.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/tabwriter.h"
#include "invite_print.h"
#include "pairing/store.h"

namespace tolvane::agentcmd {

namespace {

// How long a console command waits for the agent's answer.
constexpr auto callLimit = std::chrono::seconds(10);

std::string devicesFile(const std::string& dir) { return joinPath(dir, "devices.json"); }

}  // namespace

// Brings stored devices into the form the agent answers with, so printing is the same whether the
// list came from the agent or the file.
std::vector<control::Device> controlDevices(const std::vector<pairing::Device>& list) {
  std::vector<control::Device> out;
  out.reserve(list.size());
  // The names come from the phones: a name stored before they were cleaned at pairing, or
  // written into the file by hand, still shows without its control characters.
  for (const auto& d : list) out.push_back(control::Device{base::safeText(d.Name), d.Fingerprint(), d.Paired});
  return out;
}

// Asks each address in turn and returns the first real answer, even if it is an error. Only "not
// running" and "held by other" lead on to the next address.
asio::awaitable<ControlAnswer> controlAsk(Context ctx, control::Request req, base::Logf warn) {
  // One limit covers all addresses together: if the first takes 7 of the 10 seconds, the others
  // share the remaining 3.
  Context limited = ctx.withTimeout(callLimit);
  // This user's agent answers first; the system service is asked when none runs.
  std::vector<std::string> addrs = controlAddrs();
  std::string sys = systemControlName();
  // An empty name means there is no separate service address; one already in the list is not asked
  // twice.
  if (!sys.empty() && std::find(addrs.begin(), addrs.end(), sys) == addrs.end()) addrs.push_back(sys);
  for (const auto& addr : addrs) {
    // The request is not moved, because the next round may need it again.
    auto [resp, err] = co_await control::Call(limited, addr, req);
    if (err.is(control::ErrNotRunning)) continue;
    // Somebody else's program on one of our addresses is not our agent: on to the next place,
    // as if nothing ran there.
    if (err.is(control::ErrHeldByOther)) {
      std::string line = fmt::format("warning: {}; passing it over", err.text());
      if (warn) {
        warn(line);
      } else {
        base::stderrLogger().print(line);
      }
      continue;
    }
    // An address that is also this user's own controlName() does not count as the service, even
    // when the two names are equal.
    co_return ControlAnswer{std::move(resp), std::move(err), addr == sys && addr != controlName()};
  }
  // Also reached when every address was held by somebody else's program. devicesWith and
  // revokeWith take this error as the sign to open the device file themselves.
  co_return ControlAnswer{control::Response{}, control::ErrNotRunning, false};
}

// For callers that do not need to know whether the service answered.
asio::awaitable<std::pair<control::Response, Error>> controlCall(Context ctx, control::Request req, base::Logf warn) {
  ControlAnswer a = co_await controlAsk(ctx, std::move(req), std::move(warn));
  co_return std::pair{std::move(a.resp), std::move(a.err)};
}

// Seconds are cut off, not rounded: 10:07:59 shows as 10:07. A time that cannot be converted to
// local time is shown in RFC 3339 form.
std::string localMinute(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return base::formatRFC3339(t);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// `service` only selects the hint for an empty list: a service is asked with "pair", while without
// one the agent has to be started with "run -pair".
Error printDevices(const std::vector<control::Device>& list, std::FILE* out, bool service) {
  if (list.empty()) {
    fmt::print(out, "No phones paired. Pair one with: tolvane-agent {}\n", service ? "pair" : "run -pair");
    std::fflush(out);
    return {};
  }
  base::TabWriter tw(out);
  (void)tw.write("NAME\tFINGERPRINT\tPAIRED\n");
  for (const auto& d : list) {
    (void)tw.printf("{}\t{}\t{}\n", base::safeText(d.Name), base::safeText(d.Fingerprint), localMinute(d.Paired));
  }
  if (auto r = tw.flush(); !r) return r.error();
  return {};
}

// Has no fallback to the device file: with no agent running, the error from controlCall is the
// result.
asio::awaitable<Error> pairTo(Context ctx, Args args, std::FILE* out) {
  base::FlagSet fs("pair");
  configFlag(fs, "");  // accepted for symmetry: pairing only works through the running agent
  (void)fs.parse(args);
  if (!fs.args().empty()) co_return Error::make("usage: tolvane-agent pair");
  auto [resp, err] = co_await controlCall(ctx, control::Request("pair"));
  if (err) co_return err;
  printInvite(resp.Invite, out);
  co_return Error();
}

// A running agent's answer wins even when -config is given; the folder matters only when no agent
// answers.
asio::awaitable<Error> devicesWith(Context ctx, Args args, std::FILE* out, ServiceLookup lookup) {
  base::FlagSet fs("devices");
  std::string* config = configFlag(fs, "");
  (void)fs.parse(args);
  if (!fs.args().empty()) co_return Error::make("usage: tolvane-agent devices [-config DIR]");

  ControlAnswer a = co_await controlAsk(ctx, control::Request("devices"));
  std::vector<control::Device> list;
  bool service = a.fromService;
  if (a.err.is(control::ErrNotRunning)) {
    std::string dir = *config;
    // An explicit -config skips the lookup. Otherwise an installed service's folder replaces the
    // default one, after the access check has passed, and the empty-list hint follows the service.
    if (auto s = fs.isSet("config") ? std::nullopt : lookup()) {
      if (auto r = checkServiceStoreAccess(*s); !r) co_return r.error();
      dir = s->dir;
      service = true;
    }
    pairing::Store store(devicesFile(dir));
    auto stored = store.Devices();
    if (!stored) co_return stored.error();
    list = controlDevices(*stored);
  } else if (a.err) {
    co_return a.err;
  } else {
    list = std::move(a.resp.Devices);
  }
  co_return printDevices(list, out, service);
}

// Asks the agent first and edits the device file only when none answers. Both ways end in the same
// `removed` list, so the messages and the "no match" error are shared.
asio::awaitable<Error> revokeWith(Context ctx, Args args, std::FILE* out, ServiceLookup lookup) {
  base::FlagSet fs("revoke");
  std::string* config = configFlag(fs, "");
  (void)fs.parse(args);
  if (fs.args().size() != 1) co_return Error::make("usage: tolvane-agent revoke NAME|FINGERPRINT");
  const std::string match = fs.args().front();

  auto [resp, err] = co_await controlCall(ctx, control::Request("revoke", match));
  std::vector<control::Device> removed;
  if (err.is(control::ErrNotRunning)) {
    // No agent, so no sessions to end: the device file is all there is.
    std::optional<InstalledService> s = fs.isSet("config") ? std::nullopt : lookup();
    if (s) {
      // Must come before the store is touched, so that a refused caller changes nothing.
      if (auto r = checkServiceStoreAccess(*s); !r) co_return r.error();
    }
    std::string file = devicesFile(s ? s->dir : *config);
    pairing::Store store(file);
    auto [gone, rerr] = store.Remove(match);
    // Done before the error checks below, so it also happens when Remove reports a failure.
    if (s) keepServiceOwnership(*s, file);
    // Devices together with an error are a case of their own, reported by unsavedRevoke; an error
    // without devices is returned as it is.
    if (rerr && !gone.empty()) co_return unsavedRevoke(gone, rerr);
    if (rerr) co_return rerr;
    removed = controlDevices(gone);
  } else if (err) {
    co_return err;
  } else {
    removed = std::move(resp.Devices);
  }
  // Matching nothing is a failure, so a mistyped name does not pass for a completed revocation.
  if (removed.empty()) {
    co_return Error::make(fmt::format("no paired phone matches {} (see tolvane-agent devices)", base::quote(match)));
  }
  for (const auto& d : removed) {
    fmt::print(out, "Revoked {} ({}). It can no longer connect, and any session it had open was ended.\n",
               base::safeText(d.Name), base::safeText(d.Fingerprint));
  }
  std::fflush(out);
  co_return Error();
}

// Not a coroutine itself: it hands back the one from devicesWith, with installedService filled in
// as the lookup. revokeTo and statusTo do the same.
asio::awaitable<Error> devicesTo(Context ctx, Args args, std::FILE* out) {
  return devicesWith(std::move(ctx), std::move(args), out, installedService);
}
asio::awaitable<Error> revokeTo(Context ctx, Args args, std::FILE* out) {
  return revokeWith(std::move(ctx), std::move(args), out, installedService);
}
asio::awaitable<Error> statusTo(Context ctx, Args args, std::FILE* out) {
  return statusWith(std::move(ctx), std::move(args), out, installedService);
}

// The references are copied into pairTo's by-value parameters during this call, so the coroutine
// owns its context and arguments and does not depend on the caller's. The three handlers below
// work the same way.
asio::awaitable<Error> pair(const Context& ctx, const Args& args) { return pairTo(ctx, args, stdout); }
asio::awaitable<Error> devices(const Context& ctx, const Args& args) { return devicesTo(ctx, args, stdout); }
asio::awaitable<Error> revoke(const Context& ctx, const Args& args) { return revokeTo(ctx, args, stdout); }
asio::awaitable<Error> status(const Context& ctx, const Args& args) { return statusTo(ctx, args, stdout); }

}  // namespace tolvane::agentcmd
