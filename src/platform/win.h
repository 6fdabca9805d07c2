// Helpers for the Windows forms of the platform layers: text at the edge (UTF-8 inside,
// UTF-16 for the system) and the system's own error texts. Only *_win.cpp files include this.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A Windows error code as an error whose text is the system's message for it
// (FormatMessageW), with the code kept for comparison (ERROR_FILE_NOT_FOUND compares equal
// to std::errc::no_such_file_or_directory).
base::Error winError(DWORD code);
// The code that winError keeps, for comparisons: err.hasCode(winCode(ERROR_FILE_NOT_FOUND)).
std::error_code winCode(DWORD code);
// The same for GetLastError(), prefixed with what failed ("open C:\x: ...").
base::Error lastError(std::string_view what);

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tolvane::platform
