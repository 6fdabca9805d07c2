// The load side of bench/compare_setup.sh: an echo server, and the set-up time of new
// connections through several paths to it, measured in alternating order.
//
//   bench_setup_compare echo -listen 127.0.0.1:7001 [-port-file FILE]
//   bench_setup_compare link -to HOST:PORT [-n 20]
//   bench_setup_compare measure -path NAME=HOST:PORT ... [-n 50] [-gap 300ms] [-link-ms 50.2]
//   bench_setup_compare once -to HOST:PORT
//
// One set-up: a new TCP connection to the path's local port, one byte written at once, and
// the time until that byte comes back from the echo server at the far end. `link` gives the
// round trip of one link as the median time of a TCP connect (SYN to SYN-ACK) to a listening
// port across it; `measure` divides its figures by -link-ms to give them in round trips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Every read and write of a set-up gives up after this long.
void timeLimit(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int runEcho(const std::vector<std::string>& args) {
  base::FlagSet flags("echo");
  auto* listen = flags.String("listen", "127.0.0.1:0", "address to listen on");
  auto* portFile = flags.String("port-file", "", "file to write the port to");
  (void)flags.parse(args);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) dieErrno("socket");
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = parseAddr(*listen);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) dieErrno("bind " + *listen);
  if (::listen(lfd, 128) != 0) dieErrno("listen");
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  if (!portFile->empty()) {
    std::string tmp = *portFile + ".tmp";
    std::ofstream(tmp) << ntohs(a.sin_port) << "\n";
    std::rename(tmp.c_str(), portFile->c_str());
  }
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      dieErrno("accept");
    }
    std::thread([fd] {
      noDelay(fd);
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ssize_t off = 0;
        while (off < n) {
          ssize_t w = ::write(fd, buf + off, std::size_t(n - off));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          off += w;
        }
        if (off < n) break;
      }
      ::close(fd);
    }).detach();
  }
}

// One set-up through addr: connect, one byte, its echo. Seconds, or a negative value when the
// path failed (with the reason in *why).
double setupOnce(const sockaddr_in& addr, std::string* why) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) dieErrno("socket");
  noDelay(fd);
  timeLimit(fd, 20);
  auto start = clk::now();
  double took = -1;
  char b = 'x', back = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *why = std::string("connect: ") + std::strerror(errno);
  } else if (::write(fd, &b, 1) != 1) {
    *why = std::string("write: ") + std::strerror(errno);
  } else {
    ssize_t n = ::read(fd, &back, 1);
    if (n == 1 && back == b) {
      took = std::chrono::duration<double>(clk::now() - start).count();
    } else {
      *why = n == 0 ? "closed before the echo" : n < 0 ? std::string("read: ") + std::strerror(errno) : "wrong echo";
    }
  }
  ::close(fd);
  return took;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  std::size_t i = std::size_t(std::max(0.0, std::ceil(q * double(v.size())) - 1));
  return v[std::min(i, v.size() - 1)];
}

int runLink(const std::vector<std::string>& args) {
  base::FlagSet flags("link");
  auto* to = flags.String("to", "", "a listening address across the link");
  auto* n = flags.Int("n", 20, "connects");
  (void)flags.parse(args);
  if (to->empty()) die("link needs -to");
  sockaddr_in addr = parseAddr(*to);
  std::vector<double> ms;
  for (int i = 0; i < std::clamp(int(*n), 1, 1000); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) dieErrno("socket");
    timeLimit(fd, 5);
    auto start = clk::now();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) dieErrno("connect " + *to);
    ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - start).count());
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("%.2f\n", quantile(ms, 0.5));
  return 0;
}

int runMeasure(std::vector<std::string> args) {
  base::FlagSet flags("measure");
  // -path NAME=HOST:PORT, repeatable: taken out before the flag set parses the rest.
  std::vector<std::string> specs, rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-path" && i + 1 < args.size()) {
      specs.push_back(args[++i]);
    } else {
      rest.push_back(args[i]);
    }
  }
  args = rest;
  auto* n = flags.Int("n", 50, "set-ups per path");
  auto* gap = flags.DurationFlag("gap", std::chrono::milliseconds(300), "pause between two set-ups");
  auto* linkMs = flags.String("link-ms", "", "round trip of one link in ms, for the figures in round trips");
  auto* title = flags.String("title", "", "a title line for the table");
  (void)flags.parse(args);
  if (specs.empty()) die("measure needs at least one -path");
  struct Path {
    std::string name;
    sockaddr_in addr;
    std::vector<double> ms;
    int failed = 0;
    std::string why;
  };
  std::vector<Path> paths;
  for (const auto& s : specs) {
    auto eq = s.find('=');
    if (eq == std::string::npos) die("a path is NAME=HOST:PORT: " + s);
    paths.push_back(Path{s.substr(0, eq), parseAddr(s.substr(eq + 1)), {}, 0, {}});
  }
  double link = linkMs->empty() ? 0 : std::atof(linkMs->c_str());
  // One set-up of each first, not counted: it warms caches on the way (and shows a dead path
  // before the long run).
  for (auto& p : paths) {
    std::string why;
    if (setupOnce(p.addr, &why) < 0) die(p.name + ": " + why);
  }
  const int rounds = std::clamp(int(*n), 1, 10000);
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : paths) {
      std::this_thread::sleep_for(*gap);
      std::string why;
      double s = setupOnce(p.addr, &why);
      if (s < 0) {
        ++p.failed;
        p.why = why;
      } else {
        p.ms.push_back(s * 1e3);
      }
    }
  }
  if (!title->empty()) std::printf("%s\n", title->c_str());
  std::printf("%-28s %10s %10s %12s %12s %6s\n", "path", "median ms", "p90 ms", "median RT", "p90 RT", "n");
  for (const auto& p : paths) {
    double med = quantile(p.ms, 0.5), p90 = quantile(p.ms, 0.9);
    if (link > 0) {
      std::printf("%-28s %10.2f %10.2f %12.2f %12.2f %6zu\n", p.name.c_str(), med, p90, med / link, p90 / link,
                  p.ms.size());
    } else {
      std::printf("%-28s %10.2f %10.2f %12s %12s %6zu\n", p.name.c_str(), med, p90, "-", "-", p.ms.size());
    }
    if (p.failed > 0) std::printf("  %s: %d set-ups failed, the last: %s\n", p.name.c_str(), p.failed, p.why.c_str());
  }
  return 0;
}

int runOnce(const std::vector<std::string>& args) {
  base::FlagSet flags("once");
  auto* to = flags.String("to", "", "the path's local address");
  (void)flags.parse(args);
  if (to->empty()) die("once needs -to");
  std::string why;
  double s = setupOnce(parseAddr(*to), &why);
  if (s < 0) die(*to + ": " + why);
  std::printf("%.2f\n", s * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cmd = args.empty() ? "" : args[0];
  if (!args.empty()) args.erase(args.begin());
  if (cmd == "echo") return runEcho(args);
  if (cmd == "link") return runLink(args);
  if (cmd == "measure") return runMeasure(args);
  if (cmd == "once") return runOnce(args);
  std::fprintf(stderr, "usage: bench_setup_compare echo|link|measure|once [flags]\n");
  return 2;
}
