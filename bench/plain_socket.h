// Small helpers of the benchmarks' bare-socket programs: failing with the program's name,
// IPv4 addresses as "HOST:PORT", and TCP_NODELAY.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tolvane::bench {

// Bad input or a failed call ends the whole process with status 1 after one line on stderr, so
// callers get no error value to check.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Call it straight after the failing call, since a later library call may overwrite errno.
[[noreturn]] inline void dieErrno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

inline sockaddr_in parseAddr(const std::string& hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) die("address without a port: " + hp);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(std::stoi(hp.substr(colon + 1))));
  if (inet_pton(AF_INET, hp.substr(0, colon).c_str(), &a.sin_addr) != 1) die("not an IPv4 address: " + hp);
  return a;
}

// Turns off Nagle's algorithm, so small writes don't wait for earlier data to be acknowledged.
inline void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace tolvane::bench
