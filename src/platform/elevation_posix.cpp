#include "platform/elevation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace tolvane::platform {

bool isElevated() { return ::geteuid() == 0; }

base::Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Error::wrap("finding this program: ", base::Error::from(ec));
  return p.string();
}

base::Result<unsigned long> runElevated(const std::string&, const std::string&) {
  // There is no approval prompt here: the command is run again by the user with sudo.
  return base::Error::make("this needs administrator rights: run it again with sudo");
}

void redirectOutput(const std::string& path) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace tolvane::platform
