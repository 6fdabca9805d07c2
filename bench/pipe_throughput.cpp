// Throughput of a piped session: local TCP -> Pipe -> TLS -> Stream -> WebSocket on loopback
// -> the device's end, and back. The Pipe side runs on one thread, the device and the local
// application on another, as they would in two processes.
//
//   bench_pipe_throughput [MiB per direction, default 256]
//
// Prints MB/s (10^6 bytes per second) per direction, with TLS as in a real session and, for
// comparison, without TLS (the Stream alone as the far end).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tunnel/stream.h"
#include "tunnel/websocket.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace tolvane;
using namespace tolvane::tunnel;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

std::shared_ptr<ssl::context> tlsContext(bool server) {
  auto ctx = std::make_shared<ssl::context>(server ? ssl::context::tls_server : ssl::context::tls_client);
  if (!server) return ctx;  // the bench does not check the peer
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  SSL_CTX_use_certificate(ctx->native_handle(), cert.get());
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key.get());
  return ctx;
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

template <class T>
T wait(std::future<T> f) {
  return f.get();
}

struct Session {
  RemotePtr agent;          // given to Pipe (pipe thread)
  RemotePtr device;         // the device's end (peer thread)
  StreamPtr deviceStream;
  tcp::socket local;        // given to Pipe (pipe thread)
  tcp::socket app;          // the local application (peer thread)
};

asio::awaitable<std::error_code> handshake(ssl::stream<Stream&>& tc, ssl::stream_base::handshake_type t) {
  auto [ec] = co_await tc.async_handshake(t, kTuple);
  co_return std::error_code(ec);
}

Session connect(asio::io_context& pipeIO, asio::io_context& peerIO, bool withTLS) {
  auto pipeCtx = base::Context::background(pipeIO.get_executor());
  auto peerCtx = base::Context::background(peerIO.get_executor());

  tcp::acceptor relayish(peerIO, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(relayish.local_endpoint().port()) + "/bench";
  auto serverSide = asio::co_spawn(
      peerIO,
      [&]() -> asio::awaitable<WebSocketPtr> {
        auto sock = co_await relayish.async_accept(asio::use_awaitable);
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        co_await http::async_read(sock, buf, req, asio::use_awaitable);
        auto ws = co_await acceptWebSocket(std::move(sock), req);
        co_return ws ? *ws : nullptr;
      },
      asio::use_future);
  auto clientSide = asio::co_spawn(
      pipeIO,
      [&]() -> asio::awaitable<WebSocketPtr> {
        auto ws = co_await dialWebSocket(pipeCtx, url, "Bearer bench");
        co_return ws ? *ws : nullptr;
      },
      asio::use_future);
  WebSocketPtr agentWS = wait(std::move(clientSide)), deviceWS = wait(std::move(serverSide));
  check(agentWS && deviceWS, "websocket");

  Session s{nullptr, nullptr, nullptr, tcp::socket(pipeIO), tcp::socket(peerIO)};
  auto agentStream = NewStream(pipeCtx, agentWS);
  s.deviceStream = NewStream(peerCtx, deviceWS);
  if (withTLS) {
    auto agentTLS = tlsContext(true), deviceTLS = tlsContext(false);
    auto atc = std::make_unique<ssl::stream<Stream&>>(*agentStream, *agentTLS);
    auto dtc = std::make_unique<ssl::stream<Stream&>>(*s.deviceStream, *deviceTLS);
    auto a = asio::co_spawn(pipeIO, handshake(*atc, ssl::stream_base::server), asio::use_future);
    auto d = asio::co_spawn(peerIO, handshake(*dtc, ssl::stream_base::client), asio::use_future);
    check(!wait(std::move(a)) && !wait(std::move(d)), "tls handshake");
    s.agent = tlsRemote(agentTLS, std::move(atc), agentStream);
    s.device = tlsRemote(deviceTLS, std::move(dtc), s.deviceStream);
  } else {
    s.agent = std::make_unique<PlainRemote>(agentStream);
    s.device = std::make_unique<PlainRemote>(s.deviceStream);
  }

  tcp::acceptor localServer(pipeIO, {asio::ip::make_address("127.0.0.1"), 0});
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

Figures run(asio::io_context& pipeIO, asio::io_context& peerIO, bool withTLS, std::uint64_t total) {
  Session s = connect(pipeIO, peerIO, withTLS);
  auto pipeCtx = base::Context::background(pipeIO.get_executor());
  auto piped = asio::co_spawn(pipeIO, Pipe(pipeCtx, std::move(s.local), std::move(s.agent)), asio::use_future);

  Figures f;
  auto peer = asio::co_spawn(
      peerIO,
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
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0) mib = 256;
  const std::uint64_t total = mib << 20;

  asio::io_context pipeIO, peerIO;
  auto g1 = asio::make_work_guard(pipeIO);
  auto g2 = asio::make_work_guard(peerIO);
  std::thread t1([&] { pipeIO.run(); });
  std::thread t2([&] { peerIO.run(); });

  std::printf("pipe throughput on loopback, %llu MiB per direction, no relay (MB = 10^6 bytes)\n",
              static_cast<unsigned long long>(mib));
  for (bool withTLS : {true, false}) {
    Figures f = run(pipeIO, peerIO, withTLS, total);
    std::printf("  %-9s up %8.1f MB/s   down %8.1f MB/s   (%s)\n", withTLS ? "tls" : "no tls", f.up, f.down,
                f.stats.String().c_str());
  }

  g1.reset();
  g2.reset();
  pipeIO.stop();
  peerIO.stop();
  t1.join();
  t2.join();
  return 0;
}
