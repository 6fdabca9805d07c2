/*
 * Answers questions about time, host, environment and console through direct POSIX calls, holding
 * no state of its own.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>

namespace tolvane::platform {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

long utcOffset(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string hostName() {
  // Zero-filled, with the last byte kept from gethostname, so the text ends in a NUL even if the
  // name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string userConfigBase() {
  if (std::string xdg = getEnv("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  if (std::string home = getEnv("HOME"); !home.empty()) return home + "/.config";
  return {};
}

std::string systemFolder(SystemFolder) { return {}; }

std::vector<std::string> commandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void initConsole() {}

std::vector<int> interruptSignals() { return {SIGINT, SIGTERM}; }

bool isTerminal(int fd) { return ::isatty(fd) != 0; }

// Duplicates and sets close-on-exec in one step, so a child started by another thread at that
// moment cannot inherit the copy.
int duplicateInput(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace tolvane::platform
