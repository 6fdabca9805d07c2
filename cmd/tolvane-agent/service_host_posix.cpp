// What install, uninstall and service ask of the host: accounts and groups, systemctl, this
// program's path and the service's folder.
#include "service_posix.h"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "service.h"
#include "service_util_posix.h"

// Asks the host for what the service commands need and changes it where they say so. Every program
// it starts goes through one helper, which waits for the program to end and turns its last line of
// output into the error text. Installing and uninstalling reach the system through the object that
// hostSystem returns, whose group and account steps look first and run a tool only when the name
// is missing. The folder check is shared by install and the service's own start, so both apply the
// same ownership rule.
extern char** environ;

namespace tolvane::agentcmd {

namespace fs = std::filesystem;
using base::Result;

// ---- the service's folder ----

std::string accountName(uid_t uid) {
  // The entry's strings live in this buffer, so the name is copied into the returned string before
  // the buffer goes. An entry too large for it makes the call fail, and the number is returned
  // instead.
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

Result<void> checkServiceDir(const std::string& dir, const std::vector<uid_t>& trusted) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // A missing folder passes, because systemd creates it from StateDirectory= when the unit
    // starts.
    if (errno == ENOENT) return base::ok();
    return Error::wrap(fmt::format("checking who owns {}: ", dir), errnoError(errno));
  }
  bool ok = st.st_uid == 0;
  for (uid_t u : trusted) ok = ok || st.st_uid == u;
  // This failure has a type of its own: service() refuses to run on it, but only logs the other
  // errors from here.
  if (!ok) return Error::record(untrustedDirError{dir, accountName(st.st_uid)});
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 040755 becomes
  // 0755, which differs from 0700 and is narrowed.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error::wrap(fmt::format("securing {}: ", dir), errnoError(errno));
  }
  return base::ok();
}

std::string serviceDir() {
  // systemd names the folder it made for StateDirectory= (the first of a list).
  std::string dir = env("STATE_DIRECTORY");
  // "/a:/b" gives "/a"; without a colon, find returns npos and the whole text stays.
  dir = dir.substr(0, dir.find(':'));
  return dir.empty() ? std::string(defaultStateDir) : dir;
}

// ---- the real system ----

namespace {

// Runs a program with arguments (no shell) and fails with its last line of output.
Result<void> runProgram(const std::vector<std::string>& argv) {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies that dup2 makes on 1 and 2
  // stay open there.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return errnoError(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> cargv;
  // posix_spawn wants writable char pointers, so they point into this copy, which must outlive the
  // call.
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
      // Reading to the end comes before waitpid: a child that fills the pipe would block, and
      // waiting for it first would never return.
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, std::size_t(n));
    }
  }
  ::close(pipefd[0]);
  std::string cmdline;
  for (const auto& a : argv) cmdline += (cmdline.empty() ? "" : " ") + a;
  // posix_spawn returns its error number instead of setting errno, and without a child there is
  // nothing to wait for.
  if (rc != 0) return Error::wrap(cmdline + ": ", errnoError(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::ok();
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  // "a\nb\n" has been trimmed to "a\nb" by now, so this yields "b".
  std::string last = output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
  if (last.empty()) {
    last = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                             : fmt::format("killed by signal {}", WTERMSIG(status));
  }
  return Error::make(cmdline + ": " + last);
}

}  // namespace

bool groupExists(const std::string& name) {
  // A group's entry lists its members, hence the roomy buffer. A failed lookup counts as no group.
  std::vector<char> buf(1 << 16);
  group g{};
  group* found = nullptr;
  return ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

namespace {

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
    // An existing account is left as it is, whatever its group or home.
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
  // Made on the first call and kept until the program ends, so callers may hold the reference.
  static HostSystem sys;
  return sys;
}

}  // namespace tolvane::agentcmd
