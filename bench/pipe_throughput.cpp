// Throughput of a piped session on loopback: local TCP -> Pipe -> TLS -> Stream -> WebSocket
// -> the device's Stream, and back. The two WebSockets either meet directly (one end accepts
// the other) or go through our relay server running in this process, reached the way the
// agent and a device reach it: the agent keeps a control connection, the device Connects with
// its token and waits for the go-ahead, the agent dials the signed session path it was told.
// TLS, when on, is the sessions' own (TLSConn) with the agent's and the client's settings (the
// device's key checked by the agent, the agent's key by the device). The Pipe side runs on one
// thread, the device and the local application on another and the relay on a third, as they
// would in three processes.
//
//   bench_pipe_throughput [-mb 256] [-via both|direct|relay] [-tls both|on|off]
//
// Prints MB/s (10^6 bytes per second) per direction: up is the local application to the
// device, down the device to the local application.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/flags.h"
#include "identity/identity.h"
#include "relay/relay.h"
#include "tunnel/agent.h"
#include "tunnel/client.h"
#include "tunnel/relay_dial.h"
#include "tunnel/stream.h"
#include "tunnel/tls_conn.h"
#include "tunnel/websocket.h"
#include "../tests/ws_accept.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace tolvane;
using namespace tolvane::tunnel;

namespace {

const std::string kToken = "bench-token";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

template <class T>
T value(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "bench: %s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The Stream itself as the far end, to see what TLS costs.
class PlainRemote final : public Remote {
 public:
  explicit PlainRemote(StreamPtr s) : s_(std::move(s)) {}
  void Abort() override { s_->Abort(); }
  asio::awaitable<Result<void>> Close() override { return s_->Close(); }
  asio::awaitable<Result<void>> CloseWrite() override { return s_->CloseWrite(); }
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> p) override { return s_->Read(p); }
  asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> p) override { return s_->Write(p); }

 private:
  StreamPtr s_;
};

// Everything that lives across runs: the threads, the two ends' identities and, in relay
// mode, the relay and the agent's control connection.
struct Bench {
  asio::io_context pipeIO, peerIO, relayIO;
  base::Context pipeCtx = base::Context::background(pipeIO.get_executor());
  base::Context peerCtx = base::Context::background(peerIO.get_executor());
  base::Context relayCtx = base::Context::background(relayIO.get_executor()).withCancel();
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();  // its dial and TLS settings; never Run
  Client device;
  std::shared_ptr<relay::Server> relay;
  WebSocketPtr control;
};

struct Session {
  RemotePtr agent;          // given to Pipe (pipe thread)
  RemotePtr device;         // the device's end (peer thread)
  StreamPtr deviceStream;
  tcp::socket local;        // given to Pipe (pipe thread)
  tcp::socket app;          // the local application (peer thread)
};

void startRelay(Bench& b) {
  relay::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Tokens = {kToken};
  b.relay = value(relay::Server::Listen(b.relayIO.get_executor(), cfg), "relay");
  asio::co_spawn(b.relayIO, b.relay->Run(b.relayCtx), asio::detached);
  b.agent->RelayURL = b.relay->URL();
  b.device.relay = Relay{b.relay->URL(), kToken};
  std::string controlPath = "/v1/agent/" + b.agent->Identity->ID();
  b.control = value(asio::co_spawn(b.pipeIO, b.agent->dial(b.pipeCtx, controlPath), asio::use_future).get(),
                    "control connection");
}

// The agent's and the device's WebSockets of one session, straight to each other.
std::pair<WebSocketPtr, WebSocketPtr> directPair(Bench& b) {
  tcp::acceptor relayish(b.peerIO, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(relayish.local_endpoint().port()) + "/bench";
  auto deviceSide = asio::co_spawn(
      b.peerIO,
      [&]() -> asio::awaitable<Result<WebSocketPtr>> {
        auto sock = co_await relayish.async_accept(asio::use_awaitable);
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        co_await http::async_read(sock, buf, req, asio::use_awaitable);
        co_return co_await acceptWebSocket(std::move(sock), req);
      },
      asio::use_future);
  auto agentSide = asio::co_spawn(b.pipeIO, dialWebSocket(b.pipeCtx, url, "Bearer bench"), asio::use_future);
  auto agentWS = value(agentSide.get(), "dial");
  return {agentWS, value(deviceSide.get(), "accept")};
}

// The same through the relay: the device asks for the agent, the relay announces the session
// on the control connection, the agent dials its session path, the relay says "ready".
std::pair<WebSocketPtr, WebSocketPtr> relayPair(Bench& b) {
  auto deviceSide = asio::co_spawn(b.peerIO, Connect(b.peerCtx, b.device.relay, "connect", b.agent->Identity->ID()),
                                   asio::use_future);
  auto agentSide = asio::co_spawn(
      b.pipeIO,
      [&]() -> asio::awaitable<Result<WebSocketPtr>> {
        for (;;) {
          auto msg = co_await readMessage(*b.control, 4096);
          if (!msg) co_return msg.error();
          if (msg->type != MessageType::Text) continue;
          auto m = decodeControl(msg->bytes);
          if (!m || m->Type != "open" || m->Session.empty()) continue;
          co_return co_await b.agent->dial(b.pipeCtx, b.agent->sessionPath(m->Session));
        }
      },
      asio::use_future);
  auto agentWS = value(agentSide.get(), "agent session connection");
  return {agentWS, value(deviceSide.get(), "Connect")};
}

asio::awaitable<Error> handshake(TLSConn& tc, TLSConfig cfg) {
  auto ec = co_await tc.handshake();
  co_return handshakeError(cfg, ec);
}

Session connect(Bench& b, bool viaRelay, bool withTLS) {
  auto [agentWS, deviceWS] = viaRelay ? relayPair(b) : directPair(b);

  Session s{nullptr, nullptr, nullptr, tcp::socket(b.pipeIO), tcp::socket(b.peerIO)};
  auto agentStream = NewStream(b.pipeCtx, agentWS);
  s.deviceStream = NewStream(b.peerCtx, deviceWS);
  if (withTLS) {
    base::Bytes deviceKey = b.device.Identity->PublicKey();
    auto agentTLS = value(b.agent->tlsConfig([deviceKey](std::span<const std::uint8_t> spki) {
      return std::equal(spki.begin(), spki.end(), deviceKey.begin(), deviceKey.end()) ? Error() : errNotPaired;
    }), "agent TLS settings");
    auto deviceTLS = value(b.device.tlsConfig(b.agent->Identity->PublicKey()), "device TLS settings");
    auto atc = std::make_unique<TLSConn>(agentTLS, agentStream, ssl::stream_base::server);
    auto dtc = std::make_unique<TLSConn>(deviceTLS, s.deviceStream, ssl::stream_base::client);
    auto a = asio::co_spawn(b.pipeIO, handshake(*atc, agentTLS), asio::use_future);
    auto d = asio::co_spawn(b.peerIO, handshake(*dtc, deviceTLS), asio::use_future);
    Error aerr = a.get(), derr = d.get();
    check(!aerr && !derr, "tls handshake");
    s.agent = tlsRemote(std::move(atc));
    s.device = tlsRemote(std::move(dtc));
  } else {
    s.agent = std::make_unique<PlainRemote>(agentStream);
    s.device = std::make_unique<PlainRemote>(s.deviceStream);
  }

  tcp::acceptor localServer(b.pipeIO, {asio::ip::make_address("127.0.0.1"), 0});
  s.app.connect(localServer.local_endpoint());
  s.local = localServer.accept();
  return s;
}

double mbps(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

struct Figures {
  double up = 0, down = 0;
  Stats stats;
};

Figures run(Bench& b, bool viaRelay, bool withTLS, std::uint64_t total) {
  Session s = connect(b, viaRelay, withTLS);
  auto piped = asio::co_spawn(b.pipeIO, Pipe(b.pipeCtx, std::move(s.local), std::move(s.agent)), asio::use_future);

  Figures f;
  auto peer = asio::co_spawn(
      b.peerIO,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> chunk(32 * 1024, 0xa5);
        std::vector<std::uint8_t> buf(32 * 1024);

        // Up: the application sends, the device receives.
        auto start = std::chrono::steady_clock::now();
        auto appSend = [&]() -> asio::awaitable<void> {
          for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
            co_await asio::async_write(s.app, asio::buffer(chunk), asio::use_awaitable);
          }
          s.app.shutdown(tcp::socket::shutdown_send);
        };
        std::uint64_t got = 0;
        auto deviceReceive = [&]() -> asio::awaitable<void> {
          for (;;) {
            auto n = co_await s.device->Read(buf);
            if (!n) break;
            got += *n;
          }
        };
        using namespace asio::experimental::awaitable_operators;
        co_await (appSend() && deviceReceive());
        f.up = mbps(got, std::chrono::steady_clock::now() - start);
        check(got >= total, "up transfer");

        // Down: the device sends, the application receives.
        start = std::chrono::steady_clock::now();
        auto deviceSend = [&]() -> asio::awaitable<void> {
          for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
            check(bool(co_await s.device->Write(chunk)), "device write");
          }
          check(bool(co_await s.device->CloseWrite()), "device marker");
        };
        got = 0;
        auto appReceive = [&]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, n] = co_await s.app.async_read_some(asio::buffer(buf), kTuple);
            got += n;
            if (ec) break;
          }
        };
        co_await (deviceSend() && appReceive());
        f.down = mbps(got, std::chrono::steady_clock::now() - start);
        check(got >= total, "down transfer");
        // Answer the session's close.
        std::array<std::uint8_t, 64> small;
        (void)co_await s.deviceStream->ws().readSome(small);
      },
      asio::use_future);
  peer.get();
  auto [stats, err] = piped.get();
  check(!err, "pipe");
  f.stats = stats;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("bench_pipe_throughput");
  auto* mib = flags.IntChecked("mb", 256, "MiB to transfer in each direction", [](std::int64_t v) {
    return v < 1 ? std::string("must be at least 1") : std::string();
  });
  auto* via = flags.String("via", "both", "direct (WebSocket to WebSocket), relay (through the relay), or both");
  auto* tls = flags.String("tls", "both", "on, off, or both");
  (void)flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  std::vector<bool> vias, tlss;
  if (*via == "direct" || *via == "both") vias.push_back(false);
  if (*via == "relay" || *via == "both") vias.push_back(true);
  if (*tls == "on" || *tls == "both") tlss.push_back(true);
  if (*tls == "off" || *tls == "both") tlss.push_back(false);
  if (vias.empty() || tlss.empty()) {
    std::fprintf(stderr, "-via is direct, relay or both; -tls is on, off or both\n");
    return 2;
  }
  const std::uint64_t total = std::uint64_t(*mib) << 20;

  Bench b;
  b.agent->Identity = value(identity::Generate(), "agent key");
  b.device.Identity = value(identity::Generate(), "device key");
  auto g1 = asio::make_work_guard(b.pipeIO);
  auto g2 = asio::make_work_guard(b.peerIO);
  auto g3 = asio::make_work_guard(b.relayIO);
  std::thread t1([&] { b.pipeIO.run(); });
  std::thread t2([&] { b.peerIO.run(); });
  std::thread t3([&] { b.relayIO.run(); });
  if (std::find(vias.begin(), vias.end(), true) != vias.end()) startRelay(b);

  std::printf("pipe throughput on loopback, %lld MiB per direction (MB = 10^6 bytes)\n", static_cast<long long>(*mib));
  for (bool viaRelay : vias) {
    for (bool withTLS : tlss) {
      Figures f = run(b, viaRelay, withTLS, total);
      std::printf("  %-6s %-6s  up %8.1f MB/s   down %8.1f MB/s   (%s)\n", viaRelay ? "relay" : "direct",
                  withTLS ? "tls" : "no tls", f.up, f.down, f.stats.String().c_str());
    }
  }

  if (b.control) asio::post(b.pipeIO, [ws = b.control] { ws->abort(); });
  b.relayCtx.cancel();
  g1.reset();
  g2.reset();
  g3.reset();
  b.pipeIO.stop();
  b.peerIO.stop();
  b.relayIO.stop();
  t1.join();
  t2.join();
  t3.join();
  return 0;
}
