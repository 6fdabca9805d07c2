// Writes the agent's systemd unit as the Debian package ships it: the program at the path
// given, with the service's default settings.
#include <cstdio>

#include <fmt/format.h>

#include "service_posix.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: unit_gen PROGRAM\n");
    return 2;
  }
  fmt::print("{}", tolvane::agentcmd::unitText({argv[1], "", "", ""}));
  return 0;
}
