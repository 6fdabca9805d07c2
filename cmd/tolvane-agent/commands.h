// The subcommands of tolvane-agent and the settings they share.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"

namespace tolvane::agentcmd {

using base::Context;
using base::Error;
using Args = std::vector<std::string>;

// The process entry: dispatches argv[1] and turns the handler's error into the exit status.
int main(int argc, char** argv);

// "already reported": the handler has shown its failure itself.
extern const Error errReported;

// The version line.
std::string version();
// Writes the usage line to standard error and ends the process with status 2.
[[noreturn]] void usage();

// The folder that holds keys and paired devices by default.
std::string defaultConfigDir();
// Defines -relay on fs; the parsed value will be found behind the pointer.
std::string* relayURL(base::FlagSet& fs);
// Defines -config on fs with defaultConfigDir() joined with sub (none when empty).
std::string* configFlag(base::FlagSet& fs, const std::string& sub);
// The computer's name: the host name up to its first ".", or "computer".
std::string hostname();

}  // namespace tolvane::agentcmd
