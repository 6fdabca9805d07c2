// The load side of bench/compare_tunnels.sh: a sink/echo server, and the measurement of several
// paths to it (plain TCP, ssh -L, our client -> relay -> agent) in alternating rounds.
//
//   bench_tunnel_compare sink -listen 127.0.0.1:0 -port-file FILE
//   bench_tunnel_compare measure -path 'NAME=HOST:PORT[@LABEL:PID,LABEL:PID...]' ... [-mb 512]
//                        [-write 32768] [-pings 3000] [-rounds 3] [-ratio 'OURS/THEIRS']
//
// Every measurement is one TCP connection to a path. Its first 9 bytes say what the sink does:
// a mode letter and a 64-bit count (little-endian). The sink answers 'k' at once, so the time
// to that byte is the path's set-up (for our tunnel: the relay session and its TLS handshake),
// and then:
//   'U' reads the count of bytes and answers 'd'  (up: MB/s from 'k' to 'd');
//   'D' sends the count of bytes                   (down: MB/s from 'k' to the last byte);
//   'P' echoes every byte                          (round trips of one byte).
// Writes are -write bytes each on both ends. The processes named after a path's address are
// the tunnel's own; their CPU time (with their children's: sshd forks per connection) is read
// from /proc before and after each transfer and given as CPU seconds per GB (10^9 bytes) moved.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "plain_socket.h"

using namespace tolvane;
using clk = std::chrono::steady_clock;

namespace {

using bench::die;
using bench::dieErrno;
using bench::noDelay;
using bench::parseAddr;

// Whole reads and writes; false at the end of the stream or on an error.
bool readFull(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= std::size_t(r);
  }
  return true;
}

bool writeFull(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= std::size_t(w);
  }
  return true;
}

// Listens on addr, and writes the port it got to portFile when one is named.
int listenOn(const std::string& addr, const std::string& portFile) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) dieErrno("socket");
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = parseAddr(addr);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) dieErrno("bind " + addr);
  if (::listen(lfd, 64) != 0) dieErrno("listen");
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  if (!portFile.empty()) {
    std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << ntohs(a.sin_port) << "\n";
    std::rename(tmp.c_str(), portFile.c_str());
  }
  return lfd;
}

// ---- the sink ----

void serveOne(int fd, std::size_t writeSize) {
  noDelay(fd);
  unsigned char head[9];
  if (!readFull(fd, head, sizeof head)) return ::close(fd), void();
  std::uint64_t count = 0;
  std::memcpy(&count, head + 1, 8);
  char k = 'k';
  if (!writeFull(fd, &k, 1)) return ::close(fd), void();
  std::vector<char> buf(std::max<std::size_t>(writeSize, 64 * 1024), char(0x5a));
  switch (head[0]) {
    case 'U': {
      std::uint64_t got = 0;
      while (got < count) {
        ssize_t r = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), count - got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += std::uint64_t(r);
      }
      char d = 'd';
      if (got == count) writeFull(fd, &d, 1);
      break;
    }
    case 'D': {
      for (std::uint64_t sent = 0; sent < count;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(writeSize, count - sent));
        if (!writeFull(fd, buf.data(), n)) break;
        sent += n;
      }
      break;
    }
    case 'P': {
      char c;
      while (readFull(fd, &c, 1) && writeFull(fd, &c, 1)) {
      }
      break;
    }
    default:
      break;
  }
  // The peer reads to the end: answer its half-close, then go.
  ::shutdown(fd, SHUT_WR);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

int sink(const std::vector<std::string>& args) {
  base::FlagSet flags("bench_tunnel_compare sink");
  auto* listen = flags.String("listen", "127.0.0.1:0", "address to listen on");
  auto* portFile = flags.String("port-file", "", "file to write the chosen port to");
  auto* writeSize = flags.Int("write", 32 * 1024, "bytes per write when sending");
  (void)flags.parse(args);
  int lfd = listenOn(*listen, *portFile);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      dieErrno("accept");
    }
    std::thread(serveOne, fd, std::size_t(*writeSize)).detach();
  }
}

// ---- a bare forwarder ----
//
// What a hop costs with nothing done to the bytes: one thread, one epoll set, and per message
// one wait, one read and one write. Three of them in a chain stand for our client, relay and
// agent, so the comparison shows the floor a three-process path has on this machine.

// Writes all of p to a non-blocking socket, waiting for room when it has none.
bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, -1);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

int forward(const std::vector<std::string>& args) {
  base::FlagSet flags("bench_tunnel_compare forward");
  auto* listen = flags.String("listen", "127.0.0.1:0", "address to listen on");
  auto* to = flags.String("to", "", "address to forward each connection to");
  auto* portFile = flags.String("port-file", "", "file to write the chosen port to");
  (void)flags.parse(args);
  if (to->empty()) die("forward: -to is required");
  sockaddr_in target = parseAddr(*to);
  int lfd = listenOn(*listen, *portFile);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) dieErrno("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct Side {
    int peer = -1;
    bool readEnded = false;
  };
  std::map<int, Side> sides;
  std::vector<char> buf(256 * 1024);
  auto drop = [&](int fd) {
    int peer = sides[fd].peer;
    for (int f : {fd, peer}) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, f, nullptr);
      ::close(f);
      sides.erase(f);
    }
  };
  std::array<epoll_event, 64> events;
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), int(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) dieErrno("epoll_wait");
    for (int i = 0; i < n; ++i) {
      int fd = events[std::size_t(i)].data.fd;
      if (fd == lfd) {
        int in = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (in < 0) continue;
        int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
          ::close(in);
          if (out >= 0) ::close(out);
          continue;
        }
        ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
        noDelay(in);
        noDelay(out);
        sides[in] = {out};
        sides[out] = {in};
        for (int f : {in, out}) {
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = f;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, f, &e);
        }
        continue;
      }
      auto it = sides.find(fd);
      if (it == sides.end()) continue;  // dropped with its peer in this round
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r > 0) {
        if (!sendAll(it->second.peer, buf.data(), std::size_t(r))) drop(fd);
        continue;
      }
      if (r < 0) {
        drop(fd);
        continue;
      }
      // The end of one direction: passed on; the pair goes when both have ended.
      it->second.readEnded = true;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      ::shutdown(it->second.peer, SHUT_WR);
      if (sides[it->second.peer].readEnded) drop(fd);
    }
  }
}

// ---- processes' CPU time ----

// utime + stime of every process, and each one's parent.
struct ProcTable {
  std::map<int, int> parent;
  std::map<int, double> cpu;  // seconds
};

ProcTable readProcs() {
  ProcTable t;
  static const double tick = double(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc");
  if (d == nullptr) return t;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
    unsigned long long ut = 0, st = 0;
    rest >> ut >> st;
    t.parent[int(pid)] = int(ppid);
    t.cpu[int(pid)] = double(ut + st) / tick;
  }
  closedir(d);
  return t;
}

// CPU seconds of pid and everything below it.
double treeCPU(const ProcTable& t, int pid) {
  double sum = 0;
  for (const auto& [p, c] : t.cpu) {
    for (int q = p; q > 1;) {
      if (q == pid) {
        sum += c;
        break;
      }
      auto it = t.parent.find(q);
      if (it == t.parent.end()) break;
      q = it->second;
    }
  }
  return sum;
}

// ---- measuring ----

struct Proc {
  std::string label;
  int pid = 0;
};

struct Path {
  std::string name;
  sockaddr_in addr{};
  std::vector<Proc> procs;
  // Per round.
  std::vector<double> up, down, rttMedian, rttP99, setup;
  std::vector<std::vector<double>> cpuUp, cpuDown;  // CPU s/GB, [round][proc]
};

Path parsePath(const std::string& arg) {
  Path p;
  auto eq = arg.find('=');
  if (eq == std::string::npos) die("-path NAME=HOST:PORT[@LABEL:PID,...]: " + arg);
  p.name = arg.substr(0, eq);
  std::string rest = arg.substr(eq + 1);
  auto at = rest.find('@');
  p.addr = parseAddr(rest.substr(0, at));
  if (at != std::string::npos) {
    std::stringstream list(rest.substr(at + 1));
    std::string item;
    while (std::getline(list, item, ',')) {
      auto colon = item.rfind(':');
      if (colon == std::string::npos) die("process as LABEL:PID: " + item);
      p.procs.push_back({item.substr(0, colon), std::stoi(item.substr(colon + 1))});
    }
  }
  return p;
}

struct Conn {
  int fd = -1;
  double setup = 0;  // seconds from connect to the sink's 'k'
};

Conn open(const Path& p, char mode, std::uint64_t count) {
  Conn c;
  auto start = clk::now();
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) dieErrno("socket");
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&p.addr), sizeof p.addr) != 0) dieErrno("connect to " + p.name);
  noDelay(c.fd);
  unsigned char head[9];
  head[0] = static_cast<unsigned char>(mode);
  std::memcpy(head + 1, &count, 8);
  char k = 0;
  if (!writeFull(c.fd, head, sizeof head) || !readFull(c.fd, &k, 1) || k != 'k') die(p.name + ": no answer from the sink");
  c.setup = std::chrono::duration<double>(clk::now() - start).count();
  return c;
}

void finish(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  char buf[4096];
  while (::read(c.fd, buf, sizeof buf) > 0) {
  }
  ::close(c.fd);
}

double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = std::min(v.size() - 1, std::size_t(q * double(v.size())));
  return v[i];
}

std::vector<double> cpuOf(const Path& p) {
  ProcTable t = readProcs();
  std::vector<double> out;
  for (const auto& proc : p.procs) out.push_back(treeCPU(t, proc.pid));
  return out;
}

void round(Path& p, std::uint64_t bytes, std::size_t writeSize, int pings) {
  std::vector<char> buf(std::max<std::size_t>(writeSize, 64 * 1024), char(0xa5));
  auto cpu0 = cpuOf(p);
  std::vector<double> setups;

  // Up.
  Conn c = open(p, 'U', bytes);
  setups.push_back(c.setup);
  auto start = clk::now();
  for (std::uint64_t sent = 0; sent < bytes;) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(writeSize, bytes - sent));
    if (!writeFull(c.fd, buf.data(), n)) die(p.name + ": up transfer broke");
    sent += n;
  }
  char d = 0;
  if (!readFull(c.fd, &d, 1) || d != 'd') die(p.name + ": the sink did not confirm the up transfer");
  p.up.push_back(double(bytes) / 1e6 / seconds(clk::now() - start));
  finish(c);
  auto cpu1 = cpuOf(p);

  // Down.
  c = open(p, 'D', bytes);
  setups.push_back(c.setup);
  start = clk::now();
  std::uint64_t got = 0;
  while (got < bytes) {
    ssize_t r = ::read(c.fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) die(p.name + ": down transfer broke");
    got += std::uint64_t(r);
  }
  p.down.push_back(double(bytes) / 1e6 / seconds(clk::now() - start));
  finish(c);

  auto cpu2 = cpuOf(p);
  std::vector<double> upGB, downGB;
  for (std::size_t i = 0; i < cpu0.size(); ++i) {
    upGB.push_back((cpu1[i] - cpu0[i]) / (double(bytes) / 1e9));
    downGB.push_back((cpu2[i] - cpu1[i]) / (double(bytes) / 1e9));
  }
  p.cpuUp.push_back(upGB);
  p.cpuDown.push_back(downGB);

  // Round trips of one byte, after a few to warm up.
  c = open(p, 'P', 0);
  setups.push_back(c.setup);
  std::vector<double> rtt;
  char b = 'x';
  for (int i = 0; i < pings + 50; ++i) {
    auto t0 = clk::now();
    if (!writeFull(c.fd, &b, 1) || !readFull(c.fd, &b, 1)) die(p.name + ": round trip broke");
    if (i >= 50) rtt.push_back(seconds(clk::now() - t0) * 1e6);
  }
  finish(c);
  p.rttMedian.push_back(median(rtt));
  p.rttP99.push_back(percentile(rtt, 0.99));
  p.setup.push_back(median(setups) * 1e3);
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

int measure(const std::vector<std::string>& args) {
  base::FlagSet flags("bench_tunnel_compare measure");
  std::vector<std::string> pathArgs;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-path") pathArgs.push_back(args[i + 1]);
  }
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-path") {
      ++i;
      continue;
    }
    rest.push_back(args[i]);
  }
  auto* mib = flags.IntChecked("mb", 512, "MiB per direction and round", [](std::int64_t v) {
    return v < 1 ? std::string("must be at least 1") : std::string();
  });
  auto* writeSize = flags.IntChecked("write", 32 * 1024, "bytes per write", [](std::int64_t v) {
    return v < 1 || v > (16 << 20) ? std::string("must be 1 to 16 MiB") : std::string();
  });
  auto* pings = flags.IntChecked("pings", 3000, "one-byte round trips per round", [](std::int64_t v) {
    return v < 1 ? std::string("must be at least 1") : std::string();
  });
  auto* rounds = flags.IntChecked("rounds", 3, "rounds (each measures every path once)", [](std::int64_t v) {
    return v < 1 ? std::string("must be at least 1") : std::string();
  });
  auto* ratio = flags.String("ratio", "", "A/B[,C/D...]: pairs of paths to compare");
  (void)flags.parse(rest);
  if (pathArgs.empty()) die("no -path given");
  std::vector<Path> paths;
  for (const auto& s : pathArgs) paths.push_back(parsePath(s));
  const std::uint64_t bytes = std::uint64_t(*mib) << 20;

  std::printf("%lld MiB each way in %lld-byte writes, %lld one-byte round trips, %lld rounds; load %s\n",
              static_cast<long long>(*mib), static_cast<long long>(*writeSize), static_cast<long long>(*pings),
              static_cast<long long>(*rounds), loadavg().c_str());
  for (int r = 0; r < *rounds; ++r) {
    // Each round starts with another path, so a slow phase of the machine falls on all alike.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      Path& p = paths[(i + std::size_t(r)) % paths.size()];
      round(p, bytes, std::size_t(*writeSize), int(*pings));
      std::printf("  round %d  %-10s up %7.1f MB/s  down %7.1f MB/s  round trip %6.1f us (p99 %6.1f)  set-up %6.2f ms\n",
                  r + 1, p.name.c_str(), p.up.back(), p.down.back(), p.rttMedian.back(), p.rttP99.back(),
                  p.setup.back());
      std::fflush(stdout);
    }
  }

  std::printf("\nmedian of %lld rounds; load %s\n", static_cast<long long>(*rounds), loadavg().c_str());
  std::printf("%-10s %10s %10s %12s %10s %9s\n", "path", "up MB/s", "down MB/s", "rtt med us", "rtt p99", "set-up ms");
  for (const auto& p : paths) {
    std::printf("%-10s %10.1f %10.1f %12.1f %10.1f %9.2f\n", p.name.c_str(), median(p.up), median(p.down),
                median(p.rttMedian), median(p.rttP99), median(p.setup));
  }
  std::printf("\nCPU seconds per GB moved, up + down:\n");
  for (const auto& p : paths) {
    if (p.procs.empty()) continue;
    std::printf("  %-10s", p.name.c_str());
    double up = 0, down = 0;
    for (std::size_t i = 0; i < p.procs.size(); ++i) {
      std::vector<double> u, d;
      for (const auto& r : p.cpuUp) u.push_back(r[i]);
      for (const auto& r : p.cpuDown) d.push_back(r[i]);
      up += median(u);
      down += median(d);
      std::printf("  %s %.2f + %.2f", p.procs[i].label.c_str(), median(u), median(d));
    }
    std::printf("  (total %.2f + %.2f)\n", up, down);
  }
  // -ratio A/B[,C/D...]
  std::stringstream ratios(*ratio);
  std::string one;
  bool first = true;
  while (std::getline(ratios, one, ',')) {
    auto slash = one.find('/');
    auto find = [&](const std::string& name) -> const Path* {
      for (const auto& p : paths) {
        if (p.name == name) return &p;
      }
      return nullptr;
    };
    const Path* a = slash == std::string::npos ? nullptr : find(one.substr(0, slash));
    const Path* b = slash == std::string::npos ? nullptr : find(one.substr(slash + 1));
    if (a == nullptr || b == nullptr) die("-ratio names two of the paths: " + one);
    std::printf("%s%s / %s: up %.2fx, down %.2fx (above 1: faster), round trip %.2fx, p99 %.2fx (below 1: shorter)\n",
                first ? "\n" : "", a->name.c_str(), b->name.c_str(), median(a->up) / median(b->up),
                median(a->down) / median(b->down), median(a->rttMedian) / median(b->rttMedian),
                median(a->rttP99) / median(b->rttP99));
    first = false;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "sink") return sink({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "measure") return measure({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "forward") return forward({args.begin() + 1, args.end()});
  std::fprintf(stderr, "usage: bench_tunnel_compare sink|forward|measure [flags] (bench/compare_tunnels.sh runs both)\n");
  return 2;
}
