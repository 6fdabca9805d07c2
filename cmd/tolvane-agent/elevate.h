// Commands that change machine-wide settings run with administrator rights: in place when the
// process has them, else again through the approval prompt, their output shown here.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "commands.h"
#include "platform/registry.h"

namespace tolvane::agentcmd {

// One argument quoted by the usual Windows command-line rules: an empty argument becomes "";
// one holding a space or tab is wrapped in double quotes; a double quote inside gets a
// backslash, and backslashes before a double quote or before the closing quote are doubled.
std::string quoteArg(std::string_view arg);
// The arguments quoted and joined with single spaces.
std::string joinArgs(const Args& args);

// What asAdmin asks of the system; tests replace it.
struct Elevation {
  std::function<bool()> isElevated;
  std::function<base::Result<std::string>()> executablePath;
  std::function<base::Result<std::string>()> createReport;  // a new empty report file
  std::function<base::Result<unsigned long>(const std::string& exe, const std::string& params)> runElevated;
  // Sends this process's output to the report file of the run that started it.
  std::function<void(const std::string& report)> redirectOutput;
};
// The system's own.
Elevation systemElevation();

// The elevated operation behind a command word.
using ElevatedOp = std::function<Error(const Args&)>;

// Runs run(args) in place when the process has administrator rights. Otherwise runs this
// program again as "cmd -report FILE args..." with the rights, waits for it, writes what it
// reported to out, and gives errReported when it failed. The report file is removed on every
// way out. A run that carries -report and still lacks the rights (the system started it
// without them) asks for nothing again: it fails with "could not get administrator rights",
// its output going to the report.
Error asAdmin(std::string_view cmd, const Args& args, const ElevatedOp& run);
Error asAdmin(std::string_view cmd, const Args& args, const ElevatedOp& run, const Elevation& sys, std::FILE* out);

// The report path given by "-report PATH" in args (the last one wins), or empty.
std::string reportArg(const Args& args);

// The enable-rdp command's work with administrator rights, on a given registry.
Error enableRDPWith(const platform::Registry& reg, std::FILE* out);
Error enableRDPElevated(const Args& args);

// The help page for setting up a computer, and its sections.
std::string helpURL(std::string_view fragment);

}  // namespace tolvane::agentcmd
