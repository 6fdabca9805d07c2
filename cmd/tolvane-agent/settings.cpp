// Settings that several subcommands share.
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "commands.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tunnel/websocket.h"

namespace tolvane::agentcmd {

namespace {

std::string env(const char* name) { return platform::getEnv(name); }

}  // namespace

std::string defaultConfigDir() {
  // The user's configuration folder (the roaming application-data folder on Windows,
  // $XDG_CONFIG_HOME or $HOME/.config elsewhere) joined with "tolvane-agent".
  std::string base = platform::userConfigBase();
  if (base.empty()) return ".tolvane-agent";
  return joinPath(base, "tolvane-agent");
}

std::string* relayURL(base::FlagSet& fs) {
  std::string def = env("TOLVANE_RELAY");
  if (def.empty()) def = TOLVANE_DEFAULT_RELAY;
  fs.setNote(fmt::format(
      "Without -relay (or TOLVANE_RELAY) the relay is {}, the public relay this build was made for. With a relay of "
      "your own (tolvane-relay), give its URL: -relay wss://relay.example.net.",
      TOLVANE_DEFAULT_RELAY));
  // A URL that can never be dialled fails at start like any bad flag, rather than being
  // retried for ever.
  return fs.StringChecked("relay", def, "relay URL", [](std::string_view url) { return tunnel::webSocketURLProblem(url); });
}

TokenFlags tokenFlags(base::FlagSet& fs) {
  std::string* token = fs.String("token", env("TOLVANE_RELAY_TOKEN"), "relay access token");
  std::string* file = fs.String("token-file", "", "`file` holding the relay access token (instead of -token, which other users can read)");
  return {token, file};
}

base::Result<std::string> relayToken(const base::FlagSet& fs, const TokenFlags& flags) {
  if (flags.file->empty()) return *flags.token;
  if (fs.isSet("token")) return base::Error::make("give -token or -token-file, not both");
  auto text = platform::readFile(*flags.file);
  if (!text) return base::Error::wrap("-token-file: ", text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.front() != '#') return std::string(line);
  }
  return base::Error::make(fmt::format("-token-file {}: no token in the file", *flags.file));
}

std::string* configFlag(base::FlagSet& fs, const std::string& sub) {
  std::string dir = defaultConfigDir();
  if (!sub.empty()) dir = joinPath(dir, sub);
  return fs.String("config", dir, "where keys and pairings are kept");
}

std::string computerName(std::string_view host) {
  host = host.substr(0, host.find('.'));
  return host.empty() ? std::string("computer") : std::string(host);
}

std::string hostname() { return computerName(platform::hostName()); }

std::string joinPath(std::string_view dir, std::string_view name) {
  // UTF-8 both ways: a path built from a narrow string would be read in the ANSI code page on
  // Windows.
  auto u8 = [](std::string_view s) { return std::u8string(s.begin(), s.end()); };
  std::u8string joined = (std::filesystem::path(u8(dir)) / u8(name)).u8string();
  return std::string(joined.begin(), joined.end());
}

}  // namespace tolvane::agentcmd
