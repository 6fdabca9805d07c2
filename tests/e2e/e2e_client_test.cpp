// The whole system with the real programs on loopback: tolvane-relay, tolvane-agent run, and
// tolvane-agent client pairing with it and serving a local port; and the relay bench.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/context.h"
#include "bench_cmd.h"
#include "commands.h"
#include "e2e/proc.h"
#include "e2e/servers.h"
#include "pairing/store.h"
#include "tunnel/agent.h"

namespace {

using namespace std::chrono_literals;
using tolvane::testing::Proc;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

using tolvane::testing::EchoServer;
using tolvane::testing::freePort;
using tolvane::testing::kToken;
using tolvane::testing::Relay;
using tolvane::testing::sha256;

// Runs the real relay and agent programs as child processes and judges them by what they print,
// how they exit and which files they leave. The fixture gives a test its own temporary folder and
// control name, and env() hands the relay's URL, the token and that name to the children. The
// order matters: the relay must have a URL before an agent starts, the agent must be online before
// a client pairs, and pairing must end before a client serves a port. Two further tests call bench
// inside this process, because they change its steps or timings.
class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    // mkdtemp() replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char templ[] = "/tmp/tolvane-e2e-XXXXXX";
    dir = ::mkdtemp(templ);
    // The process id keeps parallel test processes apart and the counter keeps the fixtures of one
    // process apart: the second fixture of process 4242 gets "tolvane-e2e-4242-1".
    control = "tolvane-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }
  ~EndToEnd() override {
    // The error_code form keeps a failed removal from throwing out of a destructor, which would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A test about a missing token must not use this list, since it always carries the token; such
  // tests build their own with only the control name.
  std::vector<std::string> env(const std::string& relayURL) const {
    return {"TOLVANE_RELAY=" + relayURL, "TOLVANE_RELAY_TOKEN=" + kToken, "TOLVANE_CONTROL_NAME=" + control};
  }
  fs::path dir;
  std::string control;
  static inline int counter = 0;
};

TEST_F(EndToEnd, AClientPairsAndCarriesBytesBothWays) {
  Relay relay(dir);
  // Relay leaves url empty when the program never printed its listening address, and nothing below
  // can work without it.
  ASSERT_FALSE(relay.url.empty());
  EchoServer target;
  Proc agent(TOLVANE_AGENT_BIN,
             {"run", "-pair", "-config", (dir / "agent").string(), "-target", target.address(), "-name", "desk"},
             env(relay.url), true);
  std::smatch m;
  // The URI stands alone on a line indented by two spaces. Requiring the closing newline keeps a
  // line that has only half arrived from matching.
  std::regex uriRe("\n  (tolvane-pair:1\\?[^\n]+)\n");
  // The URI comes on standard output and "online as" on standard error, in either order, so both
  // are checked at each poll. The search runs first and refills m each time.
  ASSERT_TRUE(agent.waitFor([&] { return std::regex_search(agent.out(), m, uriRe) && agent.err().find("online as") != std::string::npos; }))
      << agent.out() << agent.err();
  // A match holds iterators into the searched string, so the URI is copied out here, before the
  // agent's output can change.
  std::string uri = m[1];

  // The invite's secret goes in on standard input, where no other user can read it.
  auto clientDir = (dir / "client").string();
  Proc pair(TOLVANE_AGENT_BIN, {"client", "-config", clientDir, "-pair", "-"}, env(relay.url), true);
  pair.write(uri + "\n");
  // Ends the child's standard input, so that a reader waiting for more than the one line sees the
  // end.
  pair.closeInput();
  ASSERT_EQ(pair.wait(), 0) << pair.err();
  EXPECT_NE(pair.out().find("Paired with desk ("), std::string::npos) << pair.out();
  EXPECT_EQ(pair.err().find("warning"), std::string::npos) << pair.err();
  // While it waits, pairing says for what, stage by stage, on standard error.
  std::size_t at = 0;
  // The literals are wrapped in std::string because the type of a braced list is deduced, and that
  // needs every element to have the same type.
  for (const std::string& stage :
       {"connecting to the relay at " + relay.url + "\n",
        std::string("relay reached; waiting for desk to answer (its agent must be running)\n"),
        std::string("the computer answered; checking its key and sending the pairing request\n"),
        std::string("waiting for the computer to accept the pairing\n")}) {
    // Each search starts where the previous stage ended, so the stages must appear in this order;
    // a stage printed too early is not found.
    auto found = pair.err().find(stage, at);
    ASSERT_NE(found, std::string::npos) << stage << "\n" << pair.err();
    at = found + stage.size();
  }
  std::ifstream pf(dir / "client" / "pairings.json");
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string pairings((std::istreambuf_iterator<char>(pf)), std::istreambuf_iterator<char>());
  EXPECT_NE(pairings.find("\"name\": \"desk\""), std::string::npos) << pairings;

  // The port is picked in advance because the test needs its number for -listen, for the expected
  // message and for its own connection. freePort() has released it again, so the client can bind
  // it.
  unsigned short port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Proc serve(TOLVANE_AGENT_BIN, {"client", "-config", clientDir, "-listen", listen}, env(relay.url));
  // Connecting before the client listens would be refused, so its message is awaited first.
  ASSERT_TRUE(serve.waitFor([&] { return serve.err().find("point an RDP client at " + listen + " to reach desk") != std::string::npos; }))
      << serve.err();

  // A plain TCP client through the tunnel: tens of MiB each way, then a half-close.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // 24 << 20 is 25165824 bytes, or 24 MiB. Random content makes a lost, repeated or reordered
  // block change the hash.
  std::string payload(24 << 20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), int(payload.size()));
  std::string echoed;
  // The echo comes back while the payload is still being written. Without a second thread to drain
  // it, the buffers on the way could fill and block both directions for good.
  std::thread reader([&] {
    std::vector<char> buf(65536);
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      // The end of the stream is also delivered as an error code, so what was read is appended
      // before the code is looked at.
      echoed.append(buf.data(), n);
      if (ec) break;
    }
  });
  asio::write(sock, asio::buffer(payload));
  sock.shutdown(tcp::socket::shutdown_send);  // the target sees the end and ends its side
  // The reader fills echoed without a lock and uses sock, so it must have ended before either is
  // touched below.
  reader.join();
  EXPECT_EQ(echoed.size(), payload.size());
  // EXPECT_TRUE rather than EXPECT_EQ keeps raw hash bytes out of a failure message; the size
  // check above already gives readable numbers.
  EXPECT_TRUE(sha256(echoed) == sha256(payload));
  sock.close();
  // Both programs must have logged the end of the tunnel before they are interrupted, so the exit
  // codes below are those of idle programs.
  EXPECT_TRUE(serve.waitFor([&] { return serve.err().find("tunnel closed after") != std::string::npos; })) << serve.err();
  EXPECT_TRUE(agent.waitFor([&] { return agent.err().find("closed normally") != std::string::npos; })) << agent.err();

  // Ctrl+C ends both quietly.
  serve.interrupt();
  EXPECT_EQ(serve.wait(), 0) << serve.err();
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

TEST_F(EndToEnd, AFailingOpenDoesNotStopTheListener) {
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  EchoServer target;
  auto agentDir = (dir / "agent").string();
  Proc agent(TOLVANE_AGENT_BIN, {"run", "-pair", "-config", agentDir, "-target", target.address()}, env(relay.url),
             true);
  std::smatch m;
  std::regex uriRe("\n  (tolvane-pair:1\\?[^\n]+)\n");
  ASSERT_TRUE(agent.waitFor([&] { return std::regex_search(agent.out(), m, uriRe) && agent.err().find("online as") != std::string::npos; }));
  std::string uri = m[1];
  // The URI on the command line still pairs, with a warning that others can read it there.
  auto clientDir = (dir / "client").string();
  Proc pair(TOLVANE_AGENT_BIN, {"client", "-config", clientDir, "-pair", uri}, env(relay.url));
  ASSERT_EQ(pair.wait(), 0) << pair.err();
  EXPECT_NE(pair.err().find(" warning: other users of this computer can read the pairing URI on the command line; "
                            "give it with -pair - (standard input) or -pair @FILE instead\n"),
            std::string::npos)
      << pair.err();

  // The agent forgets the device: sessions are refused as not paired, the listener stays.
  Proc revoke(TOLVANE_AGENT_BIN, {"revoke", "-config", agentDir, tolvane::agentcmd::hostname() + " (tolvane-agent client)"},
              env(relay.url));
  // Revoking must be finished before the client connects, or a session could still be accepted.
  EXPECT_EQ(revoke.wait(), 0) << revoke.err();
  EXPECT_NE(revoke.out().find("Revoked "), std::string::npos) << revoke.out();
  unsigned short port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Proc serve(TOLVANE_AGENT_BIN, {"client", "-config", clientDir, "-listen", listen}, env(relay.url));
  // The client still comes up with its stored pairing; the refusal shows only when a connection
  // opens a session.
  ASSERT_TRUE(serve.waitFor([&] { return serve.err().find("point an RDP client") != std::string::npos; }));
  // The second round is the real check: this connect() throws on failure, so it would end the test
  // if the first refusal had stopped the listener.
  for (int i = 0; i < 2; ++i) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    char c;
    boost::system::error_code ec;
    sock.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);  // closed without a byte
  }
  // The second search starts one character after the first hit, so one message cannot count for
  // both connections. Polling is needed because a socket can close before the message has been
  // read.
  EXPECT_TRUE(serve.waitFor([&] {
    auto first = serve.err().find("connect: this device is not paired with that computer (pair it again)");
    return first != std::string::npos && serve.err().find("connect: this device", first + 1) != std::string::npos;
  })) << serve.err();
  serve.interrupt();
  EXPECT_EQ(serve.wait(), 0);
  agent.interrupt();
  agent.wait();
}

TEST_F(EndToEnd, BenchPassesEveryCheckAgainstTheRelay) {
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  fs::path tokenFile = dir / "token";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before bench opens it.
  std::ofstream(tokenFile) << kToken << "\n";
  Proc bench(TOLVANE_AGENT_BIN, {"bench", "-relay", relay.url, "-token-file", tokenFile.string(), "-mb", "2", "-pings", "4"});
  EXPECT_EQ(bench.wait(), 0) << bench.err();
  // Only the fixed parts are matched, as times and rates vary. "(4 samples)" follows from -pings 4
  // and "2 MiB" from -mb 2. Each search starts at the beginning, so order is not checked here.
  for (const char* line : {"relay ws://127.0.0.1:", "pairing: ", "unpaired device refused", "session setup: ",
                           "round trip: min ", "(4 samples)", "agent -> client (desktop to phone): 2 MiB in ",
                           "client -> agent (phone to desktop): 2 MiB in ", " Mbit/s",
                           "revoking a phone ended its open session"}) {
    EXPECT_NE(bench.err().find(line), std::string::npos) << line << "\n" << bench.err();
  }
}

TEST_F(EndToEnd, WithoutATokenClientAndBenchStopBeforeDoingAnything) {
  // Neither the URI nor the relay address is usable, so getting the token message shows that the
  // token is checked before them.
  for (auto args : {std::vector<std::string>{"client", "-config", (dir / "c").string(), "-pair", "nonsense"},
                    std::vector<std::string>{"bench", "-relay", "ws://127.0.0.1:1"}}) {
    Proc p(TOLVANE_AGENT_BIN, args, {"TOLVANE_CONTROL_NAME=" + control});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("-token (or $TOLVANE_RELAY_TOKEN) is required"), std::string::npos) << p.err();
  }
  EXPECT_FALSE(fs::exists(dir / "c"));  // no identity was made
}

// Values a command cannot use are refused when given, and the help shows what to give.
TEST_F(EndToEnd, CommandsRefuseWhatTheyCannotUse) {
  const std::string config = (dir / "c").string();
  // Status 2 goes with a value refused as its flag is parsed, 1 with one refused by the command
  // afterwards, 0 with help. The large -mb value is 2^43; in MiB that makes 2^63 bytes, one more
  // than a signed 64-bit integer holds.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"bench", "-pings", "0", "-token", "x"}, 2, "invalid value \"0\" for flag -pings"},
      {{"bench", "-mb", "8796093022208", "-token", "x"}, 2, "invalid value \"8796093022208\" for flag -mb: too large"},
      {{"run", "-config", config, "-target", "127.0.0.1:"}, 1,
       "-target \"127.0.0.1:\": want host:port with a port from 1 to 65535"},
      {{"client", "-config", config, "-token", "x", "tolvane-pair:1?k=abc"}, 1,
       "client takes no arguments, got \"tolvane-pair:1?k=abc\" (to pair, use -pair - and give the URI on standard "
       "input)"},
      {{"client", "-h"}, 0,
       "  -pair URI\n    \tpairing URI printed by tolvane-agent run -pair (- reads it from standard input, @FILE "
       "from a file)\n"},
      {{"client", "-h"}, 0,
       "  -token-file file\n    \tfile holding the relay access token (instead of -token, which other users can "
       "read)\n"},
      {{"bench", "-token-file", (dir / "none").string()}, 1, "-token-file: open " + (dir / "none").string() + ": "},
  };
  for (const auto& c : cases) {
    Proc p(TOLVANE_AGENT_BIN, c.args, {"TOLVANE_CONTROL_NAME=" + control});
    EXPECT_EQ(p.wait(), c.status) << c.args[0] << " " << c.args[1];
    EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
  }
  EXPECT_FALSE(fs::exists(dir / "c" / "identity.pem"));  // refused before anything was made
}

// The bench's own checks fire when revoking a phone does not do its part.
TEST_F(EndToEnd, BenchNoticesARevocationThatFails) {
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  using tolvane::agentcmd::benchRevokeSteps;
  using tolvane::tunnel::Agent;
  // Each case replaces one of the two steps and leaves the other as nullptr. The last one returns
  // the expected count of 1 without ending anything, so only a probe of the open session can
  // expose it.
  struct Case {
    std::string name;
    tolvane::agentcmd::RevokeSteps steps;
    std::string want;
  };
  const Case cases[] = {
      {"a Remove that removes nothing",
       {[](Agent&, const std::string&) { return std::pair{std::vector<tolvane::pairing::Device>{}, tolvane::base::Error()}; },
        nullptr},
       "revoking removed 0 devices, want 1"},
      {"an EndSessions that ends nothing", {nullptr, [](Agent&, const std::string&) { return 0; }},
       "revoking ended 0 sessions, want 1"},
      {"an EndSessions that claims more than it did", {nullptr, [](Agent&, const std::string&) { return 1; }},
       "a revoked phone's open session still answers"},
  };
  for (const auto& c : cases) {
    // benchRevokeSteps() gives access to a setting shared by the whole process, so it is set
    // before bench starts.
    benchRevokeSteps() = c.steps;
    asio::io_context io;
    auto ctx = tolvane::base::Context::background(io.get_executor());
    tolvane::base::Error err;
    bool done = false;
    // No bulk data and a single ping keep the run short, as only the revocation matters here.
    const std::vector<std::string> args{"-relay", relay.url, "-token", kToken, "-mb", "0", "-pings", "1"};
    asio::co_spawn(io, tolvane::agentcmd::bench(ctx, args), [&](std::exception_ptr, tolvane::base::Error e) {
      err = e;
      done = true;
    });
    io.run_for(30s);
    // run_for() returns early when no work is left, or after 30 seconds with bench unfinished;
    // done tells the two apart.
    EXPECT_TRUE(done) << c.name;
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
  // Puts back the default steps, so that a later bench in this process does not run with the last
  // case's fake.
  benchRevokeSteps() = {};
}

TEST(Bench, SaysWhenTheAgentDoesNotComeOnline) {
  // Cuts the wait for the agent to 300 ms, well inside the 10 seconds that the io_context runs
  // below. Should bench not finish in time, err stays empty and the text check fails.
  tolvane::agentcmd::benchTimings().onlineLimit = 300ms;
  asio::io_context io;
  auto ctx = tolvane::base::Context::background(io.get_executor());
  tolvane::base::Error err;
  // The handler keeps references to its arguments: they live until the end of the test.
  const std::vector<std::string> args{"-relay", "ws://127.0.0.1:1", "-token", "x"};
  asio::co_spawn(io, tolvane::agentcmd::bench(ctx, args),
                 [&](std::exception_ptr, tolvane::base::Error e) { err = e; });
  io.run_for(10s);
  EXPECT_EQ(err.text(), "agent did not come online (check -relay)");
}

}  // namespace
