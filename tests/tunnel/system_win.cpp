#include <cstdlib>

#include <windows.h>

#include "fixture.h"

namespace tolvane::tunnel::testing {

// getenv reads the C runtime's copy of the environment, which _putenv_s changes; an empty
// value removes the variable.
void setEnv(const char* name, const char* value) { _putenv_s(name, value); }
void unsetEnv(const char* name) { _putenv_s(name, ""); }
bool caseBlindEnvironment() { return true; }

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tolvane::tunnel::testing
