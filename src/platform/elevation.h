// Administrator rights: whether this process has them, and running a program with them
// through the system's approval prompt.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvane::platform {

// Whether this process runs with administrator rights (an elevated token on Windows, root
// elsewhere).
bool isElevated();

// The full path of this program's own executable.
base::Result<std::string> executablePath();

// Runs exe with the parameter text params (already quoted) through the administrator-approval
// prompt with its window hidden, waits for it without a time limit, and gives its exit code.
// A refused prompt fails with "administrator approval was declined".
base::Result<unsigned long> runElevated(const std::string& exe, const std::string& params);

// Sends standard output, standard error and the process logger to the existing file at path,
// truncating it. Does nothing when path is empty or the file cannot be opened.
void redirectOutput(const std::string& path);

}  // namespace tolvane::platform
