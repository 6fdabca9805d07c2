// TCP Fast Open between our relay dials and the relay's listener, in a network namespace of
// the test's own where the host setting (net.ipv4.tcp_fastopen=3) can be made without
// touching the machine's.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "relay/relay.h"
#include "tunnel/relay_dial.h"

namespace {

using namespace tolvane;
namespace asio = boost::asio;

// The calling thread's TcpExt counters, of its own network namespace.
std::map<std::string, long long> tcpExt() {
  std::ifstream f("/proc/thread-self/net/netstat");
  std::map<std::string, long long> out;
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    n >> name;
    v >> value;
    while (n >> name && v >> value) out[name] = std::stoll(value);
  }
  return out;
}

// Moves the calling thread into a new network namespace with loopback up and Fast Open on for
// clients and listeners. An empty text when that worked, else why not.
std::string ownNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) return std::string("loopback: ") + std::strerror(errno);
  std::ofstream sysctl("/proc/sys/net/ipv4/tcp_fastopen");
  sysctl << "3\n";
  sysctl.close();
  if (!sysctl) return "cannot set net.ipv4.tcp_fastopen";
  return "";
}

// The first dial to the relay gets a cookie; the second sends its upgrade request with its
// SYN, and the relay takes it there: one active and one passive Fast Open in the counters. A
// dial with the cookie in hand (it belongs to the address) to a port where no relay listens
// learns of the refusal only after its connect has returned, and reports it as the dial's
// own, as without Fast Open.
TEST(FastOpenTest, ASecondDialSendsItsUpgradeRequestWithTheSYN) {
  std::string skipped, gone, goneURL;
  std::map<std::string, long long> before, after;
  std::string failure;
  std::thread t([&] {
    skipped = ownNamespace();
    if (!skipped.empty()) return;
    asio::io_context io;
    relay::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Tokens = {"fast-open-token"};
    auto listening = relay::Server::Listen(io.get_executor(), cfg);
    if (!listening) {
      failure = listening.error().text();
      return;
    }
    std::shared_ptr<relay::Server> server = *listening;
    auto ctx = base::Context::background(io.get_executor());
    auto serving = ctx.withCancel();
    bool running = true, done = false;
    asio::co_spawn(io, server->Run(serving), [&](std::exception_ptr) { running = false; });
    // Kept here: the coroutine reads its captures through it.
    // Named, not temporaries: GCC 12 destroyed a temporary argument of this coroutine twice.
    const tunnel::Relay relay{server->URL(), "fast-open-token"};
    const std::string mode = "connect", agentID(26, 'a');
    std::uint16_t freePort = 0;
    {
      asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      freePort = a.local_endpoint().port();
    }
    goneURL = "127.0.0.1:" + std::to_string(freePort);
    const tunnel::Relay nowhere{"ws://" + goneURL, "fast-open-token"};
    auto dials = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        if (i == 1) before = tcpExt();
        // No agent is online: the relay refuses, after reading the whole request.
        auto ws = co_await tunnel::Connect(ctx, relay, mode, agentID);
        if (ws || !ws.error().as<tunnel::RefusedError>()) {
          failure = "not refused: " + (ws ? std::string() : ws.error().text());
        }
      }
      after = tcpExt();
    };
    asio::co_spawn(io, dials(), [&](std::exception_ptr) { done = true; });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
    if (!done) failure = "the dials did not finish in time";
    serving.cancel();
    while (running && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
    io.restart();  // it may have run out of work
    done = false;
    auto dialGone = [&]() -> asio::awaitable<void> {
      auto ws = co_await tunnel::Connect(ctx, nowhere, mode, agentID);
      gone = ws ? std::string("connected") : ws.error().text();
    };
    asio::co_spawn(io, dialGone(), [&](std::exception_ptr) { done = true; });
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  });
  t.join();
  if (!skipped.empty()) GTEST_SKIP() << "no network namespace of our own here (" << skipped << ")";
  ASSERT_EQ(failure, "");
  EXPECT_EQ(after["TCPFastOpenActive"] - before["TCPFastOpenActive"], 1);
  EXPECT_EQ(after["TCPFastOpenPassive"] - before["TCPFastOpenPassive"], 1);
  EXPECT_EQ(gone, "dial tcp " + goneURL + ": Connection refused");
}

}  // namespace
