// Files that hold state: read whole, replaced whole, created once, and locked between
// processes. Paths are UTF-8. Errors read "<operation> <path>: <the system's text>" and keep
// the system's code (a missing file compares equal to std::errc::no_such_file_or_directory).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::platform {

using base::Result;

// The whole file.
Result<std::string> readFile(const std::string& path);

// What tells one version of a file from the next without reading it. On POSIX: its device,
// inode, size and modification and change times; a file that replaceFile replaced is a new
// inode, so equal stamps mean the same contents unless the file was rewritten in place, to
// the same size, twice within one tick of the file system's clock (some milliseconds).
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modifiedNs = 0, changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at path; none when it cannot be had (the file is missing or not a
// regular file, or the system has no such stamp: on Windows there is none). Callers then
// read the file.
std::optional<FileStamp> fileStamp(const std::string& path);

// Whether an error of these operations says that the file or its folder does not exist.
bool isMissing(const base::Error& err);

// Creates the folder and its missing parents, private to this user (0700 on POSIX; on Windows
// they inherit the access list of the folder they are made in). Existing folders are left as
// they are; a file in the way fails.
Result<void> makePrivateDirs(const std::string& dir);

// Replaces the file whole and durably: the data goes to a temporary file of a unique name in
// the same folder, which is synced, made private (0600), renamed over path, and then the folder
// is synced. Readers see the old or the new contents, never a mix; concurrent writers never
// share a temporary file, and a crash leaves the old file in place. On POSIX the new file keeps
// the owner and group of the one it replaces where this process may give them (root always).
Result<void> replaceFile(const std::string& path, std::string_view data);

// Creates the file with data only if no file of that name exists, without ever showing it half
// written, private to this user. Gives false, and leaves the file alone, when it exists.
Result<bool> createFile(const std::string& path, std::string_view data);

// The error of a C library file call (fopen, fread, fwrite, fclose) that has just failed. On
// Windows it carries the system's own code and message where the C library kept one (it reads
// the code the system gave the library, so call clearFileCallError() before the call); elsewhere
// errno's.
base::Error fileCallError();
void clearFileCallError();

// Removes a file; a missing one is fine.
void removeFile(const std::string& path);

// A new private folder in the system's temporary folder, named prefix + a random part.
Result<std::string> makeTempDir(std::string_view prefix);
// A new, empty, uniquely named file in the user's temporary folder, named prefix + a random
// number + suffix ("tolvane-agent-*.txt"); it is closed again and its path given.
Result<std::string> createTempFile(std::string_view prefix, std::string_view suffix);

// An exclusive lock between processes on a lock file (created when missing, never removed),
// held until destroyed. Locking waits while another process holds it.
class FileLock {
 public:
  virtual ~FileLock() = default;
};
Result<std::unique_ptr<FileLock>> lockFile(const std::string& path);

}  // namespace tolvane::platform
