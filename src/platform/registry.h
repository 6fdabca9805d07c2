// The system registry's local machine hive (HKEY_LOCAL_MACHINE, native view), as far as the
// agent uses it: open a key, read text and 32-bit number values, set and delete them.
//
// On Windows this is the real registry. Elsewhere there is none: every key fails to open, which
// callers treat like an unreadable registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::platform {

using base::Result;

enum class KeyAccess {
  Read,      // query values
  SetValue,  // set and delete values (needs administrator rights on a real registry)
};

// An open key; closed when destroyed. A missing value fails with an error whose code equals
// std::errc::no_such_file_or_directory, a value of another type with a text saying so.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual Result<std::string> readString(std::string_view name) const = 0;  // REG_SZ
  virtual Result<std::uint32_t> readDWORD(std::string_view name) const = 0;  // REG_DWORD
  virtual Result<void> setString(std::string_view name, std::string_view value) = 0;
  virtual Result<void> setDWORD(std::string_view name, std::uint32_t value) = 0;
  virtual Result<void> deleteValue(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key of the hive by its path, parts separated by "\" and matched without
  // regard to letter case, e.g. R"(SYSTEM\CurrentControlSet\Control\Terminal Server)".
  // A missing key fails with a code equal to std::errc::no_such_file_or_directory.
  virtual Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, KeyAccess access) const = 0;
};

// The local machine hive of this computer, or what setLocalMachine put in its place.
std::shared_ptr<const Registry> localMachine();
// The system's own hive, whatever setLocalMachine did.
std::shared_ptr<const Registry> systemLocalMachine();
// Puts hive in the place of the system's for localMachine() from now on; null gives the
// system's back. Tests use it to run the process-wide checks against a stand-in.
void setLocalMachine(std::shared_ptr<const Registry> hive);

}  // namespace tolvane::platform
