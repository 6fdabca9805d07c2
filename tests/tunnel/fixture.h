// Test helpers for the relay transport: a WebSocket server on loopback, a CONNECT proxy,
// throwaway certificates, and a runner for coroutines with a time limit.
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/wake_event.h"
#include "ws_accept.h"
#include "tunnel/websocket.h"

// Fatal assertions inside the coroutines of these tests end the coroutine (co_return) instead
// of returning; they are therefore only for coroutines returning asio::awaitable<void>.
#undef GTEST_FATAL_FAILURE_
#define GTEST_FATAL_FAILURE_(message) co_return GTEST_MESSAGE_(message, ::testing::TestPartResult::kFatalFailure)

namespace tolvane::tunnel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// kTuple: the tunnel's own (tunnel/websocket_conn.h, through ws_accept.h).

inline std::span<const std::uint8_t> bytesOf(const std::string& s) { return base::asBytes(s); }

// Runs body on io until it finishes; a body that takes longer than limit fails the test.
inline void runAsync(asio::io_context& io, asio::awaitable<void> body, std::chrono::seconds limit = 30s) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  io.run_for(limit);
  io.restart();
  if (failure) std::rethrow_exception(failure);
  if (!done) ADD_FAILURE() << "test body did not finish within " << limit.count() << " s";
}

// Waits until f() holds, polling every few milliseconds (for observing other tasks).
inline asio::awaitable<void> waitUntil(std::function<bool()> f) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!f()) {
    t.expires_after(2ms);
    co_await t.async_wait(kTuple);
  }
}

// A self-signed P-256 certificate with DNS names, made for one test run.
struct TestCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

inline TestCert makeCert(const std::vector<std::string>& dnsNames) {
  TestCert c;
  c.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  c.cert.reset(X509_new(), X509_free);
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tolvane test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (!dnsNames.empty()) {
    std::string san;
    for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, c.key.get(), EVP_sha256());
  return c;
}

inline std::shared_ptr<ssl::context> serverTLS(const TestCert& c) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_use_certificate(ctx->native_handle(), c.cert.get());
  SSL_CTX_use_PrivateKey(ctx->native_handle(), c.key.get());
  return ctx;
}

// A client context that trusts exactly c.
inline std::shared_ptr<ssl::context> clientTLS(const TestCert& c) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), c.cert.get());
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// A WebSocket server on 127.0.0.1. Every upgrade request is recorded; refuse may answer it
// with raw HTTP bytes instead of accepting it; accepted connections queue up for sessions().
class TestServer {
 public:
  using Refuse = std::function<std::optional<std::string>(const Request&)>;

  explicit TestServer(asio::io_context& io) : st_(std::make_shared<State>(io)) {
    st_->acceptor.open(tcp::v4());
    st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    st_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    st_->acceptor.listen();
    asio::co_spawn(io, acceptLoop(st_), asio::detached);
  }
  ~TestServer() {
    boost::system::error_code ec;
    st_->acceptor.close(ec);
  }

  unsigned short port() const { return st_->acceptor.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  void refuseWith(Refuse r) { st_->refuse = std::move(r); }
  // Accept TCP connections but never answer them.
  void silent() { st_->silent = true; }
  const std::vector<Request>& requests() const { return st_->requests; }

  // The server end of the next accepted WebSocket.
  asio::awaitable<WebSocketPtr> nextSession() {
    while (st_->sessions.empty()) {
      st_->wake.reset();
      co_await st_->wake.wait();
    }
    WebSocketPtr ws = st_->sessions.front();
    st_->sessions.pop_front();
    co_return ws;
  }

 private:
  struct State {
    explicit State(asio::io_context& io) : acceptor(io), wake(io.get_executor()) {}
    tcp::acceptor acceptor;
    base::WakeEvent wake;
    Refuse refuse;
    bool silent = false;
    std::vector<Request> requests;
    std::deque<WebSocketPtr> sessions;
    std::vector<std::shared_ptr<tcp::socket>> held;  // silent connections
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
    if (st->silent) {
      st->held.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      co_return;
    }
    beast::flat_buffer buf;
    Request req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, kTuple);
    if (ec) co_return;
    st->requests.push_back(req);
    if (st->refuse) {
      if (auto raw = st->refuse(req)) {
        co_await asio::async_write(sock, asio::buffer(*raw), kTuple);
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        // Wait for the client to hang up, so the response is not cut short by a reset.
        std::array<char, 64> drain;
        for (;;) {
          auto [rec, rn] = co_await sock.async_read_some(asio::buffer(drain), kTuple);
          if (rec) break;
        }
        co_return;
      }
    }
    auto ws = co_await acceptWebSocket(std::move(sock), req);
    if (!ws) co_return;
    st->sessions.push_back(*ws);
    st->wake.notify();
  }

  std::shared_ptr<State> st_;
};

// A dialled client end and the server's end of the same WebSocket.
inline asio::awaitable<std::pair<WebSocketPtr, WebSocketPtr>> connectPair(const base::Context& ctx, TestServer& server) {
  auto c = co_await dialWebSocket(ctx, server.url() + "/", "Bearer t");
  if (!c) throw std::runtime_error("dial failed: " + c.error().text());
  auto s = co_await server.nextSession();
  co_return std::make_pair(*c, s);
}

// Two ends of one TCP connection on loopback.
inline asio::awaitable<std::pair<tcp::socket, tcp::socket>> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ex);
  auto accepted = acceptor.async_accept(asio::use_awaitable);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await std::move(accepted);
  co_return std::make_pair(std::move(a), std::move(b));
}

// An HTTP CONNECT proxy on 127.0.0.1 that sends every tunnel to 127.0.0.1 whatever host was
// asked for, so tests can use names that do not resolve. Records the CONNECT requests.
class TestProxy {
 public:
  explicit TestProxy(asio::io_context& io) : st_(std::make_shared<State>(io)) {
    st_->acceptor.open(tcp::v4());
    st_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    st_->acceptor.listen();
    asio::co_spawn(io, acceptLoop(st_), asio::detached);
  }
  ~TestProxy() {
    boost::system::error_code ec;
    st_->acceptor.close(ec);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(st_->acceptor.local_endpoint().port()); }
  void refuseWith(std::string raw) { st_->refusal = std::move(raw); }
  const std::vector<http::request<http::empty_body>>& requests() const { return st_->requests; }

 private:
  struct State {
    explicit State(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    std::string refusal;
    std::vector<http::request<http::empty_body>> requests;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (wec) break;
      }
      if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(sock, buf, parser, kTuple);
    if (ec) co_return;
    auto req = parser.release();
    st->requests.push_back(req);
    if (!st->refusal.empty() || req.method() != http::verb::connect) {
      std::string raw = st->refusal.empty() ? "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n" : st->refusal;
      co_await asio::async_write(sock, asio::buffer(raw), kTuple);
      co_return;
    }
    std::string target(req.target());
    auto port = static_cast<unsigned short>(std::stoi(target.substr(target.rfind(':') + 1)));
    tcp::socket up(sock.get_executor());
    auto [cec] = co_await up.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    if (cec) co_return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(ok), kTuple);
    co_await (copy(sock, up) && copy(up, sock));
  }

  std::shared_ptr<State> st_;
};

// What differs per system (system_posix.cpp, system_win.cpp): this process's environment,
// whether its names ignore case (Windows: HTTPS_PROXY and https_proxy are one variable), and
// whether the tests run under Wine.
void setEnv(const char* name, const char* value);
void unsetEnv(const char* name);
bool caseBlindEnvironment();
bool underWine();

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetEnv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) {
        setEnv(n.c_str(), v->c_str());
      } else {
        unsetEnv(n.c_str());
      }
    }
  }
  void set(const char* name, const std::string& value) { setEnv(name, value.c_str()); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tolvane::tunnel::testing
