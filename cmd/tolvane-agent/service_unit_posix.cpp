// The systemd unit of the agent's service: its text, and reading back what a unit runs.
#include "service_posix.h"

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"

namespace tolvane::agentcmd {

namespace fs = std::filesystem;
using base::Result;

namespace {

// Writes the systemd unit from a set of settings and recovers those settings from a unit's text.
// Writing quotes each argument separately and joins them into one ExecStart= line; reading finds
// that line, splits it and undoes the quoting. An update by install depends on this round trip to
// keep earlier settings, so the quoting, the parser and the order of the arguments must change
// together. Uninstall uses the same parser to learn which program to delete.
const char* const programDescription =
    "Lets phones paired with this computer reach its Remote Desktop (or VNC) server through Tolvane's relay, with no "
    "ports opened.";

}  // namespace

// ---- the unit ----

std::string ServiceLayout::under(std::string_view p) const {
  // Joining an absolute path would discard the root, so the leading slash is removed first:
  // "/etc/x" below "/tmp/t" becomes "/tmp/t/etc/x". An empty root counts as "/".
  fs::path r = root.empty() ? fs::path("/") : fs::path(root);
  return (r / fs::path(p).relative_path()).string();
}

std::string execQuote(std::string_view arg) {
  std::string out = "\"";
  // Unsigned, so that the bytes of UTF-8 text, 0x80 and up, are not negative and taken for control
  // characters below.
  for (unsigned char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // A newline becomes \x0a, which keeps the argument on the unit's single ExecStart= line.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string unitText(const UnitSettings& s) {
  // unitSettings expects this shape: the program, "service", then pairs of flag and value.
  std::vector<std::string> cmd = {s.program, "service"};
  if (!s.relay.empty()) cmd.insert(cmd.end(), {"-relay", s.relay});
  if (!s.name.empty()) cmd.insert(cmd.end(), {"-name", s.name});
  if (!s.target.empty()) cmd.insert(cmd.end(), {"-target", s.target});
  std::string exec;
  for (const auto& a : cmd) {
    if (!exec.empty()) exec += ' ';
    exec += execQuote(a);
  }
  std::string environment;
  // The relay argument is appended as it stands, because execQuote would double its "$" and
  // systemd would pass the text on unexpanded. The "-" before the file name lets the unit load
  // without that file; the relay is then empty, service() exits with status 2, and
  // RestartPreventExitStatus= keeps systemd from trying again.
  if (s.packaged) {
    // systemd puts the variable's value in place of ${...}, also inside quotes.
    exec += R"( "-relay" "${TOLVANE_RELAY}")";
    environment = fmt::format(
        "# The relay: TOLVANE_RELAY=wss://... in {0} (tolvane-agent install -relay URL writes a unit of its\n"
        "# own instead). Without it the service does not start.\nEnvironmentFile=-{0}\n",
        packagedEnvironment);
  }
  // The sandbox is what systemd-analyze security suggests, short of what the agent needs:
  // the network (IPv4, IPv6 and Unix sockets), its own folders, and callers' real user and
  // group numbers on the control socket (so no PrivateUsers=).
  return fmt::format(R"([Unit]
Description=Tolvane Agent
Documentation=https://tolvane.net/setup.html
After=network-online.target
Wants=network-online.target

[Service]
# {description}
Type=notify
NotifyAccess=main
{environment}ExecStart={exec}
User={user}
Group={group}
UMask=0077
StateDirectory=tolvane-agent
StateDirectoryMode=0700
RuntimeDirectory=tolvane-agent
RuntimeDirectoryMode=0750
Restart=on-failure
RestartSec=10
# Status 2 is a setting that cannot work (a bad flag): trying again would not help.
RestartPreventExitStatus=2
TimeoutStopSec=15
LimitNOFILE=8192

NoNewPrivileges=yes
CapabilityBoundingSet=
AmbientCapabilities=
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
PrivateMounts=yes
DevicePolicy=closed
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
ProtectProc=invisible
ProcSubset=pid
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
RemoveIPC=yes
KeyringMode=private
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM

[Install]
WantedBy=multi-user.target
)",
                     fmt::arg("description", programDescription), fmt::arg("exec", exec), fmt::arg("environment", environment),
                     fmt::arg("user", serviceAccount), fmt::arg("group", controlGroup));
}

std::vector<std::string> unitExecArgs(std::string_view unit) {
  std::istringstream in{std::string(unit)};
  for (std::string line; std::getline(in, line);) {
    // The first such line decides and later ones are not looked at. The 10 below is the length of
    // "ExecStart=".
    if (!line.starts_with("ExecStart=")) continue;
    std::string_view v = std::string_view(line).substr(10);
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < v.size()) {
      if (v[i] == ' ') {
        ++i;
        continue;
      }
      std::string out;
      // A word without an opening quote is taken literally up to the next space, with no escapes
      // undone.
      if (v[i] != '"') {
        auto end = v.find(' ', i);
        if (end == std::string_view::npos) end = v.size();
        args.emplace_back(v.substr(i, end - i));
        i = end;
        continue;
      }
      bool closed = false;
      for (++i; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // "%%" gives "%" and "$$" gives "$", while a single one, as in "${NAME}", is kept as it
        // is.
        if ((c == '%' || c == '$') && i + 1 < v.size() && v[i + 1] == c) {
          out += c;
          ++i;
        } else if (c == '\\' && i + 1 < v.size()) {
          char e = v[++i];
          if (e == 'x' && i + 2 < v.size()) {
            // For \x0a, i stands on the "x" and the two digits after it give the character 10.
            // Adding 2 puts i on the last digit, and the loop's own step moves past it.
            out += char(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
            i += 2;
          } else {
            out += e;
          }
        } else {
          out += c;
        }
      }
      // A missing closing quote voids the whole line, so callers see the same empty list as for a
      // unit without ExecStart=.
      if (!closed) return {};
      args.push_back(std::move(out));
    }
    return args;
  }
  return {};
}

std::string unitProgram(std::string_view unit) {
  auto args = unitExecArgs(unit);
  return args.empty() ? std::string() : args.front();
}

std::optional<UnitSettings> unitSettings(std::string_view unit) {
  auto args = unitExecArgs(unit);
  // The agent run with another command, or another program altogether, does not count as install's
  // unit.
  if (args.size() < 2 || args[1] != "service") return std::nullopt;
  UnitSettings s;
  s.program = args[0];
  // An unknown flag rejects the unit, since install would drop that flag when it rewrites the
  // file. Flags that are absent leave their fields empty.
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    if (args[i] == "-relay") s.relay = args[i + 1];
    else if (args[i] == "-name") s.name = args[i + 1];
    else if (args[i] == "-target") s.target = args[i + 1];
    else return std::nullopt;
  }
  return s;
}

}  // namespace tolvane::agentcmd
