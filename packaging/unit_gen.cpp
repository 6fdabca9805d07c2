// Writes the agent's systemd unit as the Debian package ships it: the program at the path
// given, with the relay from the package's environment file and the other settings at their
// defaults.
#include <cstdio>

#include <fmt/format.h>

#include "service_posix.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: unit_gen PROGRAM\n");
    return 2;
  }
  fmt::print("{}", tolvane::agentcmd::unitText({argv[1], "", "", "", true}));
  return 0;
}
