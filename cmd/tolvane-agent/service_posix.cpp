// tolvane-agent install, uninstall and service on Linux: a systemd service that runs the agent
// under its own system account, with its key and paired phones in /var/lib/tolvane-agent and
// its control socket in /run/tolvane-agent for root and the members of the group tolvane.
#include "service_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent_cmd.h"
#include "base/flags.h"
#include "base/text.h"
#include "service.h"

extern char** environ;

namespace tolvane::agentcmd {

namespace fs = std::filesystem;
using base::Result;

namespace {

Error errnoError(int e) { return Error::from(std::error_code(e, std::system_category())); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

const char* const programDescription =
    "Lets phones paired with this computer reach its Remote Desktop (or VNC) server through Tolvane's relay, with no "
    "ports opened.";

}  // namespace

// ---- the unit ----

std::string ServiceLayout::under(std::string_view p) const {
  fs::path r = root.empty() ? fs::path("/") : fs::path(root);
  return (r / fs::path(p).relative_path()).string();
}

std::string execQuote(std::string_view arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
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
        if ((c == '%' || c == '$') && i + 1 < v.size() && v[i + 1] == c) {
          out += c;
          ++i;
        } else if (c == '\\' && i + 1 < v.size()) {
          char e = v[++i];
          if (e == 'x' && i + 2 < v.size()) {
            out += char(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
            i += 2;
          } else {
            out += e;
          }
        } else {
          out += c;
        }
      }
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
  if (args.size() < 2 || args[1] != "service") return std::nullopt;
  UnitSettings s;
  s.program = args[0];
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    if (args[i] == "-relay") s.relay = args[i + 1];
    else if (args[i] == "-name") s.name = args[i + 1];
    else if (args[i] == "-target") s.target = args[i + 1];
    else return std::nullopt;
  }
  return s;
}

// ---- the service's folder ----

std::string accountName(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

Result<void> checkServiceDir(const std::string& dir, const std::vector<uid_t>& trusted) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::ok();
    return Error::wrap(fmt::format("checking who owns {}: ", dir), errnoError(errno));
  }
  bool ok = st.st_uid == 0;
  for (uid_t u : trusted) ok = ok || st.st_uid == u;
  if (!ok) return Error::record(untrustedDirError{dir, accountName(st.st_uid)});
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error::wrap(fmt::format("securing {}: ", dir), errnoError(errno));
  }
  return base::ok();
}

std::string serviceDir() {
  // systemd names the folder it made for StateDirectory= (the first of a list).
  std::string dir = env("STATE_DIRECTORY");
  dir = dir.substr(0, dir.find(':'));
  return dir.empty() ? std::string(defaultStateDir) : dir;
}

// ---- install and uninstall ----

namespace {

// Copies src over dest through a new file beside it, so that a running copy of dest keeps
// its own file.
Result<void> copyProgram(const std::string& src, const std::string& dest) {
  std::error_code ec;
  if (fs::equivalent(src, dest, ec)) return base::ok();
  auto failed = [&](Error cause) {
    return Error::wrap(fmt::format("copying {} to {}: ", fs::path(src).filename().string(),
                                   fs::path(dest).parent_path().string()),
                       std::move(cause));
  };
  std::ifstream in(src, std::ios::binary);
  if (!in) return failed(errnoError(errno ? errno : ENOENT));
  fs::create_directories(fs::path(dest).parent_path(), ec);
  if (ec) return failed(Error::from(ec));
  std::string tmp = dest + ".new-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return failed(errnoError(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool good = true;
  int err = 0;
  for (std::size_t done = 0; good && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      good = false;
      err = errno;
    } else {
      done += std::size_t(n);
    }
  }
  if (good && (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)) good = false, err = errno;
  if (::close(fd) != 0 && good) good = false, err = errno;
  if (good && ::rename(tmp.c_str(), dest.c_str()) != 0) good = false, err = errno;
  if (!good) {
    ::unlink(tmp.c_str());
    return failed(errnoError(err));
  }
  return base::ok();
}

// Writes a whole file through a new one beside it.
Result<void> writeFile(const std::string& path, std::string_view text, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Error::wrap(fmt::format("writing {}: ", path), Error::from(ec));
  std::string tmp = path + ".new-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::wrap(fmt::format("writing {}: ", path), errnoError(errno));
  bool good = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fchmod(fd, mode) == 0;
  int err = good ? 0 : errno;
  if (::close(fd) != 0 && good) good = false, err = errno;
  if (good && ::rename(tmp.c_str(), path.c_str()) != 0) good = false, err = errno;
  if (!good) {
    ::unlink(tmp.c_str());
    return Error::wrap(fmt::format("writing {}: ", path), errnoError(err));
  }
  return base::ok();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error needsRoot(const char* cmd) {
  return Error::make(fmt::format("{} needs root; run it with sudo: sudo tolvane-agent {}", cmd, cmd));
}

}  // namespace

Error installWith(const Args& args, const ServiceLayout& layout, ServiceSystem& sys, std::FILE* out) {
  base::FlagSet flags("install");
  ServiceFlags sf = serviceFlags(flags);
  std::string* prefix = flags.String("prefix", layout.prefix, "where the program is copied to (PREFIX/bin)");
  flags.setNote("Run again on an installed service, install changes the settings given (and only those) and restarts "
                "the service; its key and paired phones stay. Without -relay (or TOLVANE_RELAY) the relay is "
                TOLVANE_DEFAULT_RELAY ", the public relay this build was made for.");
  (void)flags.parse(args);
  if (!flags.args().empty()) return Error::make("usage: tolvane-agent install [flags]  (-h for flags)");
  ServiceLayout l = layout;
  l.prefix = *prefix;

  if (!sys.isRoot()) return needsRoot("install");
  if (auto r = sys.managerReady(); !r) return Error::wrap("cannot reach the service manager: ", r.error());
  std::string unitFile = l.under(l.unitFile());

  // Installed already: the settings given replace those of the unit, the others stay.
  std::optional<UnitSettings> before;
  bool update = exists(unitFile);
  if (update) {
    std::ifstream in(unitFile);
    std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    before = unitSettings(unit);
    if (!before) {
      return Error::make(fmt::format("{} is not one that tolvane-agent install wrote; remove it first (sudo tolvane-agent uninstall)",
                                     l.unitFile()));
    }
    const std::string& p = before->program;
    if (!flags.isSet("prefix") && p != l.packagedAgent && p.ends_with("/bin/tolvane-agent")) {
      l.prefix = fs::path(p).parent_path().parent_path().string();
    }
  }

  // The folder first: one that somebody else made stops the installation before anything
  // changes.
  std::vector<uid_t> trusted;
  if (auto uid = sys.userID(std::string(serviceAccount))) trusted.push_back(*uid);
  if (auto r = checkServiceDir(l.under(l.stateDir), trusted); !r) return r.error();

  if (auto r = sys.addGroup(std::string(controlGroup)); !r) return r.error();
  if (auto r = sys.addUser(std::string(serviceAccount), std::string(controlGroup), l.stateDir); !r) return r.error();

  // The packaged program serves as it is; any other copy of this program is copied to the
  // prefix.
  auto self = sys.selfPath();
  if (!self) return self.error();
  std::string program = l.installedAgent();
  std::error_code ec;
  if (exists(l.under(l.packagedAgent)) && fs::equivalent(*self, l.under(l.packagedAgent), ec)) {
    program = l.packagedAgent;
  } else if (auto r = copyProgram(*self, l.under(program)); !r) {
    return r.error();
  }

  UnitSettings us{program, *sf.relay, *sf.name, *sf.target};
  if (before) {
    if (!flags.isSet("relay") && !before->relay.empty()) us.relay = before->relay;
    if (!flags.isSet("name") && !before->name.empty()) us.name = before->name;
    if (!flags.isSet("target")) us.target = before->target;
  }
  if (auto r = writeFile(unitFile, unitText(us), 0644); !r) return r.error();
  if (auto r = sys.systemctl({"daemon-reload"}); !r) return r.error();
  if (auto r = sys.systemctl({"enable", std::string(serviceUnit)}); !r) return r.error();
  if (update) {
    if (auto r = sys.systemctl({"restart", std::string(serviceUnit)}); !r) {
      return Error::wrap("updated, but it did not start: ", r.error());
    }
    // A program copied elsewhere before is not needed any more.
    if (before->program != program && before->program != l.packagedAgent && before->program.ends_with("/bin/tolvane-agent")) {
      ::unlink(l.under(before->program).c_str());
    }
    fmt::print(out, "Updated and restarted {} as {}, forwarding to {}, through {}.\n", base::quote("Tolvane Agent"),
               base::quote(us.name), targetWording(us.target), us.relay);
    fmt::print(out, "Its key and paired phones stay in {}.\n", l.stateDir);
    std::fflush(out);
    return Error();
  }
  if (auto r = sys.systemctl({"start", std::string(serviceUnit)}); !r) {
    return Error::wrap("installed, but it did not start: ", r.error());
  }

  fmt::print(out, "Installed and started {} as {}, forwarding to {}.\n", base::quote("Tolvane Agent"),
             base::quote(*sf.name), targetWording(*sf.target));
  fmt::print(out, "Its key and paired phones are in {}, its log in the journal (journalctl -u tolvane-agent).\n",
             l.stateDir);
  fmt::print(out, "The service runs {} as the account {}; its unit is {}.\n", program, serviceAccount, l.unitFile());
  fmt::print(out, "Root and the members of the group {} may pair phones; add a user with: sudo usermod -aG {} USER\n",
             controlGroup, controlGroup);
  fmt::print(out, "Pair a phone with: tolvane-agent pair\n");
  std::fflush(out);
  return Error();
}

Error uninstallWith(const Args& args, const ServiceLayout& layout, ServiceSystem& sys, std::FILE* out) {
  base::FlagSet flags("uninstall");
  (void)flags.parse(args);
  if (!flags.args().empty()) return Error::make("usage: tolvane-agent uninstall");
  if (!sys.isRoot()) return needsRoot("uninstall");
  if (auto r = sys.managerReady(); !r) return Error::wrap("cannot reach the service manager: ", r.error());
  std::string unitFile = layout.under(layout.unitFile());
  std::ifstream in(unitFile);
  if (!in) return Error::make("the service is not installed");
  std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();

  // systemctl stop waits until the agent has stopped (or systemd gave up on it). Neither a
  // service that is not running nor one that is not enabled stops the removal.
  (void)sys.systemctl({"stop", std::string(serviceUnit)});
  (void)sys.systemctl({"disable", std::string(serviceUnit)});
  if (::unlink(unitFile.c_str()) != 0 && errno != ENOENT) {
    return Error::wrap(fmt::format("removing {}: ", layout.unitFile()), errnoError(errno));
  }
  (void)sys.systemctl({"daemon-reload"});
  (void)sys.systemctl({"reset-failed", std::string(serviceUnit)});

  // The program the unit ran goes too, unless the package owns it.
  std::string program = unitProgram(unit);
  if (program.starts_with('/') && program.ends_with("/bin/tolvane-agent") && program != layout.packagedAgent) {
    ::unlink(layout.under(program).c_str());
  }

  fmt::print(out, "Removed {}. Its key and paired phones are still in {}.\n", base::quote("Tolvane Agent"),
             layout.stateDir);
  std::fflush(out);
  return Error();
}

// ---- the real system ----

namespace {

// Runs a program with arguments (no shell) and fails with its last line of output.
Result<void> runProgram(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return errnoError(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> cargv;
  std::vector<std::string> store = argv;
  for (auto& a : store) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, store[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string output;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, std::size_t(n));
    }
  }
  ::close(pipefd[0]);
  std::string cmdline;
  for (const auto& a : argv) cmdline += (cmdline.empty() ? "" : " ") + a;
  if (rc != 0) return Error::wrap(cmdline + ": ", errnoError(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::ok();
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  std::string last = output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
  if (last.empty()) {
    last = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                             : fmt::format("killed by signal {}", WTERMSIG(status));
  }
  return Error::make(cmdline + ": " + last);
}

bool groupExists(const std::string& name) {
  std::vector<char> buf(1 << 16);
  group g{};
  group* found = nullptr;
  return ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

class HostSystem final : public ServiceSystem {
 public:
  bool isRoot() override { return ::geteuid() == 0; }
  Result<void> managerReady() override {
    // How systemd itself tells that it runs: its runtime folder is there.
    struct stat st {};
    if (::lstat("/run/systemd/system/", &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error::make("systemd is not running on this system");
    }
    return base::ok();
  }
  std::optional<uid_t> userID(const std::string& name) override {
    std::vector<char> buf(1 << 16);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return pw.pw_uid;
  }
  Result<void> addGroup(const std::string& group) override {
    if (groupExists(group)) return base::ok();
    return runProgram({"/usr/sbin/groupadd", "--system", group});
  }
  Result<void> addUser(const std::string& user, const std::string& group, const std::string& home) override {
    if (userID(user)) return base::ok();
    return runProgram({"/usr/sbin/useradd", "--system", "--gid", group, "--home-dir", home, "--no-create-home",
                       "--shell", "/usr/sbin/nologin", "--comment", "Tolvane agent", user});
  }
  Result<void> systemctl(const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {"/usr/bin/systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
  }
  Result<std::string> selfPath() override {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::wrap("finding this program: ", Error::from(ec));
    return p.string();
  }
};

}  // namespace

ServiceSystem& hostSystem() {
  static HostSystem sys;
  return sys;
}

Error install(const Args& args) { return installWith(args, ServiceLayout{}, hostSystem(), stdout); }
Error uninstall(const Args& args) { return uninstallWith(args, ServiceLayout{}, hostSystem(), stdout); }

// ---- the service ----

namespace {

// The process logger, which writes the journal's form when its standard error is the journal.
base::Logf serviceLog() { return base::stderrLogger().sink(); }

struct ServiceRun {
  std::string relay, target, name, dir;
  base::Logf logf;
};

// Tells systemd about the service's state (nothing when systemd did not ask): one datagram to
// the socket named in NOTIFY_SOCKET, a path or, after '@', an abstract name.
void notifySystemd(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(name);
  if (len < 2 || len > sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, name, len);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                 socklen_t(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

// Cancels a context when it goes out of scope.
struct CancelOnExit {
  explicit CancelOnExit(Context c) : ctx(std::move(c)) {}
  ~CancelOnExit() { ctx.cancel(); }
  Context ctx;
};

// The agent's serving task's result, and a timer that wakes whoever waits for it.
struct Served {
  explicit Served(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  bool done = false;
  Error err;
  asio::steady_timer wake;
};

asio::awaitable<Error> serveService(Context stop, ServiceRun s) {
  auto ex = stop.executor();
  Context agentCtx = Context::background(ex).withCancel();
  CancelOnExit cancelOnExit(agentCtx);  // on every way out

  // Passed explicitly: GCC 12 cannot put a defaulted argument with a list inside a coroutine.
  TargetProbe probe;
  auto made = co_await newAgent(agentCtx, s.relay, s.dir, s.target, s.name, s.logf, probe);
  if (!made) {
    s.logf(fmt::format("cannot start: {}", made.error().text()));
    co_return errReported;
  }
  AgentPtr agent = *made;

  control::ListenOptions opts;
  opts.Logf = s.logf;
  if (groupExists(std::string(controlGroup))) {
    opts.Group = std::string(controlGroup);
  } else {
    s.logf(fmt::format("there is no group {}, so only root can use the control socket", controlGroup));
  }
  auto ln = listenControl(agentCtx, systemControlName(), opts);
  if (!ln) {
    s.logf(fmt::format("agent stopped: {}", ln.error().text()));
    co_return errReported;
  }

  if (s.target.empty()) asio::co_spawn(ex, followTarget(agentCtx, agent, std::chrono::seconds(30), probe), asio::detached);
  auto served = std::make_shared<Served>(ex);
  asio::co_spawn(ex, serveListening(agentCtx, agent, std::move(*ln)), [served](std::exception_ptr ep, Error e) {
    if (ep) std::rethrow_exception(ep);
    served->done = true;
    served->err = std::move(e);
    served->wake.cancel();
  });

  notifySystemd(std::string("READY=1\nSTATUS=running"));
  s.logf(fmt::format("service started ({})", version()));

  auto woken = stop.onCancel([served] { served->wake.cancel(); });
  while (!served->done && !stop.done()) co_await served->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (served->done) {
    s.logf(fmt::format("agent stopped: {}", base::str(served->err)));
    co_return errReported;
  }

  notifySystemd(std::string("STOPPING=1"));
  agentCtx.cancel();
  served->wake.expires_after(std::chrono::seconds(5));
  while (!served->done) {
    auto waited = co_await served->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!std::get<0>(waited)) break;  // 5 seconds passed
  }
  s.logf(std::string("service stopped"));
  co_return Error();
}

}  // namespace

Error service(const Args& args) {
  // The packaged unit passes TOLVANE_RELAY from its environment file, empty when unset.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if ((args[i] == "-relay" || args[i] == "--relay") && args[i + 1].empty()) {
      fmt::print(stderr, "{}no relay is set: put TOLVANE_RELAY=wss://... in {}, or run: sudo tolvane-agent install -relay URL\n",
                 base::isJournalStream(2) ? "<3>" : "", packagedEnvironment);
      std::exit(2);
    }
  }
  base::FlagSet flags("service");
  ServiceFlags sf = serviceFlags(flags);
  (void)flags.parse(args);
  if (!flags.args().empty()) return Error::make("usage: tolvane-agent service [flags]");
  // systemd names each run of a unit and, for a notify service, where to report; a command
  // typed in a shell has neither.
  if (env("INVOCATION_ID").empty() || env("NOTIFY_SOCKET").empty()) {
    return Error::make("the service is started by systemd; use install to set it up, or run to try the agent in this console");
  }

  std::string dir = serviceDir();
  ServiceRun run{*sf.relay, *sf.target, *sf.name, dir, serviceLog()};
  // The folder is systemd's (StateDirectory=); it is checked all the same, so that a folder
  // somebody else made is never used, and made when the service runs without it.
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      run.logf(fmt::format("could not restrict access to {}: {}", dir, errnoError(errno).text()));
    }
  }
  if (auto r = checkServiceDir(dir, {::geteuid()}); !r) {
    if (r.error().as<untrustedDirError>() != nullptr) return r.error();
    run.logf(fmt::format("could not restrict access to {}: {}", dir, r.error().text()));
  }

  asio::io_context io;
  Context stop = Context::background(io.get_executor()).withCancel();
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([stop](const boost::system::error_code& ec, int) {
    if (!ec) stop.cancel();
  });
  Error result;
  std::exception_ptr failure;
  asio::co_spawn(io, serveService(stop, std::move(run)), [&](std::exception_ptr ep, Error e) {
    failure = ep;
    result = std::move(e);
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace tolvane::agentcmd
