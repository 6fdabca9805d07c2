// tolvane-agent status: what the running agent (console or service) says about itself.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agent_cmd.h"
#include "base/flags.h"
#include "devices_cmd.h"
#include "setup_checks.h"

namespace tolvane::agentcmd {

namespace {

std::string setupWording(const control::Status& st) {
  if (st.Setup.empty()) return "ok";
  if (st.Setup == problemRDPOff) return "Remote Desktop is switched off (rdp-off)";
  if (st.Setup == problemWindowsHome) return "this edition of Windows has no Remote Desktop server (windows-home)";
  if (st.Setup == problemTargetDown) return fmt::format("nothing answers on {} (target-down)", st.Target);
  return st.Setup;
}

}  // namespace

asio::awaitable<Error> statusWith(Context ctx, Args args, std::FILE* out, ServiceLookup lookup) {
  base::FlagSet fs("status");
  bool* json = fs.Bool("json", false, "print the status as one JSON object");
  (void)fs.parse(args);
  if (!fs.args().empty()) co_return Error::make("usage: tolvane-agent status [-json]");

  ControlAnswer a = co_await controlAsk(ctx, control::Request("status"));
  bool running = !a.err.is(control::ErrNotRunning);
  if (running && a.err) co_return a.err;
  const bool installed = lookup().has_value();
  control::Status st;
  if (running && a.resp.Status) st = *a.resp.Status;
  // The phones, from the same agent; their number stays unknown (-1) when it cannot say.
  std::int64_t phones = -1;
  if (running) {
    ControlAnswer d = co_await controlAsk(ctx, control::Request("devices"));
    if (!d.err) phones = std::int64_t(d.resp.Devices.size());
  }
  // Where the service shares the console's address (Windows), who answered is not known.
  const bool sharedName = systemControlName().empty();

  if (*json) {
    boost::json::object o;
    o["running"] = running;
    o["service"] = running && a.fromService;
    o["service_installed"] = installed;
    o["online"] = running && st.Online;
    if (running) {
      o["id"] = st.ID;
      o["name"] = st.Name;
      o["relay"] = st.Relay;
      o["target"] = st.Target;
      o["proto"] = st.Proto;
      o["setup"] = st.Setup;
      if (phones >= 0) o["phones"] = phones;
    }
    fmt::print(out, "{}\n", boost::json::serialize(o));
  } else if (!running) {
    fmt::print(out, "The Tolvane agent is not running.\n");
    if (installed) {
      fmt::print(out, "The service is installed; start it with: sudo systemctl start tolvane-agent\n");
    } else {
      fmt::print(out, "Start one with: tolvane-agent run -pair (or as a service: sudo tolvane-agent install -relay URL)\n");
    }
  } else {
    std::string how = a.fromService ? "as the service tolvane-agent" : sharedName ? "" : "in a console";
    fmt::print(out, "Agent:   running{}{}\n", how.empty() ? "" : " ", how);
    fmt::print(out, "Online:  {}\n", st.Online ? "yes" : "no, not connected to the relay (see its log)");
    fmt::print(out, "ID:      {}\n", st.ID);
    fmt::print(out, "Name:    {}\n", st.Name);
    fmt::print(out, "Relay:   {}\n", st.Relay);
    fmt::print(out, "Target:  {} ({})\n", st.Target, st.Proto);
    fmt::print(out, "Set-up:  {}\n", setupWording(st));
    fmt::print(out, "Phones:  {}\n", phones < 0 ? std::string("unknown") : fmt::format("{} paired", phones));
  }
  std::fflush(out);
  if (running && st.Online) co_return Error();
  co_return errReported;
}

}  // namespace tolvane::agentcmd
