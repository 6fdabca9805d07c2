// The console commands that manage paired phones (pair, devices, revoke), with their output
// going to a stream of the caller's choice.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "agent_cmd.h"
#include "commands.h"
#include "control/control.h"

namespace tolvane::agentcmd {

// A system service installed on this computer with a store of its own (the systemd service).
struct InstalledService {
  std::string dir;       // its folder as this process reaches it
  std::string shownDir;  // the same as users know it
};
// The installed service, or nothing (always nothing on Windows, whose service answers on the
// console's own pipe).
std::optional<InstalledService> installedService();
using ServiceLookup = std::function<std::optional<InstalledService>()>;
// Fails, naming the folder and what it takes, when this user cannot read the service's folder.
Result<void> checkServiceStoreAccess(const InstalledService& s);
// Gives a file in the service's folder that root rewrote back to the folder's owner.
void keepServiceOwnership(const InstalledService& s, const std::string& file);

// One request's answer, and whether the system service gave it (rather than this user's
// agent); asked as controlCall asks.
struct ControlAnswer {
  control::Response resp;
  Error err;
  bool fromService = false;
};
asio::awaitable<ControlAnswer> controlAsk(Context ctx, control::Request req, base::Logf warn = {});

// With no agent answering, devices and revoke use the installed service's folder when the
// service is installed and -config was not given, else the -config folder.
asio::awaitable<Error> pairTo(Context ctx, Args args, std::FILE* out);
asio::awaitable<Error> devicesWith(Context ctx, Args args, std::FILE* out, ServiceLookup lookup);
asio::awaitable<Error> revokeWith(Context ctx, Args args, std::FILE* out, ServiceLookup lookup);
// tolvane-agent status [-json]: fails with errReported (status 1) after its report unless the
// agent is online.
asio::awaitable<Error> statusWith(Context ctx, Args args, std::FILE* out, ServiceLookup lookup);
// The same with installedService().
asio::awaitable<Error> devicesTo(Context ctx, Args args, std::FILE* out);
asio::awaitable<Error> revokeTo(Context ctx, Args args, std::FILE* out);
asio::awaitable<Error> statusTo(Context ctx, Args args, std::FILE* out);

// A pairing time as the device list shows it: "YYYY-MM-DD HH:MM" in the local time zone.
std::string localMinute(base::Time t);
// The device table ("NAME", "FINGERPRINT", "PAIRED" in elastic columns), or the hint to pair
// one when the list is empty (with tolvane-agent pair when a service pairs them, else run
// -pair); returns the error of writing it.
Error printDevices(const std::vector<control::Device>& list, std::FILE* out, bool service = false);

}  // namespace tolvane::agentcmd
