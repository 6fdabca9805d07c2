// The console commands that manage paired phones (pair, devices, revoke), with their output
// going to a stream of the caller's choice.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "commands.h"
#include "control/control.h"

namespace tolvane::agentcmd {

asio::awaitable<Error> pairTo(Context ctx, Args args, std::FILE* out);
asio::awaitable<Error> devicesTo(Context ctx, Args args, std::FILE* out);
asio::awaitable<Error> revokeTo(Context ctx, Args args, std::FILE* out);

// A pairing time as the device list shows it: "YYYY-MM-DD HH:MM" in the local time zone.
std::string localMinute(base::Time t);
// The device table ("NAME", "FINGERPRINT", "PAIRED" in elastic columns), or the hint to pair
// one when the list is empty; returns the error of writing it.
Error printDevices(const std::vector<control::Device>& list, std::FILE* out);

}  // namespace tolvane::agentcmd
