#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tolvane::platform {

namespace {

using base::Error;

// Takes the code as a parameter instead of reading errno, so callers can close or unlink first and
// still report the original failure.
Error sysError(std::string_view op, std::string_view path, int code) {
  return Error::wrap(std::string(op) + " " + std::string(path) + ": ",
                     Error::from(std::error_code(code, std::system_category())));
}

// A bare name such as "state" has no parent and gives ".", which can be opened for syncing;
// "/a/state" gives "/a".
std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// write may accept fewer bytes than asked, so the loop drops what was taken and goes on: if 4096
// of 10000 bytes are accepted, 5904 remain. Empty data succeeds without a write.
Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(std::size_t(n));
  }
  return base::ok();
}

// Gives the new file the owner and group of the file it is to replace, so that root changing a
// file in another user's (or the service's) folder does not take it away from them. Only root
// can give a file away; anybody else keeps at least the old group where they belong to it, and
// otherwise the file is theirs, as it would be without this.
Result<void> keepOwner(int fd, const std::string& tmp, const std::string& replaced) {
  struct stat old {};
  if (::lstat(replaced.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return base::ok();
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return sysError("stat", tmp, errno);
  if (old.st_uid == mine.st_uid && old.st_gid == mine.st_gid) return base::ok();
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return base::ok();
  if (errno != EPERM) return sysError("chown", tmp, errno);
  if (old.st_gid != mine.st_gid) (void)::fchown(fd, uid_t(-1), old.st_gid);
  return base::ok();
}

// Writes data to a new private temporary file beside path and gives its name; with `keep`, the
// temporary file takes the owner and group of the file at path.
Result<std::string> writeTemp(const std::string& path, std::string_view data, bool keep = false) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return sysError("open", tmp, errno);
  Result<void> wrote = base::ok();
  if (keep) wrote = keepOwner(fd, tmp, path);
  if (wrote && ::fchmod(fd, 0600) != 0) wrote = sysError("chmod", tmp, errno);
  if (wrote) wrote = writeAll(fd, data, tmp);
  if (wrote && ::fsync(fd) != 0) wrote = sysError("sync", tmp, errno);
  int closed = ::close(fd);
  int closeErr = errno;
  if (wrote && closed != 0) wrote = sysError("close", tmp, closeErr);
  if (!wrote) {
    ::unlink(tmp.c_str());
    return wrote.error();
  }
  return tmp;
}

// Makes a new or changed name in the folder durable. Syncing the file covers its contents but not
// the folder entry that points to it.
Result<void> syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int synced = ::fsync(fd);
  int code = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (synced != 0 && code != EINVAL && code != ENOTSUP) return sysError("sync", dir, code);
  return base::ok();
}

class PosixLock final : public FileLock {
 public:
  // Takes over a descriptor that already holds the lock.
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // closing releases the lock

 private:
  int fd_;
};

}  // namespace

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size), ns(st.st_mtim),
                   ns(st.st_ctim)};
}

// Accepts ENOENT in both categories, since two error codes are equal only when value and category
// both match.
bool isMissing(const base::Error& err) {
  return err.hasCode(std::error_code(ENOENT, std::system_category())) ||
         err.hasCode(std::error_code(ENOENT, std::generic_category()));
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return sysError("read", path, code);
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(fd);
  return text;
}

// Works from the target up to the nearest existing folder, then creates on the way back. With only
// /a present, /a/b/c first recurses to /a/b, which finds /a, makes b and returns so that c can be
// made.
Result<void> makePrivateDirs(const std::string& dir) {
  if (dir.empty()) return base::ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return sysError("mkdir", dir, ENOTDIR);
  }
  std::filesystem::path p(dir);
  // The parent of "/" is "/" itself, so the comparison stops the recursion at the root.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto made = makePrivateDirs(p.parent_path().string()); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int code = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::ok();  // made meanwhile
    return sysError("mkdir", dir, code);
  }
  return base::ok();
}

Result<void> replaceFile(const std::string& path, std::string_view data) {
  auto tmp = writeTemp(path, data, true);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp->c_str());
    return Error::wrap("rename " + *tmp + " " + path + ": ", Error::from(std::error_code(code, std::system_category())));
  }
  return syncFolder(folderOf(path));
}

namespace {
// (A Result<bool> cannot be made from an error implicitly: bool is constructible from one.)
Result<bool> failed(Error e) { return Result<bool>(boost::system::in_place_error, std::move(e)); }
}  // namespace

Result<bool> createFile(const std::string& path, std::string_view data) {
  // The contents go to a private temporary file that is then linked under the final name: the
  // link fails when the name exists, which makes it the exclusive create, and nobody ever sees
  // the file half written.
  auto tmp = writeTemp(path, data);
  if (!tmp) return failed(tmp.error());
  // On success both names refer to the same file, so removing the temporary name leaves the data
  // under path. code has meaning only when the link failed.
  int linked = ::link(tmp->c_str(), path.c_str());
  int code = errno;
  ::unlink(tmp->c_str());
  if (linked == 0) {
    if (auto synced = syncFolder(folderOf(path)); !synced) return failed(synced.error());
    return true;
  }
  if (code == EEXIST) return false;
  // These codes can mean that a link cannot be made here although the folder is usable, so they
  // lead to the fallback; others are reported.
  if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP && code != ENOSYS && code != EMLINK) {
    return failed(sysError("link", path, code));
  }
  // No hard links on this file system: create the file exclusively in place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return failed(sysError("open", path, errno));
  }
  Result<void> wrote = writeAll(fd, data, path);
  if (wrote && ::fsync(fd) != 0) wrote = sysError("sync", path, errno);
  int closed = ::close(fd);
  int closeErr = errno;
  if (wrote && closed != 0) wrote = sysError("close", path, closeErr);
  // The partial file is removed, because a later call would otherwise find the name taken and
  // answer false.
  if (!wrote) {
    ::unlink(path.c_str());
    return failed(wrote.error());
  }
  return true;
}

namespace {
std::string tempFolder() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // The standard lookup fails when, for example, TMPDIR names something that is not a folder.
  return ec ? std::string("/tmp") : tmp.string();
}
}  // namespace

base::Error fileCallError() {
  int err = errno;
  return base::Error::from(std::error_code(err != 0 ? err : EIO, std::generic_category()));
}
void clearFileCallError() { errno = 0; }

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

Result<std::string> makeTempDir(std::string_view prefix) {
  std::string templ = (std::filesystem::path(tempFolder()) / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp picks the name and creates the folder in one step with mode 0700, writing the name
  // into templ.
  if (::mkdtemp(templ.data()) == nullptr) return sysError("mkdtemp", templ, errno);
  return templ;
}

Result<std::string> createTempFile(std::string_view prefix, std::string_view suffix) {
  std::string templ = (std::filesystem::path(tempFolder()) / (std::string(prefix) + "XXXXXX")).string();
  templ += suffix;
  // The suffix length tells mkostemps where the X's end: for "tolvane-agent-XXXXXX.txt" it is 4.
  int fd = ::mkostemps(templ.data(), int(suffix.size()), O_CLOEXEC);
  if (fd < 0) return sysError("open", templ, errno);
  ::close(fd);
  return templ;
}

// flock belongs to the open file, and each call opens the file anew. A thread that asks again for
// a lock it still holds therefore waits forever.
Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) {
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor, which would hold
  // the lock after this process released it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    return sysError("lock", path, code);
  }
  return std::unique_ptr<FileLock>(new PosixLock(fd));
}

}  // namespace tolvane::platform
