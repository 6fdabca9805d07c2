// Folders with an access list of their own: creating one with a security descriptor, reading
// its owner, resetting its access list, and naming accounts. Security descriptors are written
// in SDDL and accounts are security identifiers in their text form ("S-1-5-18"). The
// interface is portable so that the logic above it can be tested with a stand-in; the system's
// form exists on Windows only (dir_security_win.cpp).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tolvane::platform {

using base::Result;

class DirSecurity {
 public:
  virtual ~DirSecurity() = default;
  // Creates the folder (its last component only) with the descriptor sddl. Gives true when it
  // was made and false when it exists already; an invalid descriptor or any other failure is an
  // error.
  virtual Result<bool> createDir(const std::string& dir, const std::string& sddl) = 0;
  // The owner of an existing file or folder.
  virtual Result<std::string> owner(const std::string& path) = 0;
  // Sets the access list of sddl on the folder as its protected access list (entries inherited
  // from the parent are dropped; the owner is left alone).
  virtual Result<void> protect(const std::string& dir, const std::string& sddl) = 0;
  // "DOMAIN\account" for an account the system can look up, else empty.
  virtual std::string accountName(const std::string& sid) = 0;
  // Whether owners tell who made a file. Not under Wine, which keeps no owners or access lists:
  // every file there belongs to the one Unix user that runs the prefix, whoever made it.
  virtual bool keepsOwners() = 0;
};

// The system's own (Windows only).
std::shared_ptr<DirSecurity> systemDirSecurity();

}  // namespace tolvane::platform
