// What the Linux forms of install, uninstall and service share inside their own files.
#pragma once

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/error.h"

namespace tolvane::agentcmd {

inline Error errnoError(int e) { return Error::from(std::error_code(e, std::system_category())); }

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Whether a group of that name exists.
bool groupExists(const std::string& name);

}  // namespace tolvane::agentcmd
