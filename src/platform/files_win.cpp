#include "platform/files.h"

#include <windows.h>
#include <bcrypt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/win.h"

namespace tolvane::platform {

namespace {

using base::Error;

// Takes the code as a parameter so that callers can save it before cleanup calls, which may set a
// new last error.
Error sysError(std::string_view op, std::string_view path, DWORD code) {
  return Error::wrap(std::string(op) + " " + std::string(path) + ": ", winError(code));
}

Result<void> writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length while the data size may be larger, so at most 1 MiB is
    // passed at a time: 2.5 MiB goes out as 1, 1 and 0.5.
    DWORD chunk = DWORD(std::min<std::size_t>(data.size(), 1u << 20));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return sysError("write", path, ::GetLastError());
    data.remove_prefix(n);
  }
  return base::ok();
}

// Turns eight bytes into 16 hex digits, two for each byte, so a byte of 10 becomes "0a". The
// three-character buffer leaves room for the terminating null.
std::string randomSuffix() {
  unsigned char bytes[8] = {};
  ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::string out;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// Writes data to a new temporary file beside path, flushed to the disk, and gives its name.
Result<std::string> writeTemp(const std::string& path, std::string_view data) {
  // Only a name that is already taken leads to another try. Attempts 0 to 7 may continue and
  // attempt 8 reports the error, so at most nine names are tried.
  for (int attempt = 0;; ++attempt) {
    std::string tmp = path + ".tmp-" + randomSuffix();
    // CREATE_NEW makes the name check and the creation one step. Share mode 0 keeps other
    // processes from opening the file while it is being written.
    Handle h(::CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS && attempt < 8) continue;
      return sysError("open", tmp, code);
    }
    Result<void> wrote = writeAll(h.get(), data, tmp);
    if (wrote && !::FlushFileBuffers(h.get())) wrote = sysError("sync", tmp, ::GetLastError());
    // The handle must be closed before the file is deleted here or renamed by the caller, because
    // its share mode of 0 blocks both. The flush needs the handle and so comes earlier.
    h.reset();
    if (!wrote) {
      ::DeleteFileW(widen(tmp).c_str());
      return wrote.error();
    }
    return tmp;
  }
}

class WinLock final : public FileLock {
 public:
  // Takes over a handle whose range lockFile has already locked.
  explicit WinLock(Handle h) : h_(std::move(h)) {}
  ~WinLock() override {
    // The zeroed offset and the MAXDWORD lengths must name the same range that lockFile locked.
    // The handle is closed after this body, when the member is destroyed.
    OVERLAPPED ov{};
    ::UnlockFileEx(h_.get(), 0, MAXDWORD, MAXDWORD, &ov);
  }

 private:
  Handle h_;
};

}  // namespace

// NTFS keeps a file's times to the tick of the system clock (up to 16 ms), and its file number
// is had only by opening it, which costs about as much as reading a small file: no stamp.
std::optional<FileStamp> fileStamp(const std::string&) { return std::nullopt; }

bool isMissing(const base::Error& err) {
  // Windows has separate codes for a missing file and a missing folder on the way to it; both
  // count as missing.
  return err.hasCode(winCode(ERROR_FILE_NOT_FOUND)) || err.hasCode(winCode(ERROR_PATH_NOT_FOUND)) ||
         err.hasCode(std::error_code(ENOENT, std::generic_category()));
}

Result<std::string> readFile(const std::string& path) {
  // Sharing for deletion is what lets replaceFile rename over this file while it is being read;
  // this handle then goes on reading the old contents.
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return sysError("open", path, ::GetLastError());
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return sysError("read", path, ::GetLastError());
    // A successful read of zero bytes marks the end, so an empty file gives an empty string and no
    // error.
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

Result<void> makePrivateDirs(const std::string& dir) {
  if (dir.empty()) return base::ok();
  std::wstring wide = widen(dir);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::ok();
    return sysError("mkdir", dir, ERROR_DIRECTORY);
  }
  std::filesystem::path p(wide);
  if (p.has_parent_path() && p.parent_path() != p && p.parent_path() != p.root_path()) {
    if (auto made = makePrivateDirs(narrow(p.parent_path().wstring())); !made) return made;
  }
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::ok();  // made meanwhile
    return sysError("mkdir", dir, code);
  }
  return base::ok();
}

namespace {
// Renames from over to, replacing it with POSIX semantics: the name moves at once even while
// someone holds the old file open (readers open with FILE_SHARE_DELETE). Gives the system's
// code, or ERROR_SUCCESS; systems and file systems without it answer ERROR_INVALID_PARAMETER,
// ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION.
DWORD renameReplacing(const std::wstring& from, const std::wstring& to) {
  // FileRenameInfoEx (Windows 10 1607); mingw-w64's header hides it behind a version test that
  // no _WIN32_WINNT passes.
  constexpr auto fileRenameInfoEx = FILE_INFO_BY_HANDLE_CLASS(22);
  // Renaming through a handle needs DELETE access to the source file.
  Handle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return ::GetLastError();
  // The structure already includes one character of the name, so adding the full length leaves
  // space for a null, which the zero-filled vector supplies.
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  // The length is in bytes without the null: a name of 10 characters gives 20.
  info->FileNameLength = DWORD(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.data(), info->FileNameLength);
  if (!::SetFileInformationByHandle(h.get(), fileRenameInfoEx, info, DWORD(buf.size()))) return ::GetLastError();
  return ERROR_SUCCESS;
}
}  // namespace

Result<void> replaceFile(const std::string& path, std::string_view data) {
  auto tmp = writeTemp(path, data);
  if (!tmp) return tmp.error();
  // Any failure here, not just a missing feature, leads to the ordinary move below, and the error
  // reported in the end is that of the move.
  DWORD first = renameReplacing(widen(*tmp), widen(path));
  if (first == ERROR_SUCCESS) return base::ok();
  // Without POSIX renames, while another process reads the file or renames over it, the rename
  // is refused for a moment (access denied or a sharing violation): try again briefly before
  // giving up.
  BOOL moved = FALSE;
  DWORD code = 0;
  // At most 50 tries with 10 ms after each refused one, so a file that stays blocked costs about
  // half a second or a little more.
  for (int attempt = 0; attempt < 50; ++attempt) {
    moved = ::MoveFileExW(widen(*tmp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    code = moved ? 0 : ::GetLastError();
    // Waiting helps with these two codes alone; any other failure ends the loop at once.
    if (moved || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) break;
    ::Sleep(10);
  }
  if (!moved) {
    ::DeleteFileW(widen(*tmp).c_str());
    return Error::wrap("rename " + *tmp + " " + path + ": ", winError(code));
  }
  return base::ok();
}

namespace {
// (A Result<bool> cannot be made from an error implicitly: bool is constructible from one.)
Result<bool> failed(Error e) { return Result<bool>(boost::system::in_place_error, std::move(e)); }
}  // namespace

Result<bool> createFile(const std::string& path, std::string_view data) {
  // A rename that does not replace is the exclusive create, and nobody sees the file half
  // written.
  auto tmp = writeTemp(path, data);
  if (!tmp) return failed(tmp.error());
  if (!::MoveFileExW(widen(*tmp).c_str(), widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD code = ::GetLastError();
    ::DeleteFileW(widen(*tmp).c_str());
    // Another file has the name, which is an expected answer and not an error. The temporary file
    // has been removed by then, and the existing one is untouched.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return failed(Error::wrap("rename " + *tmp + " " + path + ": ", winError(code)));
  }
  return true;
}

namespace {
std::string tempFolder() {
  wchar_t buf[MAX_PATH + 2];
  // On success n is the length without the null. A value above the buffer size is the size that
  // would be needed, and buf then holds no usable path.
  DWORD n = ::GetTempPathW(DWORD(std::size(buf)), buf);
  if (n == 0 || n > std::size(buf)) return ".";
  return narrow(std::wstring_view(buf, n));
}
}  // namespace

base::Error fileCallError() {
  // The C library keeps the system's code of its last failed call beside errno.
  unsigned long code = _doserrno;
  int err = errno;
  if (code != 0) return winError(DWORD(code));
  return base::Error::from(std::error_code(err != 0 ? err : EIO, std::generic_category()));
}
void clearFileCallError() {
  _doserrno = 0;
  errno = 0;
}

void removeFile(const std::string& path) { ::DeleteFileW(widen(path).c_str()); }

Result<std::string> makeTempDir(std::string_view prefix) {
  // CreateDirectoryW fails when the name exists, so success proves that the folder is new. A taken
  // name is retried with a fresh suffix, up to nine names in all.
  for (int attempt = 0;; ++attempt) {
    std::string dir = tempFolder() + std::string(prefix) + randomSuffix();
    if (::CreateDirectoryW(widen(dir).c_str(), nullptr)) return dir;
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt >= 8) return sysError("mkdir", dir, code);
  }
}

Result<std::string> createTempFile(std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    unsigned char bytes[4] = {};
    ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Joins the bytes with the highest first: 0, 0, 1, 2 gives 258. The first byte is widened
    // before its shift because 24 places could overflow a signed int.
    unsigned long number = (unsigned long)bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    std::string path = tempFolder() + std::string(prefix) + std::to_string(number) + std::string(suffix);
    Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Returning closes the handle and leaves the empty file, which keeps the name reserved for the
    // caller.
    if (h) return path;
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS || attempt >= 8) return sysError("open", path, code);
  }
}

Result<std::unique_ptr<FileLock>> lockFile(const std::string& path) {
  // Read and write sharing lets other processes open the file and queue for the lock instead of
  // failing at the open. Deletion is not shared, so the file cannot be removed while a holder or
  // waiter has it open.
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return sysError("open", path, ::GetLastError());
  OVERLAPPED ov{};
  // Without the fail-immediately flag the call waits for the lock. The range may reach past the
  // end of the file, so an empty lock file works.
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
    return sysError("lock", path, ::GetLastError());
  }
  return std::unique_ptr<FileLock>(new WinLock(std::move(h)));
}

}  // namespace tolvane::platform
