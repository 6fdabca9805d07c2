// The relay serving wss with a certificate and key from PEM files.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "relay_harness.h"
#include "tls_memory.h"
#include "tunnel/websocket.h"

using namespace tolvane;
using namespace relaytest;
using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;

namespace {

using TLSWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A temporary folder with a self-signed certificate and its key, and a second key that
// belongs to no certificate.
struct CertFiles {
  fs::path dir;
  std::string cert, key, otherKey;

  CertFiles() {
    char tmpl[] = "/tmp/relay-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    otherKey = (dir / "other.pem").string();
    EVP_PKEY* k = EVP_EC_gen("P-256");
    EVP_PKEY* other = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, k);
    X509_sign(x, k, EVP_sha256());
    write(cert, [&](FILE* f) { PEM_write_X509(f, x); });
    write(key, [&](FILE* f) { PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr); });
    write(otherKey, [&](FILE* f) { PEM_write_PrivateKey(f, other, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(k);
    EVP_PKEY_free(other);
  }
  ~CertFiles() { fs::remove_all(dir); }

  template <class F>
  static void write(const std::string& path, F f) {
    FILE* file = std::fopen(path.c_str(), "w");
    f(file);
    std::fclose(file);
  }
};

asio::awaitable<std::unique_ptr<TLSWS>> dialTLS(ssl::context& tls, std::uint16_t port, std::string target,
                                               std::string authorization) {
  auto ws = std::make_unique<TLSWS>(co_await asio::this_coro::executor, tls);
  co_await beast::get_lowest_layer(*ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
  auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, use);
  if (hec) throw std::runtime_error("tls: " + hec.message());
  ws->set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& req) { req.set(http::field::authorization, authorization); }));
  auto [ec] = co_await ws->async_handshake("localhost", target, use);
  if (ec) throw std::runtime_error("websocket: " + ec.message());
  co_return ws;
}

// A relay serving wss with the certificate and key of files.
class RelayTLSTest : public RelayTest {
 protected:
  CertFiles files;

  void startTLS(relay::Config cfg) {
    auto tls = relay::loadTLS(files.cert, files.key);
    ASSERT_TRUE(tls) << tls.error().text();
    cfg.TLS = *tls;
    start(cfg);
  }
};

TEST_F(RelayTLSTest, ServesWSSWithCertificateFiles) {
  startTLS(config());
  EXPECT_TRUE(server().URL().starts_with("wss://127.0.0.1:"));
  run([&]() -> asio::awaitable<void> {
    ssl::context client(ssl::context::tls_client);
    client.set_verify_mode(ssl::verify_none);
    Key a = Key::generate();
    auto control = co_await dialTLS(client, port(), a.controlPath(), a.auth(a.controlPath(), now()));
    auto c = co_await dialTLS(client, port(), "/v1/connect/" + a.id, "Bearer " + kToken);
    beast::flat_buffer b;
    co_await control->async_read(b, use);
    auto sid = std::string(boost::json::parse(beast::buffers_to_string(b.data())).at("session").as_string());
    auto agent = co_await dialTLS(client, port(), a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
    b.clear();
    co_await c->async_read(b, use);
    EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"type":"ready"})");
    c->binary(true);
    co_await c->async_write(asio::buffer(std::string_view("over tls")), use);
    b.clear();
    co_await agent->async_read(b, use);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "over tls");
    // A message of several TLS records arrives whole and unchanged. The client asks for new
    // keys with it: the relay's answer must precede its next records to the client.
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 11));
    EXPECT_EQ(SSL_key_update(c->next_layer().native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    co_await c->async_write(asio::buffer(big), use);
    b.clear();
    co_await agent->async_read(b, use);
    EXPECT_TRUE(beast::buffers_to_string(b.data()) == big);
    agent->binary(true);
    co_await agent->async_write(asio::buffer(big), use);
    b.clear();
    auto [bec, bn] = co_await c->async_read(b, use);
    EXPECT_FALSE(bec) << bec.message();
    EXPECT_TRUE(beast::buffers_to_string(b.data()) == big);
    co_await c->async_close(websocket::close_code::normal, use);
    b.clear();
    auto [ec, n] = co_await agent->async_read(b, use);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(agent->reason().code, websocket::close_code::normal);
  });
}

TEST_F(RelayTLSTest, OneTimeLimitForTLSHandshakeAndUpgrade) {
  // A client may not spend the handshake limit once on TLS and then once more on its request.
  auto cfg = config();
  cfg.HandshakeLimit = 2s;
  startTLS(cfg);
  run([&]() -> asio::awaitable<void> {
    ssl::context client(ssl::context::tls_client);
    client.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(co_await asio::this_coro::executor, client);
    auto started = std::chrono::steady_clock::now();
    co_await beast::get_lowest_layer(s).async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()),
                                                     use);
    co_await sleepFor(1500ms);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, use);
    EXPECT_FALSE(hec) << hec.message();
    std::string partial = "GET / HTTP/1.1\r\nHost: relay\r\n";  // never finished
    co_await asio::async_write(s, asio::buffer(partial), use);
    std::array<char, 64> buf;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use);
    EXPECT_TRUE(ec);
    // Closed at the limit (2 s after connecting), not the limit after the TLS handshake (3.5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  });
  EXPECT_TRUE(logged("no request within 2s"));
}

// Plain HTTP over TLS: each answer arrives whole, and the relay ends the connection with a
// closing alert (a client reading on sees the end of the stream, not a truncation).
TEST_F(RelayTLSTest, AnswersHTTPOverTLSAndEndsWithAnAlert) {
  startTLS(config());
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {http::verb::get, "/", 200, "tolvane relay\n"},
      {http::verb::get, "/healthz", 200, ""},
      {http::verb::head, "/", 200, ""},
      {http::verb::get, "/v1/agent/x", 426, "websocket upgrade required"},
      {http::verb::post, "/", 405, "method not allowed"},
      {http::verb::get, "/elsewhere", 404, "not found"},
  };
  run([&]() -> asio::awaitable<void> {
    ssl::context client(ssl::context::tls_client);
    client.set_verify_mode(ssl::verify_none);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      beast::ssl_stream<beast::tcp_stream> s(co_await asio::this_coro::executor, client);
      co_await beast::get_lowest_layer(s).async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), use);
      auto [hec] = co_await s.async_handshake(ssl::stream_base::client, use);
      EXPECT_FALSE(hec) << hec.message();
      http::request<http::empty_body> req{c.method, c.target, 11};
      req.set(http::field::host, "localhost");
      co_await http::async_write(s, req, use);
      beast::flat_buffer b;
      http::response_parser<http::string_body> res;
      if (c.method == http::verb::head) res.skip(true);
      auto [ec, n] = co_await http::async_read(s, b, res, use);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.get().result_int(), c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(res.get().body(), c.body);
      }
      std::array<char, 16> more;
      auto [rec, rn] = co_await s.async_read_some(asio::buffer(more), use);
      EXPECT_EQ(rec, asio::error::eof) << rec.message();
    }
  });
}

// The relay's listener agrees on X25519 with our relay link (P-256 with a client that has
// only that), whatever this machine's OpenSSL configuration prefers, and sends no session
// tickets: no client resumes a relay connection.
TEST(LoadTLSTest, PinnedKeyExchangeAndNoTickets) {
  CertFiles files;
  auto tls = relay::loadTLS(files.cert, files.key);
  ASSERT_TRUE(tls) << tls.error().text();
  const std::vector<int> pinned = {NID_X25519, NID_X9_62_prime256v1};
  struct Case {
    const char* groups;  // the client's own list; null: our relay link's
    bool ok;
    int group;
  } cases[] = {
      {nullptr, true, NID_X25519},
      {"P-384:X25519:P-256", true, NID_X25519},
      {"P-256", true, NID_X9_62_prime256v1},
      {"P-384", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups != nullptr ? c.groups : "our relay link");
    auto r = testtls::handshakeInMemory(tunnel::systemTLS()->native_handle(), (*tls)->native_handle(), [&](SSL* ssl) {
      if (c.groups != nullptr) SSL_set1_groups_list(ssl, c.groups);
    });
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.group, c.group);
    EXPECT_EQ(r.tickets, 0);
    if (c.groups == nullptr) EXPECT_EQ(r.offered, pinned);
  }
}

TEST(LoadTLSTest, Errors) {
  CertFiles files;
  auto missing = relay::loadTLS(files.cert + ".missing", files.key);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("cert.pem.missing"), std::string::npos) << missing.error().text();
  auto mismatch = relay::loadTLS(files.cert, files.otherKey);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().text().find("mismatch"), std::string::npos) << mismatch.error().text();
  auto swapped = relay::loadTLS(files.key, files.cert);
  EXPECT_FALSE(swapped);
}

}  // namespace
