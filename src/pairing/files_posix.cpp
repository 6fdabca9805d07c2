/*
 * Reads, creates, replaces and locks files through POSIX calls, turning errno into errors that
 * name the operation and the path. Replacing a file runs through writeAll, a sync, a rename and
 * syncDir, in that order. It takes no lock itself, so processes that read, change and write back
 * the same file need a FileLock held around all three steps.
 */
#include "pairing/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace tolvane::pairing {

namespace {

Error systemError(std::string_view op, std::string_view path, int code) {
  return Error::wrap(fmt::format("{} {}: ", op, path), Error::from(std::error_code(code, std::system_category())));
}

Result<void> writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    // write may accept less than it was given: if it takes 4096 of 10000 bytes, the loop goes on
    // with the other 5904.
    data.remove_prefix(std::size_t(n));
  }
  return base::ok();
}

Result<void> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved now because close may overwrite errno.
  int code = errno;
  ::close(fd);
  if (rc != 0) return systemError("sync", dir, code);
  return base::ok();
}

}  // namespace

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gives no value, while an existing empty file gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return systemError("open", path, errno);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return systemError("read", path, code);
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Result<void> makeDirs(const std::string& dirText) {
  std::filesystem::path dir(dirText);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return systemError("mkdir", dir.native(), ENOTDIR);
  }
  // Parents come first: "a/b/c" makes a, then a/b, then a/b/c. The recursion ends at an existing
  // folder, at a relative name with no parent, or at the root, which is its own parent.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto made = makeDirs(parent.native()); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int code = errno;
    // The mkdir error is saved above because lstat may change errno.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::ok();  // made meanwhile
    return systemError("mkdir", dir.native(), code);
  }
  return base::ok();
}

Result<void> replaceFile(const std::string& path, std::string_view data) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part, and open would fail on an empty path.
  const std::string dir = parent.empty() ? std::string(".") : parent.native();
  // A name of its own for every save, so that two processes saving at once never share one.
  std::string tmpName = path + ".tmp-XXXXXX";
  // mkostemp writes the chosen name over the X characters, so it needs a writable buffer with a
  // closing zero byte.
  std::vector<char> name(tmpName.begin(), tmpName.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return systemError("open", tmpName, errno);
  std::string tmp(name.data());
  // The error is built before this runs, so closing and unlinking cannot disturb the errno it
  // reports.
  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return fail(systemError("chmod", tmp, errno));
  if (auto w = writeAll(fd, tmp, data); !w) return fail(w.error());
  // The data must reach the disk before the rename, or a crash could leave path naming a file with
  // missing contents.
  if (::fsync(fd) != 0) return fail(systemError("sync", tmp, errno));
  int closed = ::close(fd);
  // The descriptor is given up even when close reports an error. Closing it again in fail could
  // hit a file another thread has since opened under the same number.
  fd = -1;
  if (closed != 0) return fail(systemError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error::wrap(fmt::format("rename {} {}: ", tmp, path),
                            Error::from(std::error_code(errno, std::system_category()))));
  }
  return syncDir(dir);
}

Result<FileLock> FileLock::acquire(const std::string& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open", lockPath, errno);
  // A signal can interrupt the wait, which then starts again; other errors give up and close the
  // file.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    return systemError("lock", lockPath, code);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock. A moved-from object holds -1 and leaves the lock to
  // its new owner.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tolvane::pairing
