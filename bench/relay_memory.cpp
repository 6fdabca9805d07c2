// Memory the relay needs per idle control connection, per joined session, and while large
// messages cross every session at once (-messages in a row of -message bytes each, up to the
// relay's 1 MiB limit) towards agents that do not read yet: what the relay holds per session
// should not grow with the size. Loopback sockets take in several MiB before a sender has to
// wait, so the line also says on how many sessions the client was still held back when the
// peak was taken: those are sessions on which the relay's forwarding was waiting too.
//
// The relay runs in this process; the agents and clients run in a forked child process, so
// the figures are the relay's alone. Heap is glibc's count of bytes in use (mallinfo2, all
// arenas); RSS is the resident set from /proc/self/statm. Kernel socket buffers are not part
// of either.
//
//   bench_relay_memory [-agents 1000] [-sessions 500] [-message 1048576] [-messages 1] [-tls]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "measure.h"
#include "base/encoding.h"
#include "base/flags.h"
#include "identity/identity.h"
#include "relay/auth.h"
#include "relay/relay.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using namespace tolvane;
using bench::get;
using bench::put;
using bench::Sample;

namespace {

// Failures come back in the returned tuple instead of being thrown by the await, so each caller
// has to check the error code itself, as dial, read and send do before they throw with their own
// wording.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
const std::string kToken = "bench-relay-token";

// ---- keys and certificates ----

struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  base::Bytes spki;
  std::string id;
};

// Makes a P-256 key pair and derives the id from the DER form of the public key. The id names the
// agent in its URL paths, while spki goes into the authorization header.
Key newKey() {
  Key k;
  k.pkey.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_PUBKEY allocates the buffer itself, which is why it is copied
  // and then released with OPENSSL_free.
  int n = i2d_PUBKEY(k.pkey.get(), &der);
  k.spki.assign(der, der + n);
  OPENSSL_free(der);
  k.id = identity::IDOf(k.spki);
  return k;
}

// Builds the authorization header for one dial. The signature covers the path and the current time
// in milliseconds, so a header made for the control path does not fit a session path; run
// therefore builds a new one right before each agent dial.
std::string agentAuth(const Key& k, const std::string& path) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string stamp = std::to_string(millis);
  std::string msg = "tolvane-agent-auth-v1\n" + path + "\n" + stamp;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A DER encoded P-256 signature takes at most 72 bytes, so 128 leaves room. len goes in as the
  // capacity and comes out as the actual size.
  unsigned char der[128];
  std::size_t len = sizeof der;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k.pkey.get());
  EVP_DigestSign(md, der, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(md);
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
  // The header carries r and s as two fixed 32-byte big-endian halves, not as DER. BN_bn2binpad
  // pads on the left, so an r of only 31 bytes still fills its half and s always starts at offset
  // 32.
  base::Bytes rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return "TolvaneAgent " + base::base64URL(k.spki) + "." + stamp + "." + base::base64URL(rs);
}

// Builds a throwaway server certificate in memory, valid from one hour before to one hour after
// the start. The context takes its own references to certificate and key, so both local ones are
// freed before returning.
std::shared_ptr<ssl::context> selfSignedServerContext() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, which makes it self-signed; the
  // clients turn verification off to accept it.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_use_certificate(ctx->native_handle(), x);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), k);
  X509_free(x);
  EVP_PKEY_free(k);
  return ctx;
}

// ---- agents and clients (child process) ----

template <bool TLS>
struct Clients {
  using Next = std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using WS = websocket::stream<Next>;

  Clients(asio::io_context& io, std::uint16_t port) : io(io), port(port) {}

  asio::io_context& io;
  ssl::context tls{ssl::context::tls_client};
  std::uint16_t port;

  // Connects to the relay on loopback, adds the TLS handshake when TLS is set, then upgrades to a
  // WebSocket on target. The stream is returned by unique_ptr so it can be kept in vectors. Any
  // failing stage throws, which ends run and is reported by child.
  asio::awaitable<std::unique_ptr<WS>> dial(std::string target, std::string authorization) {
    std::unique_ptr<WS> ws;
    if constexpr (TLS) {
      ws = std::make_unique<WS>(io, tls);
    } else {
      ws = std::make_unique<WS>(io);
    }
    auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
    if (cec) throw std::runtime_error("connect: " + cec.message());
    if constexpr (TLS) {
      auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, use);
      if (hec) throw std::runtime_error("tls: " + hec.message());
    }
    // The decorator edits the upgrade request, so it has to be set before async_handshake. It
    // captures the header by value because the stream keeps the function.
    ws->set_option(websocket::stream_base::decorator(
        [authorization](websocket::request_type& req) { req.set(beast::http::field::authorization, authorization); }));
    auto [ec] = co_await ws->async_handshake("127.0.0.1", target, use);
    if (ec) throw std::runtime_error("handshake " + target + ": " + ec.message());
    co_return ws;
  }

  // Returns one complete message, however many frames it came in.
  static asio::awaitable<std::string> read(WS& ws) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, use);
    if (ec) throw std::runtime_error("read: " + ec.message());
    co_return beast::buffers_to_string(b.data());
  }

  // data is only viewed, so its bytes must stay alive until the write completes.
  static asio::awaitable<void> send(WS& ws, std::string_view data) {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), use);
    if (ec) throw std::runtime_error("write: " + ec.message());
  }

  // Each write is awaited before the next starts, since a WebSocket stream allows only one
  // outstanding write at a time.
  static asio::awaitable<void> sendMany(WS& ws, std::string_view data, int count) {
    for (int i = 0; i < count; ++i) co_await send(ws, data);
  }

  // Plays all agents and clients in lockstep with the parent: it waits for a go byte, does one
  // phase, then reports a letter (A, S, B, D). get blocks the only thread of this process, so no
  // connection here makes progress while the parent samples.
  asio::awaitable<void> run(int in, int out, int agents, int sessions, std::size_t message, int messages) {
    tls.set_verify_mode(ssl::verify_none);
    std::vector<Key> keys;
    for (int i = 0; i < agents; ++i) keys.push_back(newKey());
    get(in);
    std::vector<std::unique_ptr<WS>> controls;
    for (auto& k : keys) {
      std::string path = "/v1/agent/" + k.id;
      controls.push_back(co_await dial(path, agentAuth(k, path)));
    }
    put(out, 'A');
    get(in);

    std::vector<std::unique_ptr<WS>> clientSide, agentSide;
    for (int i = 0; i < sessions; ++i) {
      // Sessions go round the agents in turn: with 2 agents and 5 sessions, agent 0 gets sessions
      // 0, 2 and 4 and agent 1 gets 1 and 3.
      auto& k = keys[i % agents];
      clientSide.push_back(co_await dial("/v1/connect/" + k.id, "Bearer " + kToken));
      // The relay announces the client on the agent's control connection, and the session id in
      // that message forms the path the agent dials. Sessions are opened strictly one after
      // another, so the message read here belongs to the client just connected.
      auto open = boost::json::parse(co_await read(*controls[i % agents]));
      std::string path = "/v1/agent/" + k.id + "/session/" + std::string(open.at("session").as_string());
      agentSide.push_back(co_await dial(path, agentAuth(k, path)));
      co_await read(*clientSide.back());  // ready
      // One small message each way shows that the session forwards in both directions before S is
      // reported.
      co_await send(*clientSide.back(), "hello agent");
      co_await read(*agentSide.back());
      co_await send(*agentSide.back(), "hello client");
      co_await read(*clientSide.back());
    }
    put(out, 'S');
    get(in);

    // Large messages on every session while the agents do not read yet.
    std::string big(message, 'm');
    auto ex = co_await asio::this_coro::executor;
    // Counts sessions whose messages have all been written. The senders refer to this counter, to
    // big and to the streams, all of which live in this coroutine's frame.
    std::atomic<int> sent = 0;
    for (auto& ws : clientSide) {
      asio::co_spawn(ex, sendMany(*ws, big, messages), [&](std::exception_ptr e) {
        if (e) std::_Exit(4);
        ++sent;
      });
    }
    // Gives the senders time to fill whatever buffers will take their data. A sender not finished
    // by then is counted as held back.
    asio::steady_timer t(ex, std::chrono::milliseconds(300));
    co_await t.async_wait(use);
    put(out, 'B');
    // With 500 sessions and 120 finished senders, held is 380. It follows the B as a raw int, and
    // the parent reads it in the same order.
    int held = sessions - sent;
    if (write(out, &held, sizeof held) != sizeof held) std::_Exit(3);
    get(in);  // blocks this process, so nothing is read meanwhile
    // Reading drains the sessions one by one, which lets the waiting senders continue.
    for (auto& ws : agentSide) {
      for (int i = 0; i < messages; ++i) {
        auto got = co_await read(*ws);
        if (got.size() != message) throw std::runtime_error("short message");
      }
    }
    // A message may have been read before its sender's completion has run, so wait for all of
    // them; leaving earlier would destroy data the senders still use.
    while (sent < sessions) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(use);
    }
    // The final get keeps every connection open until the parent has taken its last sample.
    put(out, 'D');
    get(in);
  }
};

template <bool TLS>
int child(int in, int out, int agents, int sessions, std::size_t message, int messages) {
  // The port arrives first on the pipe, ahead of any go byte, because the parent learns it only
  // after the relay listens.
  std::uint16_t port = 0;
  if (read(in, &port, sizeof port) != sizeof port) return 3;
  asio::io_context io;
  Clients<TLS> c(io, port);
  int status = 0;
  asio::co_spawn(io, c.run(in, out, agents, sessions, message, messages), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "clients: %s\n", x.what());
      }
      status = 1;
      // X matches no letter the parent waits for, so its step ends the benchmark instead of
      // waiting on for a phase that will not come.
      put(out, 'X');
    }
  });
  io.run();
  return status;
}

std::string kib(double bytes) { return fmt::format("{:.1f} KiB", bytes / 1024); }

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("bench_relay_memory");
  auto* agents = flags.Int("agents", 1000, "idle agent control connections");
  auto* sessions = flags.Int("sessions", 500, "joined sessions (spread over the agents)");
  auto* message = flags.IntChecked("message", 1 << 20, "bytes of the large message sent on every session",
                                   [](std::int64_t v) {
                                     return v < 1 || v > (1 << 20) ? std::string("must be 1 to 1048576") : std::string();
                                   });
  auto* messages = flags.IntChecked("messages", 1, "large messages sent in a row on every session", [](std::int64_t v) {
    return v < 1 || v > 1000 ? std::string("must be 1 to 1000") : std::string();
  });
  auto* useTLS = flags.Bool("tls", false, "serve wss");
  (void)flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  // The agent count is a divisor, both in run and in the report. Zero sessions is accepted; the
  // report then leaves out the per-session lines.
  if (*agents < 1 || *sessions < 0) {
    std::fprintf(stderr, "-agents must be at least 1\n");
    return 2;
  }

  // Each process needs a descriptor per connection end.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft limit to the hard one before the fork, so the child inherits it. The defaults
  // need 1000 + 2 * 500 + 64 = 2064 descriptors.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rlim_t(*agents + 2 * *sessions + 64)) {
    std::fprintf(stderr, "too few file descriptors (%llu) for that many connections\n",
                 static_cast<unsigned long long>(rl.rlim_cur));
    return 2;
  }

  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return 3;
  // The fork comes before the relay, its io_context and its thread exist, so the child starts
  // without copies of them.
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the pipe ends it does not use; otherwise a reader would hold its own write
    // end open and never see end of file when the other process dies.
    close(toChild[1]);
    close(toParent[0]);
    std::_Exit(*useTLS ? child<true>(toChild[0], toParent[1], int(*agents), int(*sessions), std::size_t(*message), int(*messages))
                       : child<false>(toChild[0], toParent[1], int(*agents), int(*sessions), std::size_t(*message), int(*messages)));
  }
  close(toChild[0]);
  close(toParent[1]);
  int in = toParent[0], out = toChild[1];

  asio::io_context io(1);
  relay::Config cfg;
  // Port 0 lets the kernel pick a free port, which is read back from Endpoint and sent to the
  // child.
  cfg.Listen = "127.0.0.1:0";
  cfg.Tokens = {kToken};
  // Every agent and client connects from 127.0.0.1.
  cfg.MaxConnections = std::size_t(*agents + 2 * *sessions + 64);
  cfg.MaxAgentsPerSource = cfg.MaxConnections;
  cfg.MaxClientsPerSource = cfg.MaxSessionsPerSource = cfg.MaxRecentAuthsPerSource = cfg.MaxConnections;
  cfg.ReservePercent = 0;
  if (*useTLS) cfg.TLS = selfSignedServerContext();
  auto server = relay::Server::Listen(io.get_executor(), cfg);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  auto ctx = base::Context::background(io.get_executor()).withCancel();
  asio::co_spawn(io, (*server)->Run(ctx), asio::detached);
  std::thread loop([&] { io.run(); });
  // Runs counts() on the relay's own thread and blocks for the result. Capturing the promise by
  // reference works because this frame waits until the value is set.
  auto counts = [&] {
    std::promise<relay::Server::Counts> p;
    asio::post(io, [&] { p.set_value((*server)->counts()); });
    return p.get_future().get();
  };
  // Polls up to 2000 times with 5 ms pauses, so at least 10 seconds. The child's letter says only
  // that its side is done; the relay's own counts decide when a sample is taken.
  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred(counts())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto c = counts();
    std::fprintf(stderr, "relay did not reach the expected state: %zu agents, %zu joined, %zu pending\n", c.agents,
                 c.joined, c.pending);
    std::_Exit(1);
  };
  auto step = [&](char want) {
    char c = get(in);
    if (c != want) {
      std::fprintf(stderr, "clients failed\n");
      std::_Exit(1);
    }
  };

  std::uint16_t port = (*server)->Endpoint().port();
  if (write(out, &port, sizeof port) != sizeof port) return 3;
  // Taken with the relay listening but before the first go byte, so fixed startup cost is not
  // charged to the connections.
  Sample base = bench::settled();

  put(out, 'g');
  step('A');
  waitFor([&](const relay::Server::Counts& c) { return c.agents == std::size_t(*agents); });
  Sample withAgents = bench::settled();

  put(out, 'g');
  step('S');
  waitFor([&](const relay::Server::Counts& c) { return c.joined == std::size_t(*sessions); });
  Sample withSessions = bench::settled();

  put(out, 'g');
  step('B');
  int held = 0;
  if (read(in, &held, sizeof held) != sizeof held) return 3;
  // The relay now has the large messages in flight on every session; watch the heap peak.
  Sample peak = bench::sample();
  // Samples for at least 300 ms while the child is blocked in get. Heap and RSS peaks are tracked
  // separately and may come from different moments.
  for (int i = 0; i < 100; ++i) {
    Sample s = bench::sample();
    peak.heap = std::max(peak.heap, s.heap);
    peak.rss = std::max(peak.rss, s.rss);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  put(out, 'g');
  step('D');
  Sample after = bench::settled();
  // The last go byte lets the child leave run and close its connections; sending it before the
  // sample above would measure a relay already shedding sessions.
  put(out, 'g');

  ctx.cancel();
  // The join returns once io.run() has no work left, so it depends on the relay winding down after
  // the cancel.
  loop.join();
  int status = 0;
  waitpid(pid, &status, 0);

  double n = double(*agents), m = double(*sessions);
  std::printf("relay memory, %s, %lld idle agents, %lld joined sessions\n", *useTLS ? "wss" : "ws",
              static_cast<long long>(*agents), static_cast<long long>(*sessions));
  // Each figure is the growth between two phases divided by the connections added: 20480000 more
  // bytes for 1000 agents prints as 20.0 KiB.
  std::printf("  per idle control connection:   heap %s, RSS %s\n", kib((withAgents.heap - base.heap) / n).c_str(),
              kib((withAgents.rss - base.rss) / n).c_str());
  if (*sessions > 0) {
    std::printf("  per joined session (2 conns):  heap %s, RSS %s\n",
                kib((withSessions.heap - withAgents.heap) / m).c_str(), kib((withSessions.rss - withAgents.rss) / m).c_str());
    std::printf("  %lld x %s in flight on every session: heap peak %s per session above idle (RSS %s);\n"
                "    the client was still held back on %d of %lld sessions\n",
                static_cast<long long>(*messages), kib(double(*message)).c_str(),
                kib((peak.heap - withSessions.heap) / m).c_str(), kib((peak.rss - withSessions.rss) / m).c_str(), held,
                static_cast<long long>(*sessions));
    std::printf("  after the messages were read:  heap %s per session above idle\n",
                kib((after.heap - withSessions.heap) / m).c_str());
  }
  std::printf("  (heap: glibc bytes in use; kernel socket buffers not included; the forwarding buffer is %zu KiB per direction)\n",
              cfg.FrameBuffer / 1024);
  // Succeeds only if the child exited normally with status 0; death by a signal counts as failure
  // too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
