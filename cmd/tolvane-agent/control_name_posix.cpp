// Where the control channel is on Linux: each user's agent in a socket file of the user's
// runtime folder (or under a name of the abstract namespace that carries the uid), the system
// service in a socket file of its own runtime folder.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "agent_cmd.h"
#include "commands.h"

namespace tolvane::agentcmd {

namespace {

constexpr std::string_view userSocket = "tolvane-agent.sock";

// A folder where only uid (and root) can put a socket.
bool usableRuntimeDir(const std::string& dir, uid_t uid) {
  if (dir.empty() || dir.front() != '/') return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string systemControlName() {
  const char* name = std::getenv(systemControlEnv);
  if (name != nullptr && *name != '\0') return name;
  return std::string(systemControlSocket);
}

std::vector<std::string> userControlAddrs(const std::vector<std::string>& runtimeDirs, unsigned uid) {
  std::vector<std::string> out;
  for (const auto& dir : runtimeDirs) {
    if (!usableRuntimeDir(dir, uid_t(uid))) continue;
    std::string path = joinPath(dir, userSocket);
    if (path.size() + 1 > sizeof(sockaddr_un::sun_path)) continue;
    out.push_back(std::move(path));
    break;
  }
  // Anyone may take a name in the abstract namespace first; callers then pass over it (the
  // taker runs as another user), and the agent says who holds it.
  out.push_back(std::string(control::PipeName) + "-" + std::to_string(uid));
  return out;
}

std::vector<std::string> controlAddrs() {
  const char* name = std::getenv(controlNameEnv);
  if (name != nullptr && *name != '\0') return {name};
  uid_t uid = ::geteuid();
  std::vector<std::string> dirs;
  // The variable may name another user's folder (after su, say): it is checked like the rest.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    dirs.emplace_back(runtime);
  }
  dirs.push_back("/run/user/" + std::to_string(uid));
  return userControlAddrs(dirs, uid);
}

std::string controlName() { return controlAddrs().front(); }

}  // namespace tolvane::agentcmd
