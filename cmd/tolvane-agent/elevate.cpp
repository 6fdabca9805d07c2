#include "elevate.h"

#include <cstdio>

#include "base/scope_exit.h"
#include "platform/elevation.h"
#include "platform/files.h"

namespace tolvane::agentcmd {

std::string quoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool wrap = arg.find_first_of(" \t") != std::string_view::npos;
  if (!wrap && arg.find('"') == std::string_view::npos) return std::string(arg);
  std::string out;
  if (wrap) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, and the quote gets one of its own.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  if (wrap) {
    // So are the backslashes before the closing quote.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string joinArgs(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += quoteArg(a);
  }
  return out;
}

Elevation systemElevation() {
  return Elevation{
      platform::isElevated,
      platform::executablePath,
      [] { return platform::createTempFile("tolvane-agent-", ".txt"); },
      platform::runElevated,
      platform::redirectOutput,
  };
}

std::string reportArg(const Args& args) {
  std::string report;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-report") report = args[i + 1];
  }
  return report;
}

Error asAdmin(std::string_view cmd, const Args& args, const ElevatedOp& run) {
  return asAdmin(cmd, args, run, systemElevation(), stdout);
}

Error asAdmin(std::string_view cmd, const Args& args, const ElevatedOp& run, const Elevation& sys, std::FILE* out) {
  if (sys.isElevated()) return run(args);
  // The copy started for the rights did not get them (a standard account with the approval
  // prompt turned off gets none): asking once more would start copies without end. The error
  // goes to the report, which the run that started this one shows.
  if (std::string report = reportArg(args); !report.empty()) {
    sys.redirectOutput(report);
    return Error::make("could not get administrator rights");
  }

  auto report = sys.createReport();
  if (!report) return report.error();
  auto removeReport = base::onExit([path = *report] { platform::removeFile(path); });

  auto exe = sys.executablePath();
  if (!exe) return exe.error();
  Args elevated{std::string(cmd), "-report", *report};
  elevated.insert(elevated.end(), args.begin(), args.end());
  auto code = sys.runElevated(*exe, joinArgs(elevated));
  if (!code) return code.error();

  if (auto text = platform::readFile(*report); text) {
    std::fwrite(text->data(), 1, text->size(), out);
    std::fflush(out);
  }
  if (*code != 0) return errReported;
  return Error();
}

std::string helpURL(std::string_view fragment) { return std::string(TOLVANE_HELP_URL) + std::string(fragment); }

}  // namespace tolvane::agentcmd
