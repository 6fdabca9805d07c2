// Settings that several subcommands share.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "commands.h"

namespace tolvane::agentcmd {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string defaultConfigDir() {
  // The user's configuration folder: $XDG_CONFIG_HOME (only an absolute path counts), else
  // $HOME/.config.
  std::filesystem::path base;
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') {
    base = xdg;
  } else if (std::string home = env("HOME"); !home.empty()) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return ".tolvane-agent";
  }
  return (base / "tolvane-agent").string();
}

std::string* relayURL(base::FlagSet& fs) {
  std::string def = env("TOLVANE_RELAY");
  if (def.empty()) def = TOLVANE_DEFAULT_RELAY;
  return fs.String("relay", def, "relay URL");
}

std::string* configFlag(base::FlagSet& fs, const std::string& sub) {
  std::filesystem::path dir = defaultConfigDir();
  if (!sub.empty()) dir /= sub;
  return fs.String("config", dir.string(), "where keys and pairings are kept");
}

std::string computerName(std::string_view host) {
  host = host.substr(0, host.find('.'));
  return host.empty() ? std::string("computer") : std::string(host);
}

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return computerName("");
  return computerName(buf);
}

}  // namespace tolvane::agentcmd
