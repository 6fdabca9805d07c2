// The local machine hive of the real registry, in the native (64-bit) view.
#include "platform/registry.h"

#include <vector>

#include "platform/win.h"

namespace tolvane::platform {

namespace {

using base::Error;

Error regError(LSTATUS status) {
  // Missing keys and values compare equal to no_such_file_or_directory, as callers expect.
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
    return Error::from(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return winError(DWORD(status));
}

// Owns the HKEY that openKey obtained and closes it on destruction. Access is not checked here:
// the system refuses calls that the key's rights do not cover.
class WinKey final : public RegistryKey {
 public:
  explicit WinKey(HKEY k) : k_(k) {}
  ~WinKey() override { ::RegCloseKey(k_); }

  // Asks twice: first for the type and size alone, then for the data. Another process may change
  // the value in between, so the type is checked again, and a value that has outgrown the buffer
  // comes back as an error.
  Result<std::string> readString(std::string_view name) const override {
    std::wstring wname = widen(name);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS st = ::RegQueryValueExW(k_, wname.c_str(), nullptr, &type, nullptr, &size);
    if (st != ERROR_SUCCESS) return regError(st);
    if (type != REG_SZ) return Error::make("the registry value " + std::string(name) + " is not text");
    // One spare element, which also covers an odd byte count that the division rounds down. "ab"
    // stored with its terminator is 6 bytes, giving 4 elements; the second call returns 6 bytes,
    // so len starts at 3 and is trimmed to 2.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = DWORD(buf.size() * sizeof(wchar_t));
    st = ::RegQueryValueExW(k_, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (st != ERROR_SUCCESS) return regError(st);
    if (type != REG_SZ) return Error::make("the registry value " + std::string(name) + " is not text");
    std::size_t len = got / sizeof(wchar_t);
    while (len > 0 && buf[len - 1] == L'\0') --len;  // stored with or without its terminator
    return narrow(std::wstring_view(buf.data(), len));
  }

  Result<std::uint32_t> readDWORD(std::string_view name) const override {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    LSTATUS st = ::RegQueryValueExW(k_, widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // Data longer than four bytes, such as a 64-bit number, gives ERROR_MORE_DATA. Shorter data of
    // another type succeeds, so type and size are checked as well.
    if (st == ERROR_MORE_DATA || (st == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value))) {
      return Error::make("the registry value " + std::string(name) + " is not a 32-bit number");
    }
    if (st != ERROR_SUCCESS) return regError(st);
    return std::uint32_t(value);
  }

  Result<void> setString(std::string_view name, std::string_view value) override {
    std::wstring data = widen(value);
    // The size is in bytes and counts the terminating NUL: "ab" is stored as (2 + 1) * 2 = 6
    // bytes.
    LSTATUS st = ::RegSetValueExW(k_, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                  DWORD((data.size() + 1) * sizeof(wchar_t)));
    if (st != ERROR_SUCCESS) return regError(st);
    return base::ok();
  }

  Result<void> setDWORD(std::string_view name, std::uint32_t value) override {
    DWORD v = value;
    LSTATUS st = ::RegSetValueExW(k_, widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (st != ERROR_SUCCESS) return regError(st);
    return base::ok();
  }

  Result<void> deleteValue(std::string_view name) override {
    LSTATUS st = ::RegDeleteValueW(k_, widen(name).c_str());
    if (st != ERROR_SUCCESS) return regError(st);
    return base::ok();
  }

 private:
  HKEY k_;
};

class LocalMachine final : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, KeyAccess access) const override {
    // KEY_WOW64_64KEY keeps a 32-bit process from being redirected to the 32-bit view. The rights
    // are exclusive: a key opened to set values cannot be queried through the same handle.
    REGSAM sam = KEY_WOW64_64KEY | (access == KeyAccess::Read ? KEY_QUERY_VALUE : KEY_SET_VALUE);
    HKEY k = nullptr;
    LSTATUS st = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), 0, sam, &k);
    if (st != ERROR_SUCCESS) return regError(st);
    return std::unique_ptr<RegistryKey>(new WinKey(k));
  }
};

}  // namespace

std::shared_ptr<const Registry> systemLocalMachine() { return std::make_shared<LocalMachine>(); }

}  // namespace tolvane::platform
