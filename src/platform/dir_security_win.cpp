/*
 * Implements the folder security interface on the Windows security API, with paths and account
 * names converted between UTF-8 and UTF-16 at each call. Descriptors given as SDDL text go through
 * one parser before a folder is created or its access list reset, so bad text fails before the
 * file system is touched. The object keeps no state between calls. Memory returned by the system
 * is held in a scope guard, and pointers into that memory must not outlive the guard.
 */
#include "platform/dir_security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/win.h"

namespace tolvane::platform {

namespace {

using base::Error;

// Memory the security functions allocate with LocalAlloc, freed when it goes out of scope.
template <class T>
struct Local {
  // Its address is passed to the system as the output slot. Null means nothing was allocated, so a
  // failed call leaves nothing to free.
  T p = nullptr;
  ~Local() {
    if (p != nullptr) ::LocalFree(reinterpret_cast<HLOCAL>(p));
  }
};

// Fills sd with a descriptor that the caller's guard then owns. The error text repeats the SDDL so
// that a malformed string can be found from the message.
Result<void> parse(const std::string& sddl, Local<PSECURITY_DESCRIPTOR>& sd) {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd.p, nullptr)) {
    return Error::wrap("invalid security descriptor " + sddl + ": ", winError(::GetLastError()));
  }
  return base::ok();
}

class WinDirSecurity final : public DirSecurity {
 public:
  Result<bool> createDir(const std::string& dir, const std::string& sddl) override {
    Local<PSECURITY_DESCRIPTOR> sd;
    // The error is placed explicitly because bool can itself be constructed from an error.
    if (auto p = parse(sddl, sd); !p) return Result<bool>(boost::system::in_place_error, p.error());
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.p, FALSE};
    if (::CreateDirectoryW(widen(dir).c_str(), &sa)) return true;
    DWORD code = ::GetLastError();
    // The code tells "already there" from a real failure. The descriptor is not applied to an
    // existing folder; protect does that.
    if (code == ERROR_ALREADY_EXISTS) return false;
    return Result<bool>(boost::system::in_place_error, winError(code));
  }

  Result<std::string> owner(const std::string& path) override {
    // After the call sid points into the memory held by sd rather than to a copy, so sd has to
    // live until the text has been made.
    PSID sid = nullptr;
    Local<PSECURITY_DESCRIPTOR> sd;
    std::wstring wide = widen(path);
    DWORD code = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr,
                                         nullptr, nullptr, &sd.p);
    if (code != ERROR_SUCCESS) return winError(code);
    if (sid == nullptr) return Error::make("no owner is recorded");
    Local<LPWSTR> text;
    if (!::ConvertSidToStringSidW(sid, &text.p)) return winError(::GetLastError());
    return narrow(text.p);
  }

  Result<void> protect(const std::string& dir, const std::string& sddl) override {
    Local<PSECURITY_DESCRIPTOR> sd;
    if (auto p = parse(sddl, sd); !p) return p;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // dacl likewise points into sd. A descriptor such as "O:SY" names an owner but carries no
    // access list, and is refused here before the folder is changed.
    if (!::GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted) || !present) {
      return Error::make("the security descriptor " + sddl + " has no access list");
    }
    std::wstring wide = widen(dir);
    DWORD code = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
    if (code != ERROR_SUCCESS) return winError(code);
    return base::ok();
  }

  std::string accountName(const std::string& sidText) override {
    Local<PSID> sid;
    if (!::ConvertStringSidToSidW(widen(sidText).c_str(), &sid.p)) return {};
    wchar_t name[256], domain[256];
    DWORD nameLen = 256, domainLen = 256;
    SID_NAME_USE use;
    // On success both lengths are rewritten to exclude the terminating null, so they can be used
    // directly as string lengths. Domain "NT AUTHORITY" and name "SYSTEM" give "NT
    // AUTHORITY\SYSTEM"; with an empty domain the name stands alone.
    if (!::LookupAccountSidW(nullptr, sid.p, name, &nameLen, domain, &domainLen, &use)) return {};
    std::wstring account(name, nameLen);
    if (domainLen > 0) account = std::wstring(domain, domainLen) + L"\\" + account;
    return narrow(account);
  }

  bool keepsOwners() override {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll.dll exports wine_get_version and the real one does not, so finding the export
    // means owners cannot be relied on.
    return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
  }
};

}  // namespace

std::shared_ptr<DirSecurity> systemDirSecurity() { return std::make_shared<WinDirSecurity>(); }

}  // namespace tolvane::platform
