// What the benchmarks that measure memory share: a process's heap and resident set, and a
// one-byte handshake over a pipe between the measured process and the one that drives it.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace bench {

struct Sample {
  std::int64_t heap = 0;  // glibc's bytes in use, all arenas (mallinfo2)
  std::int64_t rss = 0;   // resident set (/proc/self/statm)
};

inline Sample sample() {
  struct mallinfo2 mi = mallinfo2();
  Sample s;
  s.heap = std::int64_t(mi.uordblks + mi.hblkhd);
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  s.rss = resident * sysconf(_SC_PAGESIZE);
  return s;
}

// A sample after freed memory went back to the system, so RSS shows what is in use.
inline Sample settled() {
  malloc_trim(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return sample();
}

// One byte each way between the two processes; a broken pipe ends this one.
inline void put(int fd, char c) {
  if (write(fd, &c, 1) != 1) std::_Exit(3);
}
inline char get(int fd) {
  char c = 0;
  if (read(fd, &c, 1) != 1) std::_Exit(3);
  return c;
}

}  // namespace bench
