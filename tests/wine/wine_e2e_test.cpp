// tolvane-agent.exe under Wine against the Linux relay and the Linux desktop client: online,
// paired, moving bytes; the device commands reaching it through the named pipe; enable-rdp
// changing the registry; tolvane-tray.exe on a virtual X screen showing a pairing code that a
// Linux client can use. WINEPREFIX and WINEDEBUG come from the environment (scripts/test.sh
// gives the run one prefix of its own).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "e2e/proc.h"
#include "e2e/servers.h"

namespace {

using namespace std::chrono_literals;
using tolvane::testing::EchoServer;
using tolvane::testing::freePort;
using tolvane::testing::kToken;
using tolvane::testing::Proc;
using tolvane::testing::Relay;
using tolvane::testing::sha256;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

const std::string wineExe = TOLVANE_WINDOWS_BUILD "/tolvane-agent.exe";

// A Linux path as Wine's Z: drive shows it.
std::string winPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// tolvane-agent.exe under Wine.
struct WineAgent : Proc {
  WineAgent(std::vector<std::string> args, std::vector<std::string> env, bool keepStdin = false)
      : Proc(TOLVANE_WINE, withExe(std::move(args)), std::move(env), keepStdin) {}
  static std::vector<std::string> withExe(std::vector<std::string> args) {
    args.insert(args.begin(), wineExe);
    return args;
  }
  // Its output so far with Windows line ends (CR LF) read as plain ones; valid until the next call.
  const std::string& out() const { return plainOut_ = plainLines(Proc::out()); }
  const std::string& err() const { return plainErr_ = plainLines(Proc::err()); }
  static std::string plainLines(std::string s) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < s.size(); ++r) {
      if (!(s[r] == '\r' && r + 1 < s.size() && s[r + 1] == '\n')) s[w++] = s[r];
    }
    s.resize(w);
    return s;
  }
  mutable std::string plainOut_, plainErr_;
};

class Wine : public ::testing::Test {
 protected:
  Wine() {
    char templ[] = "/tmp/tolvane-wine-XXXXXX";
    dir = ::mkdtemp(templ);
    control = "tolvane-wine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }
  ~Wine() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> env(const std::string& relayURL = "") const {
    std::vector<std::string> e{"TOLVANE_CONTROL_NAME=" + control};
    if (!relayURL.empty()) {
      e.push_back("TOLVANE_RELAY=" + relayURL);
      e.push_back("TOLVANE_RELAY_TOKEN=" + kToken);
    }
    return e;
  }
  fs::path dir;
  std::string control;
  static inline int counter = 0;
};

// Sends size random bytes through the client's local port to the echo server behind the agent
// and back, both directions at once; checks they come back intact and gives MB/s (10^6 bytes
// a second) of the whole exchange.
double echoThrough(unsigned short port, std::size_t size) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string payload(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), int(payload.size()));
  std::string echoed;
  echoed.reserve(size);
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<char> buf(65536);
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      echoed.append(buf.data(), n);
      if (ec) break;
    }
  });
  asio::write(sock, asio::buffer(payload));
  sock.shutdown(tcp::socket::shutdown_send);
  reader.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(sha256(echoed) == sha256(payload)) << "the bytes came back changed";
  return double(size) / 1e6 / seconds;
}

// Pairs a Linux client with the agent whose output holds an invite, serves it on a free port,
// and gives the port.
struct LinuxClient {
  LinuxClient(const fs::path& dir, const std::string& uri, const std::vector<std::string>& env) {
    std::string config = (dir / "client").string();
    // The invite goes in on standard input, off the command line.
    Proc pair(TOLVANE_AGENT_BIN, {"client", "-config", config, "-pair", "-"}, env, true);
    pair.write(uri + "\n");
    pair.closeInput();
    EXPECT_EQ(pair.wait(120s), 0) << pair.err();
    paired = pair.out();
    port = freePort();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    serve = std::make_unique<Proc>(TOLVANE_AGENT_BIN, std::vector<std::string>{"client", "-config", config, "-listen", listen}, env);
    EXPECT_TRUE(serve->waitFor([&] { return serve->err().find("point an RDP client at " + listen) != std::string::npos; }))
        << serve->err();
  }
  ~LinuxClient() {
    serve->interrupt();
    serve->wait();
  }
  std::string paired;
  unsigned short port = 0;
  std::unique_ptr<Proc> serve;
};

const std::regex uriRe("\n  (tolvane-pair:1\\?[^\n]+)\n");

TEST_F(Wine, AgentServesALinuxClientAndAnswersThePipe) {
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  EchoServer target;
  const std::string name = "Büro Süd";  // not ASCII: the name must arrive as it is
  WineAgent agent({"run", "-pair", "-config", winPath(dir / "agent"), "-target", target.address(), "-name", name},
                  env(relay.url), true);
  std::smatch m;
  ASSERT_TRUE(agent.waitFor(
      [&] { return std::regex_search(agent.out(), m, uriRe) && agent.err().find("online as") != std::string::npos; },
      120s))
      << agent.out() << agent.err();
  std::string uri = m[1];

  const int mib = 64;
  double mbs = 0;
  {
    LinuxClient client(dir, uri, env(relay.url));
    EXPECT_NE(client.paired.find("Paired with " + name + " ("), std::string::npos) << client.paired;
    mbs = echoThrough(client.port, std::size_t(mib) << 20);
    std::printf("[ figures ] %d MiB each way through tolvane-agent.exe under Wine: %.1f MB/s\n", mib, mbs);
  }

  // The device commands reach the running agent through the pipe.
  {
    WineAgent pair({"pair"}, env());
    EXPECT_EQ(pair.wait(120s), 0) << pair.err();
    EXPECT_NE(pair.out().find("tolvane-pair:1?"), std::string::npos) << pair.out();
  }
  std::string device;
  {
    WineAgent devices({"devices", "-config", winPath(dir / "nonexistent")}, env());
    EXPECT_EQ(devices.wait(120s), 0) << devices.err();
    std::smatch d;
    ASSERT_TRUE(std::regex_search(devices.out(), d, std::regex("\n(\\S+ \\(tolvane-agent client\\))")))
        << devices.out();
    device = d[1];
  }
  // A second agent is refused by the pipe's first-instance rule, which Wine does not enforce:
  // the control tests check that the listener asks for it.
  {
    WineAgent revoke({"revoke", device}, env());
    EXPECT_EQ(revoke.wait(120s), 0) << revoke.err();
    EXPECT_NE(revoke.out().find("Revoked "), std::string::npos) << revoke.out();
  }

  // Ctrl+C ends the agent quietly.
  agent.interrupt();
  EXPECT_EQ(agent.wait(60s), 0) << agent.err();

  // With no agent running, devices reads the file.
  WineAgent devices({"devices", "-config", winPath(dir / "agent")}, env());
  EXPECT_EQ(devices.wait(120s), 0) << devices.err();
  EXPECT_EQ(devices.out(), "No phones paired. Pair one with: tolvane-agent run -pair\n");
}

// The same path with the Linux agent, for comparison with the figure above.
TEST_F(Wine, LinuxAgentOnTheSamePathForComparison) {
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  EchoServer target;
  Proc agent(TOLVANE_AGENT_BIN, {"run", "-pair", "-config", (dir / "agent").string(), "-target", target.address()},
             env(relay.url), true);
  std::smatch m;
  ASSERT_TRUE(agent.waitFor(
      [&] { return std::regex_search(agent.out(), m, uriRe) && agent.err().find("online as") != std::string::npos; }));
  LinuxClient client(dir, m[1], env(relay.url));
  const int mib = 64;
  double mbs = echoThrough(client.port, std::size_t(mib) << 20);
  std::printf("[ figures ] %d MiB each way through the Linux tolvane-agent: %.1f MB/s\n", mib, mbs);
  agent.interrupt();
  agent.wait();
}

std::string regQuery() {
  Proc q(TOLVANE_WINE, {"reg", "query", R"(HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server)", "/v",
                        "fDenyTSConnections"});
  q.wait(60s);
  return WineAgent::plainLines(q.out());
}

TEST_F(Wine, EnableRDPTurnsRemoteDesktopOn) {
  Proc set(TOLVANE_WINE, {"reg", "add", R"(HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server)", "/v",
                          "fDenyTSConnections", "/t", "REG_DWORD", "/d", "1", "/f"});
  ASSERT_EQ(set.wait(60s), 0) << set.err();
  EXPECT_NE(regQuery().find("0x1"), std::string::npos) << regQuery();

  // Wine's token counts as elevated, so the command runs in place without a prompt.
  WineAgent enable({"enable-rdp"}, env());
  EXPECT_EQ(enable.wait(120s), 0) << enable.err();
  EXPECT_NE(enable.out().find("Remote Desktop is on. It stays closed to the network"), std::string::npos)
      << enable.out() << enable.err();
  std::string after = regQuery();
  EXPECT_NE(after.find("0x0"), std::string::npos) << after;
}

// The report files that elevated runs were given and left behind in the prefix.
std::size_t reportFiles();

// Where asking for administrator rights gives none (a standard account with the approval
// prompt turned off; under Wine, runas from a program with a limited token starts the copy
// with that token again), the copy started for the rights fails once and its caller says
// why, with status 1 and no report file left behind. It used to start the next copy, and so
// on without end.
TEST_F(Wine, ElevationThatGetsNoRightsEndsAndSaysSo) {
  Proc set(TOLVANE_WINE, {"reg", "add", R"(HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server)", "/v",
                          "fDenyTSConnections", "/t", "REG_DWORD", "/d", "1", "/f"});
  ASSERT_EQ(set.wait(60s), 0) << set.err();
  std::size_t before = reportFiles();

  Proc run(TOLVANE_WINE, {TOLVANE_WINDOWS_BUILD "/limited.exe", winPath(wineExe), "enable-rdp"}, env());
  int code = run.wait(120s);
  if (code < 0) Proc("/usr/bin/wineserver", {"-k"}).wait(60s);  // the copies still starting copies
  EXPECT_EQ(code, 1) << run.out() << run.err();
  std::string out = WineAgent::plainLines(run.out());
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d could not get administrator rights\n)")))
      << out << run.err();
  EXPECT_EQ(reportFiles(), before);
  EXPECT_NE(regQuery().find("0x1"), std::string::npos) << "changed without the rights: " << regQuery();
}

// ---- The agent as a Windows service ----

// The Linux path of a folder of the Wine prefix's C: drive.
fs::path driveC(const std::string& sub) {
  std::string prefix;
  if (const char* p = std::getenv("WINEPREFIX"); p != nullptr && *p != '\0') {
    prefix = p;
  } else {
    prefix = std::string(std::getenv("HOME")) + "/.wine";
  }
  return fs::path(prefix) / "drive_c" / sub;
}

std::size_t reportFiles() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(driveC("users"), fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("tolvane-agent-") && name.ends_with(".txt")) ++n;
  }
  return n;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service's configuration and status as the service control manager gives them.
std::string queryService() {
  Proc q(TOLVANE_WINE, {TOLVANE_WINDOWS_BUILD "/svcquery.exe", "TolvaneAgent"});
  q.wait(60s);
  return WineAgent::plainLines(q.out());
}

// Waits until the service log holds a match of re after offset; gives the first group.
std::string waitInLog(const fs::path& log, const std::regex& re, std::size_t offset = 0,
                      std::chrono::seconds limit = 120s) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::smatch m;
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    text = readText(log);
    std::string rest = text.size() > offset ? text.substr(offset) : "";
    if (std::regex_search(rest, m, re)) return m.size() > 1 ? std::string(m[1]) : std::string(m[0]);
    std::this_thread::sleep_for(500ms);
  }
  ADD_FAILURE() << "not found in the service log: " << text;
  return "";
}

// The service uses the computer's one control pipe and service folder, so nothing else here
// may install it at the same time.
TEST_F(Wine, InstalledServiceServesAndComesBackWithItsKey) {
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  const fs::path state = driveC("ProgramData/Tolvane");
  const fs::path log = state / "agent.log";
  {
    WineAgent leftover({"uninstall"}, {});  // from an earlier run in this prefix
    leftover.wait(120s);
  }
  std::error_code ec;
  fs::remove_all(state, ec);

  // From a console the service entry refuses and touches nothing.
  {
    WineAgent console({"service", "-name", "X"}, {});
    EXPECT_EQ(console.wait(120s), 1);
    EXPECT_NE(console.err().find("the service is started by Windows; use install to set it up, or run to try the "
                                 "agent in this console"),
              std::string::npos)
        << console.err();
    EXPECT_FALSE(fs::exists(state));
  }

  // Wine's token counts as elevated, so install runs in place and prints directly.
  {
    auto install = std::make_unique<WineAgent>(std::vector<std::string>{"install", "-relay", relay.url, "-name", "Front Desk"},
                                               std::vector<std::string>{});
    if (install->wait(180s) == 1 && install->err().find("installed, but it did not start: ") != std::string::npos) {
      // Wine's service manager sometimes fails the first start of a session (a request time-out
      // or an internal error; seen on a loaded machine and in a just-booted prefix). The failed
      // start left the service installed, as it should: in a new Wine session, remove it and
      // install once more.
      std::printf("[ wine ] first start failed, installing again: %s", install->err().c_str());
      Proc("/usr/bin/wineserver", {"-k"}).wait(60s);
      WineAgent again({"uninstall"}, {});
      EXPECT_EQ(again.wait(120s), 0) << again.err();
      install = std::make_unique<WineAgent>(std::vector<std::string>{"install", "-relay", relay.url, "-name", "Front Desk"},
                                            std::vector<std::string>{});
      install->wait(180s);
    }
    WineAgent& done = *install;
    ASSERT_EQ(done.wait(180s), 0) << done.out() << done.err();
    // No warnings: the failure actions were set, also for the service's own failures where the
    // service manager knows that setting (Wine 8 does not: ERROR_INVALID_LEVEL, and install
    // says so; the winservice tests check that install asks for it).
    if (queryService().find("failure-flag-error: 124\n") == std::string::npos) {
      EXPECT_EQ(done.err(), "");
      EXPECT_NE(queryService().find("failure-actions-on-non-crash-failures: 1\n"), std::string::npos) << queryService();
    } else {
      EXPECT_TRUE(std::regex_match(done.err(), std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d could not set "
                                                          "restart-on-failure: setting the failure actions for the "
                                                          "service's own failures: .+\n")))
          << done.err();
    }
    EXPECT_EQ(done.out(),
              "Installed and started \"Tolvane Agent\" as \"Front Desk\", forwarding to Remote Desktop, or a VNC "
              "server on port 5900, whichever answers.\n"
              "Its key, paired phones and log are in C:\\ProgramData\\Tolvane.\n"
              "Pair a phone with: tolvane-agent pair\n");
  }
  std::string config = queryService();
  for (const std::string& line : std::vector<std::string>{
           "type: 16\n",           // its own process
           "start: 2\n",           // automatic
           "error-control: 0\n",   // ignore
           "command-line: \"C:\\Program Files\\Tolvane\\tolvane-agent.exe\" service -relay " + relay.url +
               " -name \"Front Desk\"\n",
           "group: \n", "dependencies: \n",
           "account: NT AUTHORITY\\LocalService\n",
           "display-name: Tolvane Agent\n",
           "description: Lets phones paired with this computer reach its Remote Desktop (or VNC) server through "
           "Tolvane's relay, with no ports opened.\n",
       }) {
    EXPECT_NE(config.find(line), std::string::npos) << "missing " << line << "in\n" << config;
  }
  // Wine 8 takes the failure actions (install said nothing about them) but cannot give them
  // back (ERROR_INVALID_LEVEL); where they can be read, they are three restarts after 10 s.
  if (config.find("failure-error: 124\n") == std::string::npos) {
    for (std::string line : {"failure-reset: 86400\n", "failure-reboot-message: \n", "failure-command: \n",
                             "failure-actions: 1/10000 1/10000 1/10000\n"}) {
      EXPECT_NE(config.find(line), std::string::npos) << "missing " << line << "in\n" << config;
    }
  }
  EXPECT_TRUE(fs::exists(driveC("Program Files/Tolvane/tolvane-agent.exe")));
  // The tray beside the agent is installed with it.
  EXPECT_TRUE(fs::exists(driveC("Program Files/Tolvane/tolvane-tray.exe")));

  // The service's agent comes online at the relay, and logs in the service log's line form.
  const std::regex online(R"(\n?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d online as ([a-z2-7]{26}) \("Front Desk"\))");
  std::string id = waitInLog(log, online);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(readText(log).find(" service started (tolvane-agent "), std::string::npos) << readText(log);
  std::string status = queryService();
  EXPECT_NE(status.find("state: 4\naccepted: 5\n"), std::string::npos) << status;  // running; stop and shutdown

  {
    WineAgent again({"install", "-relay", relay.url}, {});
    EXPECT_EQ(again.wait(120s), 1);
    EXPECT_NE(again.err().find("the service is already installed (uninstall first)"), std::string::npos)
        << again.err();
  }

  // pair reaches the service through the pipe, and a Linux client pairs with it.
  std::string uri;
  {
    WineAgent pair({"pair"}, {});
    EXPECT_EQ(pair.wait(120s), 0) << pair.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pair.out(), m, uriRe)) << pair.out();
    uri = m[1];
  }
  std::string config2 = (dir / "client").string();
  {
    // From a file of its own this time.
    fs::path invite = dir / "invite.txt";
    std::ofstream(invite) << uri << "\n";
    Proc pair(TOLVANE_AGENT_BIN, {"client", "-config", config2, "-pair", "@" + invite.string()}, env(relay.url));
    EXPECT_EQ(pair.wait(120s), 0) << pair.err();
    EXPECT_NE(pair.out().find("Paired with Front Desk (" + id + ", "), std::string::npos) << pair.out();
  }

  // uninstall stops and deletes it, and keeps its key and paired phones.
  std::string key = readText(state / "identity.pem");
  {
    WineAgent uninstall({"uninstall"}, {});
    ASSERT_EQ(uninstall.wait(120s), 0) << uninstall.out() << uninstall.err();
    EXPECT_EQ(uninstall.out(),
              "Removed \"Tolvane Agent\". Its key and paired phones are still in C:\\ProgramData\\Tolvane.\n");
  }
  EXPECT_NE(readText(log).find(" service stopped\n"), std::string::npos) << readText(log);
  EXPECT_NE(queryService().find("open-error: 1060"), std::string::npos);  // ERROR_SERVICE_DOES_NOT_EXIST
  EXPECT_FALSE(fs::exists(driveC("Program Files/Tolvane/tolvane-agent.exe")));
  EXPECT_FALSE(fs::exists(driveC("Program Files/Tolvane/tolvane-tray.exe")));
  EXPECT_EQ(readText(state / "identity.pem"), key);
  EXPECT_NE(readText(state / "devices.json").find("tolvane-agent client"), std::string::npos);
  {
    WineAgent gone({"uninstall"}, {});
    EXPECT_EQ(gone.wait(120s), 1);
    EXPECT_NE(gone.err().find("the service is not installed"), std::string::npos) << gone.err();
  }

  // Installed again, now forwarding to a given target: the same agent, and the phone paired
  // before still gets through.
  EchoServer target;
  std::size_t before = readText(log).size();
  {
    WineAgent install({"install", "-relay", relay.url, "-name", "Front Desk", "-target", target.address()}, {});
    ASSERT_EQ(install.wait(180s), 0) << install.out() << install.err();
    EXPECT_NE(install.out().find(", forwarding to " + target.address() + ".\n"), std::string::npos) << install.out();
  }
  EXPECT_NE(queryService().find(" -name \"Front Desk\" -target " + target.address() + "\n"), std::string::npos);
  EXPECT_EQ(waitInLog(log, online, before), id);
  {
    std::string listen = "127.0.0.1:" + std::to_string(freePort());
    Proc serve(TOLVANE_AGENT_BIN, {"client", "-config", config2, "-listen", listen}, env(relay.url));
    ASSERT_TRUE(serve.waitFor([&] { return serve.err().find("point an RDP client at") != std::string::npos; }))
        << serve.err();
    echoThrough(static_cast<unsigned short>(std::stoi(listen.substr(listen.find(':') + 1))), 1 << 20);
    serve.interrupt();
    serve.wait();
  }

  WineAgent uninstall({"uninstall"}, {});
  EXPECT_EQ(uninstall.wait(120s), 0) << uninstall.err();
}

// ---- tolvane-tray.exe on a virtual screen ----

const std::string trayExe = TOLVANE_WINDOWS_BUILD "/tolvane-tray.exe";

// An X server of its own (Xvfb) for the windows of one test.
struct VirtualScreen {
  VirtualScreen() {
    xvfb = std::make_unique<Proc>("/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                                             "1280x1024x24", "-nolisten", "tcp"});
    EXPECT_TRUE(xvfb->waitFor([&] { return xvfb->out().find('\n') != std::string::npos; }, 60s)) << xvfb->err();
    std::string n = xvfb->out().substr(0, xvfb->out().find('\n'));
    if (!n.empty()) display = ":" + n;
  }
  ~VirtualScreen() { xvfb->interrupt(); }

  // What a screenshot of the whole screen shows as a QR code: the text, or empty when no code
  // can be read.
  std::string qrText(const fs::path& png) const {
    Proc shot("/usr/bin/import", {"-display", display, "-window", "root", png.string()});
    if (shot.wait(60s) != 0) return "";
    Proc zbar("/usr/bin/zbarimg", {"--raw", "-q", png.string()});
    if (zbar.wait(60s) != 0) return "";
    std::string text = zbar.out();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::unique_ptr<Proc> xvfb;
  std::string display;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tray with the agent online: a second tray says it is running already; the pairing window
// shows the code as a QR code that a screenshot reads back; a Linux client paired with it closes
// the window and the tray says so. The tray's test aids click "Pair a phone…" once and write its
// message boxes to a file instead of showing them. Wine draws a prefix's windows with the display
// its desktop started on, so this test has a prefix of its own, started on its virtual screen.
TEST_F(Wine, TrayShowsAPairingCodeThatPairsAPhone) {
  VirtualScreen screen;
  ASSERT_FALSE(screen.display.empty());
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  EchoServer target;
  auto trayEnv = env(relay.url);
  trayEnv.push_back("DISPLAY=" + screen.display);
  trayEnv.push_back("WINEPREFIX=" + (dir / "prefix").string());
  struct StopPrefix {
    std::vector<std::string> env;
    ~StopPrefix() { Proc("/usr/bin/wineserver", {"-k"}, env).wait(60s); }
  } stopPrefix{trayEnv};
  {
    Proc boot(TOLVANE_WINE, {"wineboot", "-i"}, trayEnv);
    ASSERT_EQ(boot.wait(300s), 0) << boot.err();
  }
  const std::string name = "Tray Test";
  WineAgent agent({"run", "-config", winPath(dir / "agent"), "-target", target.address(), "-name", name}, trayEnv, true);
  ASSERT_TRUE(agent.waitFor([&] { return agent.err().find("online as") != std::string::npos; }, 120s))
      << agent.out() << agent.err();

  const fs::path boxes = dir / "boxes.txt", secondBoxes = dir / "second-boxes.txt";
  Proc tray(TOLVANE_WINE, {trayExe, "-test-pair", "-test-boxes", winPath(boxes)}, trayEnv);

  // The pairing window comes up with the invite as a QR code.
  const std::regex inviteRe("tolvane-pair:1\\?[^\\s]+");
  std::string uri;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    uri = screen.qrText(dir / "screen.png");
    if (!uri.empty()) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(std::regex_match(uri, inviteRe)) << "QR code: " << uri << "\nboxes: " << readFile(boxes);

  // A second tray in the same session only says that one is running.
  {
    Proc second(TOLVANE_WINE, {trayExe, "-test-boxes", winPath(secondBoxes)}, trayEnv);
    EXPECT_EQ(second.wait(120s), 0) << second.err();
    EXPECT_EQ(readFile(secondBoxes),
              "information: Tolvane is already running. Its icon is in the notification area, next to the clock "
              "(click ^ if you don't see it).\n");
  }

  // The code read from the screen is the one the agent issued: a client pairs with it.
  LinuxClient client(dir, uri, env(relay.url));
  EXPECT_NE(client.paired.find("Paired with " + name + " ("), std::string::npos) << client.paired;
  const std::regex pairedRe("information: .+ is paired\\. It can now connect to Tray Test from anywhere\\.\n");
  std::string said;
  deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !std::regex_match(said = readFile(boxes), pairedRe)) {
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(std::regex_match(said, pairedRe)) << said;
  // The window has closed: no code on the screen any more.
  std::string left = uri;
  deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && !(left = screen.qrText(dir / "after.png")).empty()) {
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(left, "");

  agent.interrupt();
  EXPECT_EQ(agent.wait(60s), 0) << agent.err();
}


// ---- The installer ----

// One Wine prefix of its own, made fresh for the test and stopped at its end.
struct FreshPrefix {
  explicit FreshPrefix(const fs::path& root) : path(root / "prefix") {
    env = {"WINEPREFIX=" + path.string(), "WINEDEBUG=-all"};
    Proc boot(TOLVANE_WINE, {"wineboot", "-i"}, env);
    booted = boot.wait(300s) == 0;
    // Service starts time out in the session that made the prefix: a new one for the test.
    Proc("/usr/bin/wineserver", {"-k"}, env).wait(60s);
  }
  ~FreshPrefix() { Proc("/usr/bin/wineserver", {"-k"}, env).wait(60s); }
  fs::path driveC(const std::string& sub) const { return path / "drive_c" / sub; }
  // A program under Wine in this prefix; gives its exit status, and its output in out.
  int run(std::vector<std::string> args, std::string* out = nullptr, std::chrono::seconds limit = 300s) const {
    Proc p(TOLVANE_WINE, std::move(args), env);
    int status = p.wait(limit);
    if (out != nullptr) *out = WineAgent::plainLines(p.out() + p.err());
    return status;
  }
  fs::path path;
  std::vector<std::string> env;
  bool booted = false;
};

// The product entries of "Installed apps", as Wine's uninstaller lists them ("{code}|||name").
std::string installedApps(const FreshPrefix& prefix) {
  std::string out;
  prefix.run({"uninstaller", "--list"}, &out, 120s);
  return out;
}

// One value of a registry key, or empty.
std::string regValue(const FreshPrefix& prefix, const std::string& key, const std::string& name) {
  std::string out;
  if (prefix.run({"reg", "query", key, "/v", name}, &out, 120s) != 0) return "";
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\\n\\s+" + name + "\\s+REG_\\w+\\s+([^\\n]*)"))) return "";
  return m[1];
}

// The ProductVersion of an MSI.
std::string msiVersion(const fs::path& msi) {
  Proc q("/usr/bin/msiinfo", {"export", msi.string(), "Property"});
  q.wait(60s);
  std::smatch m;
  std::string props = q.out();
  if (!std::regex_search(props, m, std::regex("\\nProductVersion\\t([0-9.]+)"))) return "";
  return m[1];
}

// tolvane.msi installed silently into a fresh prefix with the relay, name and target on the
// command line: the service comes online at the Linux relay, a Linux client pairs through the
// installed agent's pair, and its sessions get through. A newer package over it keeps the
// agent's ID, the phone and the settings without being told them again; the older package over
// the newer is refused; removal takes the programs, the service and the "Installed apps" entry
// away and keeps the key and the phones.
TEST_F(Wine, InstallerInstallsSilentlyUpgradesInPlaceAndUninstalls) {
  const fs::path msi = TOLVANE_WINDOWS_BUILD "/tolvane.msi";
  ASSERT_TRUE(fs::exists(msi)) << "the Windows build makes " << msi;
  const std::string oldVersion = msiVersion(msi);
  std::smatch v;
  ASSERT_TRUE(std::regex_match(oldVersion, v, std::regex("(\\d+)\\.(\\d+)\\.(\\d+)"))) << oldVersion;
  // The same programs in a package of a newer version.
  const std::string newVersion = std::string(v[1]) + "." + std::to_string(std::stoi(v[2]) + 1) + ".0";
  const fs::path newer = dir / "tolvane-newer.msi";
  {
    Proc make("/bin/bash", {TOLVANE_SOURCE_DIR "/packaging/windows/make_msi.sh", newer.string(),
                            TOLVANE_WINDOWS_BUILD "/tolvane-agent.exe", TOLVANE_WINDOWS_BUILD "/tolvane-tray.exe",
                            TOLVANE_WINDOWS_BUILD "/generated/tray/online.ico", newVersion});
    ASSERT_EQ(make.wait(120s), 0) << make.err();
  }

  FreshPrefix prefix(dir);
  ASSERT_TRUE(prefix.booted);
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  EchoServer target;
  const fs::path program = prefix.driveC("Program Files/Tolvane"), state = prefix.driveC("ProgramData/Tolvane");
  const std::string uninstallKey = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall)";
  const std::string runKey = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Run)";
  const std::string installed = R"(C:\Program Files\Tolvane\tolvane-agent.exe)";

  // A value that would break out of its quotes on install's command line is refused, and
  // nothing is installed.
  std::string out;
  for (const char* name : {"Front \"Desk", "Desk\\", "#1"}) {
    EXPECT_NE(prefix.run({"msiexec", "/i", winPath(msi), "/qn", "RELAY=" + relay.url, std::string("NAME=") + name}, &out), 0)
        << name << ": " << out;
  }
  EXPECT_EQ(installedApps(prefix).find("|||Tolvane"), std::string::npos);
  EXPECT_FALSE(fs::exists(program / "tolvane-agent.exe"));

  // Silently, as an administrator deploys it.
  std::vector<std::string> install{"msiexec", "/i", winPath(msi), "/qn", "RELAY=" + relay.url, "NAME=Front Desk",
                                   "TARGET=" + target.address()};
  int status = prefix.run(install, &out);
  if (status != 0) {
    // Wine's service manager sometimes fails the first start of a session; the package then
    // rolls itself back. Once more in a new session.
    std::printf("[ wine ] the first installation failed (%d), once more: %s\n", status, out.c_str());
    Proc("/usr/bin/wineserver", {"-k"}, prefix.env).wait(60s);
    status = prefix.run(install, &out);
  }
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(fs::exists(program / "tolvane-agent.exe"));
  EXPECT_TRUE(fs::exists(program / "tolvane-tray.exe"));
  {
    std::string config;
    prefix.run({TOLVANE_WINDOWS_BUILD "/svcquery.exe", "TolvaneAgent"}, &config, 120s);
    EXPECT_NE(config.find("command-line: \"" + installed + "\" service -relay " + relay.url +
                          " -name \"Front Desk\" -target " + target.address() + "\n"),
              std::string::npos)
        << config;
    EXPECT_NE(config.find("account: NT AUTHORITY\\LocalService\n"), std::string::npos) << config;
  }
  EXPECT_EQ(regValue(prefix, runKey, "Tolvane"), "\"C:\\Program Files\\Tolvane\\tolvane-tray.exe\"");

  // One entry in "Installed apps", with publisher, version and icon.
  std::smatch app;
  std::string apps = installedApps(prefix);
  ASSERT_TRUE(std::regex_search(apps, app, std::regex("(\\{[0-9A-F-]+\\})\\|\\|\\|Tolvane\\n"))) << apps;
  const std::string oldCode = app[1];
  const std::string entry = uninstallKey + "\\" + oldCode;
  EXPECT_EQ(regValue(prefix, entry, "DisplayName"), "Tolvane");
  EXPECT_EQ(regValue(prefix, entry, "Publisher"), "Tolvane");
  EXPECT_EQ(regValue(prefix, entry, "DisplayVersion"), oldVersion);
  EXPECT_EQ(regValue(prefix, entry, "DisplayIcon"), installed + ",0");
  EXPECT_NE(regValue(prefix, entry, "UninstallString").find("MsiExec.exe /X" + oldCode), std::string::npos);

  // The service comes online at the relay, and a Linux client pairs through the installed pair.
  const std::regex online(R"(\n?\d{4}/\d\d/\d\d \d\d:\d\d:\d\d online as ([a-z2-7]{26}) \("Front Desk"\))");
  const std::string id = waitInLog(state / "agent.log", online);
  ASSERT_FALSE(id.empty());
  std::string uri;
  {
    ASSERT_EQ(prefix.run({installed, "pair"}, &out, 120s), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, uriRe)) << out;
    uri = m[1];
  }
  const std::string clientConfig = (dir / "client").string();
  {
    Proc pair(TOLVANE_AGENT_BIN, {"client", "-config", clientConfig, "-pair", uri}, env(relay.url));
    ASSERT_EQ(pair.wait(120s), 0) << pair.err();
    EXPECT_NE(pair.out().find("Paired with Front Desk (" + id + ", "), std::string::npos) << pair.out();
  }
  auto sessionGetsThrough = [&] {
    std::string listen = "127.0.0.1:" + std::to_string(freePort());
    Proc serve(TOLVANE_AGENT_BIN, {"client", "-config", clientConfig, "-listen", listen}, env(relay.url));
    ASSERT_TRUE(serve.waitFor([&] { return serve.err().find("point an RDP client at") != std::string::npos; }))
        << serve.err();
    echoThrough(static_cast<unsigned short>(std::stoi(listen.substr(listen.find(':') + 1))), 1 << 20);
    serve.interrupt();
    serve.wait();
  };
  sessionGetsThrough();
  const std::string key = readText(state / "identity.pem");
  ASSERT_FALSE(key.empty());

  // The newer package, with nothing on its command line: the same agent, phone and settings.
  std::size_t before = readText(state / "agent.log").size();
  ASSERT_EQ(prefix.run({"msiexec", "/i", winPath(newer), "/qn"}, &out), 0) << out;
  apps = installedApps(prefix);
  ASSERT_TRUE(std::regex_search(apps, app, std::regex("(\\{[0-9A-F-]+\\})\\|\\|\\|Tolvane\\n"))) << apps;
  const std::string newCode = app[1];
  EXPECT_NE(newCode, oldCode);
  EXPECT_EQ(apps.find(oldCode), std::string::npos) << "the older product is gone: " << apps;
  EXPECT_EQ(regValue(prefix, uninstallKey + "\\" + newCode, "DisplayVersion"), newVersion);
  EXPECT_EQ(waitInLog(state / "agent.log", online, before), id);
  {
    std::string config;
    prefix.run({TOLVANE_WINDOWS_BUILD "/svcquery.exe", "TolvaneAgent"}, &config, 120s);
    EXPECT_NE(config.find(" service -relay " + relay.url + " -name \"Front Desk\" -target " + target.address() + "\n"),
              std::string::npos)
        << config;
  }
  EXPECT_EQ(readText(state / "identity.pem"), key);
  {
    ASSERT_EQ(prefix.run({installed, "devices"}, &out, 120s), 0) << out;
    EXPECT_NE(out.find("(tolvane-agent client)"), std::string::npos) << out;
  }
  sessionGetsThrough();

  // The older package over the newer is refused, and leaves it as it is.
  EXPECT_NE(prefix.run({"msiexec", "/i", winPath(msi), "/qn"}, &out), 0) << out;
  apps = installedApps(prefix);
  EXPECT_NE(apps.find(newCode + "|||Tolvane"), std::string::npos) << apps;
  EXPECT_EQ(apps.find(oldCode), std::string::npos) << apps;
  {
    std::string config;
    prefix.run({TOLVANE_WINDOWS_BUILD "/svcquery.exe", "TolvaneAgent"}, &config, 120s);
    EXPECT_NE(config.find("state: 4\n"), std::string::npos) << "still running: " << config;
  }

  // Removal: programs, service, sign-in entry and "Installed apps" entry go; key and phones stay.
  ASSERT_EQ(prefix.run({"msiexec", "/x", winPath(newer), "/qn"}, &out), 0) << out;
  {
    std::string config;
    prefix.run({TOLVANE_WINDOWS_BUILD "/svcquery.exe", "TolvaneAgent"}, &config, 120s);
    EXPECT_NE(config.find("open-error: 1060"), std::string::npos) << config;  // ERROR_SERVICE_DOES_NOT_EXIST
  }
  EXPECT_FALSE(fs::exists(program / "tolvane-agent.exe"));
  EXPECT_FALSE(fs::exists(program / "tolvane-tray.exe"));
  EXPECT_EQ(installedApps(prefix).find("|||Tolvane"), std::string::npos) << installedApps(prefix);
  EXPECT_EQ(regValue(prefix, runKey, "Tolvane"), "");
  EXPECT_EQ(readText(state / "identity.pem"), key);
  EXPECT_NE(readText(state / "devices.json").find("tolvane-agent client"), std::string::npos);
}


// A reinstall while the installed tray runs: Windows will not replace the running program's
// file, so the tray keeps its old version until it restarts, and install says so in the system's
// words; the sign-in entry that uninstall took away is written again all the same. The tray
// needs a screen, so this test has a prefix of its own started on a virtual one.
TEST_F(Wine, ReinstallWhileTheTrayRunsKeepsItStartingAtSignIn) {
  VirtualScreen screen;
  ASSERT_FALSE(screen.display.empty());
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  std::vector<std::string> wineEnv{"DISPLAY=" + screen.display, "WINEPREFIX=" + (dir / "prefix").string(),
                                   "WINEDEBUG=-all"};
  struct StopPrefix {
    std::vector<std::string> env;
    ~StopPrefix() { Proc("/usr/bin/wineserver", {"-k"}, env).wait(60s); }
  } stopPrefix{wineEnv};
  {
    Proc boot(TOLVANE_WINE, {"wineboot", "-i"}, wineEnv);
    ASSERT_EQ(boot.wait(300s), 0) << boot.err();
    Proc("/usr/bin/wineserver", {"-k"}, wineEnv).wait(60s);  // service starts need a new session
  }
  auto run = [&](std::vector<std::string> args, std::string* out) {
    Proc p(TOLVANE_WINE, std::move(args), wineEnv);
    int status = p.wait(180s);
    *out = WineAgent::plainLines(p.out()) + "\n--- stderr:\n" + WineAgent::plainLines(p.err());
    return status;
  };
  auto runEntry = [&] {
    Proc q(TOLVANE_WINE, {"reg", "query", R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Run)", "/v", "Tolvane"},
           wineEnv);
    q.wait(60s);
    return WineAgent::plainLines(q.out());
  };
  const std::string trayEntry = "\"C:\\Program Files\\Tolvane\\tolvane-tray.exe\"";
  std::string out;
  int status = run({wineExe, "install", "-relay", relay.url, "-name", "Front Desk"}, &out);
  if (status != 0 && out.find("installed, but it did not start: ") != std::string::npos) {
    // Wine's service manager sometimes fails the first start of a session (see above).
    Proc("/usr/bin/wineserver", {"-k"}, wineEnv).wait(60s);
    run({wineExe, "uninstall"}, &out);
    status = run({wineExe, "install", "-relay", relay.url, "-name", "Front Desk"}, &out);
  }
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(runEntry().find(trayEntry), std::string::npos) << runEntry();

  // The installed tray runs; uninstall cannot remove its file, and takes the entry away.
  const fs::path boxes = dir / "boxes.txt";
  Proc tray(TOLVANE_WINE, {R"(C:\Program Files\Tolvane\tolvane-tray.exe)", "-test-boxes", winPath(boxes)}, wineEnv);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(run({wineExe, "uninstall"}, &out), 0) << out;
  EXPECT_EQ(runEntry().find(trayEntry), std::string::npos) << runEntry();
  ASSERT_TRUE(fs::exists(dir / "prefix/drive_c/Program Files/Tolvane/tolvane-tray.exe"))
      << "the running tray's file was removed, so this test cannot show the reinstall";

  // Installed again: the tray's copy fails, and the entry is back for the tray that is there.
  ASSERT_EQ(run({wineExe, "install", "-relay", relay.url, "-name", "Front Desk"}, &out), 0) << out;
  EXPECT_NE(runEntry().find(trayEntry), std::string::npos) << runEntry();
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(the tray app was not updated \(is it running\?\): copying )"
                                                   R"(tolvane-tray\.exe to C:\\Program Files\\Tolvane: ([^\n]+); )"
                                                   R"(the running tray keeps the old version until it restarts\n)")))
      << out;
  if (m.size() > 1) std::printf("[ wine ] the tray's copy failed: %s\n", std::string(m[1]).c_str());
  // The cause in the system's words, not the C library's "Permission denied".
  EXPECT_EQ(out.find("Permission denied"), std::string::npos) << out;

  tray.interrupt();
  run({wineExe, "uninstall"}, &out);
}


// A user who opens the MSI (its full interface, not silent) gets the tray at once, as after
// install from a console. The tray's one instance per session shows that it runs: a second one
// only says so.
TEST_F(Wine, InstallerOpenedByAUserStartsTheTray) {
  VirtualScreen screen;
  ASSERT_FALSE(screen.display.empty());
  Relay relay(dir);
  ASSERT_FALSE(relay.url.empty());
  std::vector<std::string> wineEnv{"DISPLAY=" + screen.display, "WINEPREFIX=" + (dir / "prefix").string(),
                                   "WINEDEBUG=-all"};
  struct StopPrefix {
    std::vector<std::string> env;
    ~StopPrefix() { Proc("/usr/bin/wineserver", {"-k"}, env).wait(60s); }
  } stopPrefix{wineEnv};
  {
    Proc boot(TOLVANE_WINE, {"wineboot", "-i"}, wineEnv);
    ASSERT_EQ(boot.wait(300s), 0) << boot.err();
    Proc("/usr/bin/wineserver", {"-k"}, wineEnv).wait(60s);  // service starts need a new session
  }
  const std::string msi = winPath(TOLVANE_WINDOWS_BUILD "/tolvane.msi");
  {
    Proc install(TOLVANE_WINE, {"msiexec", "/i", msi, "RELAY=" + relay.url}, wineEnv);
    int status = install.wait(300s);
    if (status != 0) {
      // Wine's service manager sometimes fails the first start of a session (see above).
      Proc("/usr/bin/wineserver", {"-k"}, wineEnv).wait(60s);
      Proc again(TOLVANE_WINE, {"msiexec", "/i", msi, "RELAY=" + relay.url}, wineEnv);
      status = again.wait(300s);
    }
    ASSERT_EQ(status, 0) << install.out() << install.err();
  }
  const fs::path boxes = dir / "second.txt";
  const std::string running =
      "information: Tolvane is already running. Its icon is in the notification area, next to the clock (click ^ if "
      "you don't see it).\n";
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    fs::remove(boxes);
    Proc second(TOLVANE_WINE, {trayExe, "-test-boxes", winPath(boxes)}, wineEnv);
    second.wait(120s);
    if (readFile(boxes) == running) break;
    second.interrupt();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(readFile(boxes), running);

  Proc remove(TOLVANE_WINE, {"msiexec", "/x", msi, "/qn"}, wineEnv);
  EXPECT_EQ(remove.wait(300s), 0) << remove.err();
}

}  // namespace
