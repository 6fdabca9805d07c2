// Costs of the agent engine seen from a device: how long a paired device waits for a session
// (Open of Client: the relay's go-ahead, the agent's signed session connection, TLS and the
// greeting), the throughput of one forwarded session in each direction, and the agent's
// memory online without sessions and with many sessions open.
//
// The agent (Agent::Run with a fresh identity and a device store in a temporary folder) runs
// alone in this process on one io thread, so the memory figures are its own. The relay, the
// local target (the relay bench's: echo, source and sink) and the device run in a forked child
// on one io thread of their own; the device pairs through the agent's invite as a phone would.
// Heap is glibc's count of bytes in use (mallinfo2, all arenas), RSS the resident set from
// /proc/self/statm, both taken after malloc_trim; kernel socket buffers are in neither.
//
//   bench_agent_sessions [-setups 50] [-mb 64] [-open 100] [-v]
//
// MB/s are 10^6 bytes per second; each transfer is timed on the device from its command to
// the last byte (download) or to the target's acknowledgement (upload).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench_cmd.h"
#include "measure.h"
#include "base/flags.h"
#include "identity/identity.h"
#include "pairing/store.h"
#include "pairing/window.h"
#include "relay/relay.h"
#include "tunnel/agent.h"
#include "tunnel/client.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace tolvane;
using bench::get;
using bench::put;
using bench::Sample;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-agent-token";
constexpr std::size_t kChunk = 32768;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::int64_t setups = 50;
  std::int64_t mb = 64;
  std::int64_t open = 100;
};

// What the child measured, sent to the agent's process at the end.
struct DeviceFigures {
  double pairMs = 0;
  double setupMin = 0, setupMedian = 0, setupMax = 0;
  double down = 0, up = 0;  // MB/s: agent to device, device to agent
};

void writeAll(int fd, const void* p, std::size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = write(fd, b, n);
    if (k <= 0) std::_Exit(3);
    b += k;
    n -= std::size_t(k);
  }
}
void readAll(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t k = read(fd, b, n);
    if (k <= 0) std::_Exit(3);
    b += k;
    n -= std::size_t(k);
  }
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mbps(std::int64_t bytes, Clock::duration d) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// ---- the device's side (child process) ----

struct Failed {
  std::string what;
};

template <class T>
T need(Result<T> r, const char* what) {
  if (!r) throw Failed{std::string(what) + ": " + r.error().text()};
  return std::move(*r);
}

class Device {
 public:
  Device(asio::io_context& io, int in, int out, Options o)
      : from_(io, in), out_(out), o_(o), ctx_(base::Context::background(io.get_executor())) {}

  asio::awaitable<void> run() {
    // The agent is online and has been measured idle; it sends its invite.
    std::uint32_t len = 0;
    co_await receive(&len, sizeof len);
    std::string uri(len, '\0');
    co_await receive(uri.data(), len);
    auto inv = need(pairing::ParseURI(uri), "invite");
    client_.relay = tunnel::Relay{inv.Relay, kToken};
    client_.Identity = need(identity::Generate(), "device key");
    key_ = inv.AgentKey;

    auto start = Clock::now();
    auto [resp, pairErr] = co_await client_.Pair(ctx_, inv, "bench device");
    if (pairErr) throw Failed{"pairing: " + pairErr.text()};
    f_.pairMs = millis(Clock::now() - start);

    std::vector<double> setups;
    for (std::int64_t i = 0; i < o_.setups; ++i) {
      start = Clock::now();
      auto s = need(co_await client_.Open(ctx_, key_), "Open");
      setups.push_back(millis(Clock::now() - start));
      co_await echo(*s);
      co_await s->Close();
    }
    if (!setups.empty()) {
      std::sort(setups.begin(), setups.end());
      f_.setupMin = setups.front();
      f_.setupMedian = setups[setups.size() / 2];
      f_.setupMax = setups.back();
    }

    std::int64_t n = o_.mb << 20;
    f_.down = co_await download(n);
    f_.up = co_await upload(n);

    // Many sessions at once, each shown to carry bytes; the agent is measured meanwhile.
    std::vector<tunnel::RemotePtr> open;
    for (std::int64_t i = 0; i < o_.open; ++i) {
      open.push_back(need(co_await client_.Open(ctx_, key_), "Open"));
      co_await echo(*open.back());
    }
    put(out_, 'S');
    co_await expect('g');
    for (auto& s : open) co_await s->Close();
    open.clear();
    put(out_, 'D');
    writeAll(out_, &f_, sizeof f_);
    co_await expect('q');
  }

 private:
  asio::awaitable<void> receive(void* p, std::size_t n) {
    auto [ec, k] = co_await asio::async_read(from_, asio::buffer(p, n), use);
    if (ec) throw Failed{"the agent's process went away"};
  }
  asio::awaitable<void> expect(char want) {
    char c = 0;
    co_await receive(&c, 1);
    if (c != want) throw Failed{"out of step with the agent's process"};
  }

  // An echo session: one byte there and back.
  asio::awaitable<void> echo(tunnel::Remote& s) {
    std::vector<std::uint8_t> cmd{'e', 0};  // echo, and one byte to echo
    need(co_await s.Write(cmd), "echo write");
    std::uint8_t b = 1;
    need(co_await s.Read(std::span<std::uint8_t>(&b, 1)), "echo read");
    if (b != 0) throw Failed{"echo: wrong byte"};
  }

  asio::awaitable<double> download(std::int64_t n) {
    auto s = need(co_await client_.Open(ctx_, key_), "Open");
    auto cmd = agentcmd::command('d', n);
    auto start = Clock::now();
    need(co_await s->Write(cmd), "download command");
    std::vector<std::uint8_t> buf(kChunk);
    std::int64_t got = 0;
    for (;;) {
      auto r = co_await s->Read(buf);
      if (!r) {
        if (!r.error().is(base::ErrEOF)) throw Failed{"download: " + r.error().text()};
        break;
      }
      got += std::int64_t(*r);
    }
    auto took = Clock::now() - start;
    co_await s->Close();
    if (got != n) throw Failed{"download: short"};
    co_return mbps(n, took);
  }

  asio::awaitable<double> upload(std::int64_t n) {
    auto s = need(co_await client_.Open(ctx_, key_), "Open");
    auto cmd = agentcmd::command('u', n);
    auto start = Clock::now();
    need(co_await s->Write(cmd), "upload command");
    std::vector<std::uint8_t> buf(kChunk, 0x5a);
    for (std::int64_t sent = 0; sent < n;) {
      std::size_t k = std::size_t(std::min<std::int64_t>(std::int64_t(kChunk), n - sent));
      need(co_await s->Write(std::span<const std::uint8_t>(buf.data(), k)), "upload");
      sent += std::int64_t(k);
    }
    std::uint8_t ack = 0;
    need(co_await s->Read(std::span<std::uint8_t>(&ack, 1)), "upload acknowledgement");
    auto took = Clock::now() - start;
    co_await s->Close();
    co_return mbps(n, took);
  }

  asio::posix::stream_descriptor from_;  // read without blocking the relay on this thread
  int out_;
  Options o_;
  base::Context ctx_;
  tunnel::Client client_;
  base::Bytes key_;
  DeviceFigures f_;
};

// The child: relay, target and device on one io thread.
int world(int in, int out, Options o) {
  std::uint16_t ports[2] = {0, 0};
  asio::io_context io(1);
  relay::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Tokens = {kToken};
  auto server = relay::Server::Listen(io.get_executor(), cfg);
  if (!server) {
    std::fprintf(stderr, "relay: %s\n", server.error().text().c_str());
    return 1;
  }
  auto relayCtx = base::Context::background(io.get_executor()).withCancel();
  asio::co_spawn(io, (*server)->Run(relayCtx), asio::detached);
  auto target = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, agentcmd::serveTarget(target), asio::detached);
  ports[0] = (*server)->Endpoint().port();
  ports[1] = target->local_endpoint().port();
  writeAll(out, ports, sizeof ports);

  Device device(io, in, out, o);
  int status = 0;
  asio::co_spawn(io, device.run(), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const Failed& f) {
        std::fprintf(stderr, "device: %s\n", f.what.c_str());
      } catch (const std::exception& x) {
        std::fprintf(stderr, "device: %s\n", x.what());
      }
      status = 1;
      put(out, 'X');
    }
    io.stop();
  });
  io.run();
  return status;
}

// ---- the agent's side (this process) ----

std::string mib(double bytes) { return fmt::format("{:.1f} MiB", bytes / (1 << 20)); }
std::string kib(double bytes) { return fmt::format("{:.1f} KiB", bytes / 1024); }

std::filesystem::path tempDir;  // the agent's device store; removed on every way out

void fail(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::error_code ec;
  if (!tempDir.empty()) std::filesystem::remove_all(tempDir, ec);
  std::_Exit(1);
}

// Waits (polling) until pred holds, at most limit.
template <class P>
void waitFor(P pred, const char* what, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) fail(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("bench_agent_sessions");
  auto atLeast = [](std::int64_t min) {
    return [min](std::int64_t v) { return v < min ? fmt::format("must be at least {}", min) : std::string(); };
  };
  auto* setups = flags.IntChecked("setups", 50, "sessions opened one after another to time their set-up", atLeast(1));
  auto* mb = flags.IntChecked("mb", 64, "MiB to transfer in each direction", atLeast(1));
  auto* open = flags.IntChecked("open", 100, "sessions held open at once for the memory figures", atLeast(1));
  auto* verbose = flags.Bool("v", false, "log the agent too");
  (void)flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  Options o{*setups, *mb, *open};

  // Descriptors: the child holds four per open session (relay both sides, target, device).
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rlim_t(4 * o.open + 64)) {
    std::fprintf(stderr, "too few file descriptors (%llu) for %lld open sessions\n",
                 static_cast<unsigned long long>(rl.rlim_cur), static_cast<long long>(o.open));
    return 2;
  }

  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return 3;
  pid_t pid = fork();
  if (pid < 0) return 3;
  if (pid == 0) {
    close(toChild[1]);
    close(toParent[0]);
    std::_Exit(world(toChild[0], toParent[1], o));
  }
  close(toChild[0]);
  close(toParent[1]);
  int in = toParent[0], out = toChild[1];
  auto step = [&](char want) {
    if (get(in) != want) fail("the device's process failed");
  };

  std::uint16_t ports[2];
  readAll(in, ports, sizeof ports);

  char templ[] = "/tmp/tolvane-bench-agent-XXXXXX";
  if (mkdtemp(templ) == nullptr) fail("mkdtemp");
  tempDir = templ;

  asio::io_context io(1);
  auto agentCtx = base::Context::background(io.get_executor()).withCancel();
  auto agent = std::make_shared<tunnel::Agent>();
  auto id = identity::Generate();
  if (!id) fail("agent key");
  agent->RelayURL = fmt::format("ws://127.0.0.1:{}", ports[0]);
  agent->Identity = *id;
  agent->Devices = std::make_shared<pairing::Store>((tempDir / "devices.json").string());
  agent->Target = fmt::format("127.0.0.1:{}", ports[1]);
  agent->Name = "bench";
  agent->Proto = "rdp";
  std::promise<void> online;
  std::once_flag onlineOnce;
  agent->OnOnline = [&] { std::call_once(onlineOnce, [&] { online.set_value(); }); };
  // Sessions the agent has connected and ended, from its log lines.
  std::atomic<int> connected{0}, ended{0};
  agent->Logf = [&, v = *verbose](std::string_view line) {
    if (line.starts_with("session ") && line.ends_with(" connected")) ++connected;
    if (line.starts_with("session ") && line.find(" ended after ") != std::string_view::npos) ++ended;
    if (v) std::fprintf(stderr, "[agent] %.*s\n", int(line.size()), line.data());
  };

  auto work = asio::make_work_guard(io);
  std::promise<void> stopped;
  std::thread loop([&] {
    io.run();
    stopped.set_value();
  });
  Sample started = bench::settled();
  asio::co_spawn(io, [agent, agentCtx]() -> asio::awaitable<void> { co_await agent->Run(agentCtx); }, asio::detached);
  if (online.get_future().wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    fail("the agent did not come online");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Sample idle = bench::settled();

  auto inv = agent->OpenPairing();
  if (!inv) fail("OpenPairing");
  std::string uri = inv->URI();
  std::uint32_t len = std::uint32_t(uri.size());
  writeAll(out, &len, sizeof len);
  writeAll(out, uri.data(), uri.size());

  step('S');
  waitFor([&] { return connected - ended == o.open; }, "the agent did not show every session open");
  Sample busy = bench::settled();
  int openSeen = connected - ended;
  put(out, 'g');

  step('D');
  DeviceFigures f;
  readAll(in, &f, sizeof f);
  waitFor([&] { return connected == ended; }, "the agent's sessions did not end");
  Sample after = bench::settled();

  agentCtx.cancel();
  put(out, 'q');
  work.reset();
  if (stopped.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) io.stop();
  loop.join();
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(tempDir, ec);

  std::printf("agent sessions on loopback; relay, target and device in a second process (MB = 10^6 bytes)\n");
  std::printf("  pairing:                %.1f ms\n", f.pairMs);
  std::printf("  session set-up (Open):  min %.1f ms, median %.1f ms, max %.1f ms (%lld sessions)\n", f.setupMin,
              f.setupMedian, f.setupMax, static_cast<long long>(o.setups));
  std::printf("  forwarded session, %lld MiB each way: agent -> device %.1f MB/s, device -> agent %.1f MB/s\n",
              static_cast<long long>(o.mb), f.down, f.up);
  std::printf("  agent process memory (heap in use, RSS):\n");
  auto line = [](const std::string& label, const Sample& x, const std::string& more = "") {
    std::printf("    %-27s heap %s, RSS %s%s\n", label.c_str(), mib(double(x.heap)).c_str(), mib(double(x.rss)).c_str(),
                more.c_str());
  };
  line("started, not yet online:", started);
  line("online, no sessions:", idle);
  line(fmt::format("{} open session{}:", openSeen, openSeen == 1 ? "" : "s"), busy,
       fmt::format("; per session heap {}, RSS {}", kib(double(busy.heap - idle.heap) / openSeen),
                   kib(double(busy.rss - idle.rss) / openSeen)));
  line("after they ended:", after);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
