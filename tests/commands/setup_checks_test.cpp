#include "setup_checks.h"

#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "file_registry.h"
#include "platform/registry.h"

namespace tolvane::agentcmd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Restarts io because an earlier run() leaves it stopped, then runs it until no work is left. The
// coroutine has to finish by then for `out` to hold a value; an exception from it leaves through
// run().
template <class T>
T runAwait(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  io.run();
  return *out;
}

// A local TCP port that answers while the listener is open.
struct Port {
  // Port 0 lets the system choose. Connections complete in the backlog without an accept, and
  // target keeps the address after close(), so the same port can be tried again.
  explicit Port(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  void close() { acceptor.close(); }
  tcp::acceptor acceptor;
  std::string target;
};

// A registry folder with the two values the checks read; nullopt leaves a value out.
struct RegistryDir {
  RegistryDir() {
    char tmpl[] = "/tmp/tolvane-checks-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~RegistryDir() { fs::remove_all(root); }
  void put(std::string_view key, std::string_view name, std::string content) {
    fs::path dir = root;
    std::string k(key);
    // Backslashes become folder separators, so a key such as A\B is the folder A/B under root, and
    // the value is a file in it.
    for (char& c : k) c = c == '\\' ? '/' : c;
    dir /= k;
    fs::create_directories(dir);
    std::ofstream(dir / std::string(name), std::ios::binary) << content;
  }
  fs::path root;
};

TEST(SetupProblem, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> edition;  // EditionID file content
    std::optional<std::string> deny;     // fDenyTSConnections file content
    bool noRegistry;
    std::string proto;
    bool answers;
    std::string_view want;
  };
  const std::string pro = "REG_SZ\nProfessional", home = "REG_SZ\nCore", on = "REG_DWORD\n0", off = "REG_DWORD\n1";
  std::vector<Case> cases = {
      {"home, vnc answering", home, on, false, "vnc", true, ""},
      {"home, rdp target", home, on, false, "rdp", true, problemWindowsHome},
      {"home wins over rdp off", home, off, false, "rdp", false, problemWindowsHome},
      {"home edition variants", "REG_SZ\nCoreSingleLanguage", on, false, "rdp", true, problemWindowsHome},
      {"Core must begin the name", "REG_SZ\nServerCore", on, false, "rdp", true, ""},
      {"Core is case-sensitive", "REG_SZ\ncore", on, false, "rdp", true, ""},
      {"pro, rdp off even if the port answers", pro, off, false, "rdp", true, problemRDPOff},
      {"pro, any non-zero is off", pro, "REG_DWORD\n2", false, "rdp", true, problemRDPOff},
      {"pro, rdp on, nothing listening", pro, on, false, "rdp", false, ""},
      {"fDenyTSConnections missing", pro, std::nullopt, false, "rdp", false, ""},
      {"fDenyTSConnections of another type", pro, "REG_SZ\n1", false, "rdp", false, ""},
      {"EditionID missing", std::nullopt, off, false, "rdp", false, problemRDPOff},
      {"EditionID of another type", "REG_DWORD\n1", on, false, "rdp", false, ""},
      {"unreadable registry", std::nullopt, std::nullopt, true, "rdp", false, ""},
      {"vnc down", pro, off, false, "vnc", false, problemTargetDown},
      {"vnc up, registry ignored", home, off, false, "vnc", true, ""},
      {"proto must be exactly rdp", pro, off, false, "RDP", false, problemTargetDown},
      {"unreadable registry, vnc down", std::nullopt, std::nullopt, true, "vnc", false, problemTargetDown},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RegistryDir dir;
    if (c.edition) dir.put(currentVersionKey, "EditionID", *c.edition);
    if (c.deny) dir.put(terminalServerKey, "fDenyTSConnections", *c.deny);
    testing::FileRegistry reg(c.noRegistry ? fs::path() : dir.root);
    Port port(io);
    if (!c.answers) port.close();
    TargetCache cache;
    std::string got = runAwait(io, setupProblem(port.target, c.proto, reg, cache));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cache.dials(), c.proto == "rdp" ? 0 : 1) << "the port is tried only for a non-RDP target";
  }
}

TEST(SetupChecks, ProcessWideFunctionsReadTheConfiguredRegistry) {
  RegistryDir dir;
  dir.put(currentVersionKey, "EditionID", "REG_SZ\nCoreN");
  dir.put(terminalServerKey, "fDenyTSConnections", "REG_DWORD\n1");
  {
    testing::ScopedLocalMachine standIn(std::make_shared<testing::FileRegistry>(dir.root));
    EXPECT_TRUE(windowsHome());
    EXPECT_TRUE(rdpOff());
  }
  EXPECT_FALSE(windowsHome());
  EXPECT_FALSE(rdpOff());
}

TEST(TargetCache, OneEntryForAllTargetsRefreshedAfterMaxAge) {
  asio::io_context io;
  auto t = TargetCache::Clock::now();
  TargetCache cache({30s, 1s, [&] { return t; }});
  Port up(io), other(io);
  other.close();

  EXPECT_TRUE(runAwait(io, cache.answers(up.target)));
  EXPECT_EQ(cache.dials(), 1);

  // Within 30 s: the same result for any target, without a dial.
  up.close();
  t += 10s;
  // other is closed, so true can only be the stored result of the dial to up.
  EXPECT_TRUE(runAwait(io, cache.answers(other.target)));
  t += 20s;  // exactly 30 s after the test: still fresh
  EXPECT_TRUE(runAwait(io, cache.answers(up.target)));
  EXPECT_EQ(cache.dials(), 1);

  // 31 s after the test: a new dial, which now fails.
  t += 1s;
  EXPECT_FALSE(runAwait(io, cache.answers(up.target)));
  EXPECT_EQ(cache.dials(), 2);
  t += 5s;
  EXPECT_FALSE(runAwait(io, cache.answers(up.target)));
  EXPECT_EQ(cache.dials(), 2);
}

TEST(TargetCache, ConcurrentCallersShareOneDial) {
  asio::io_context io;
  TargetCache cache;
  Port up(io);
  std::vector<bool> results;
  // All four are queued before the loop runs, so the later calls find the first one's dial
  // unfinished. The one result then reaches every caller.
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(io, cache.answers(up.target), [&](std::exception_ptr e, bool ok) {
      if (e) std::rethrow_exception(e);
      results.push_back(ok);
    });
  }
  io.run();
  EXPECT_EQ(results, std::vector<bool>(4, true));
  EXPECT_EQ(cache.dials(), 1);
}

TEST(TcpAnswers, TargetForms) {
  asio::io_context io;
  Port up(io);
  std::string port = up.target.substr(up.target.rfind(':') + 1);
  EXPECT_TRUE(runAwait(io, tcpAnswers(up.target, 1s)));
  EXPECT_TRUE(runAwait(io, tcpAnswers("localhost:" + port, 1s)));
  // A missing, empty or non-numeric port and a name with spaces each give false; a thrown
  // exception would come out of runAwait and fail the test.
  for (std::string bad : {std::string("127.0.0.1"), std::string("127.0.0.1:"), std::string("no such host:1"),
                          std::string("127.0.0.1:notaport")}) {
    EXPECT_FALSE(runAwait(io, tcpAnswers(bad, 1s))) << bad;
  }
  up.close();
  EXPECT_FALSE(runAwait(io, tcpAnswers(up.target, 1s)));
}

}  // namespace
}  // namespace tolvane::agentcmd
