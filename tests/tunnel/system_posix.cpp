#include <cstdlib>

#include "fixture.h"

namespace tolvane::tunnel::testing {

void setEnv(const char* name, const char* value) { ::setenv(name, value, 1); }
void unsetEnv(const char* name) { ::unsetenv(name); }
bool caseBlindEnvironment() { return false; }
bool underWine() { return false; }

}  // namespace tolvane::tunnel::testing
