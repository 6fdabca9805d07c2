/*
 * Converts text by asking Windows for the length and then filling a string of that size, and
 * builds errors on Boost's system category, shared by winError and winCode so their codes can be
 * compared.
 */
#include "platform/win.h"

#include <boost/system/error_code.hpp>
#include <boost/system/system_category.hpp>

namespace tolvane::platform {

std::wstring widen(std::string_view utf8) {
  // The system call rejects a length of zero, so empty text returns early.
  if (utf8.empty()) return {};
  // With no output buffer this only counts: the two bytes of "é" give n = 1, without a terminator.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

base::Error winError(DWORD code) {
  // Boost's system category reads the message with FormatMessageW and gives it as UTF-8.
  return base::Error::from(boost::system::error_code(int(code), boost::system::system_category()));
}

std::error_code winCode(DWORD code) {
  return std::error_code(boost::system::error_code(int(code), boost::system::system_category()));
}

base::Error lastError(std::string_view what) {
  // Read first, since building the message could overwrite the thread's last error.
  DWORD code = ::GetLastError();
  return base::Error::wrap(std::string(what) + ": ", winError(code));
}

}  // namespace tolvane::platform
