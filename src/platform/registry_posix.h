// A registry stand-in for systems without one: keys are folders under a root folder, values
// are files in them.
//
//   <root>/SYSTEM/CurrentControlSet/Control/Terminal Server/fDenyTSConnections
//
// A value file holds its type on the first line and its data after it:
//   REG_SZ\n<the text, to the end of the file>
//   REG_DWORD\n<a decimal number, or hexadecimal with 0x>
// Key and value names are stored with "%XX" escapes for any byte other than letters, digits,
// " ", "-", "_" and a "." that does not start the name; the unnamed (default) value is "%".
// Keys are opened and values found without regard to letter case, as on Windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/registry.h"

namespace tolvane::platform {

// The setting that names the stand-in's root folder for localMachine().
inline constexpr const char* registryRootEnv = "TOLVANE_REGISTRY_ROOT";

class FileRegistry final : public Registry {
 public:
  // An empty root is a registry that cannot be read.
  explicit FileRegistry(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, KeyAccess access) const override;

 private:
  std::filesystem::path root_;
};

// How a key or value name is stored as a file name, and back (nullopt for a file that is not
// a stored name, such as a temporary file).
std::string escapeRegistryName(std::string_view name);
std::optional<std::string> unescapeRegistryName(std::string_view stored);

}  // namespace tolvane::platform
