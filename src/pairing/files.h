// The state files' input and output: whole-file reads, replacing a file whole so that a crash
// or a full disk leaves the old or the new contents, and a lock between processes. The
// system-specific calls live in files_posix.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::pairing {

using base::Error;
using base::Result;

// The whole file; none when it does not exist. Errors name the operation and the path.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);

// Creates dir and its missing parents with mode 0700; an existing folder is fine.
Result<void> makeDirs(const std::string& dir);

// Replaces path with data in one step: a temporary file of a name no other writer uses, in
// the same folder, written and synced with mode 0600, renamed over path, then the folder
// synced so the rename survives a power cut. On failure the temporary file is removed and
// path keeps its previous contents.
Result<void> replaceFile(const std::string& path, std::string_view data);

// An exclusive lock between processes, on a lock file (created when missing, mode 0600),
// held until the object goes away. Blocks until the lock is free.
class FileLock {
 public:
  static Result<FileLock> acquire(const std::string& lockPath);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tolvane::pairing
