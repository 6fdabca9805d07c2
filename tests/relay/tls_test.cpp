// The relay serving wss with a certificate and key from PEM files.
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "relay_harness.h"
#include "tls_memory.h"
#include "tunnel/tls.h"
#include "tunnel/websocket.h"
#include "wire/tls_engine.h"

using namespace tolvane;
using namespace relaytest;
using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;

namespace {

using TLSWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using tcp = asio::ip::tcp;

// A temporary folder with a self-signed certificate and its key, and a second key that
// belongs to no certificate.
struct CertFiles {
  // Holds all three files. The constructor creates it and the destructor removes it, so the paths
  // below are good only while this object lives.
  fs::path dir;
  // These are paths, not PEM text: loadTLS takes file names.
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
    // Our relay link checks the address it dials against the certificate.
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
      X509_add_ext(x, san, -1);
      X509_EXTENSION_free(san);
    }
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

  // Opens path for writing, hands the FILE* to f and closes it. The close flushes the text, so
  // loadTLS can read the whole file as soon as this returns.
  template <class F>
  static void write(const std::string& path, F f) {
    FILE* file = std::fopen(path.c_str(), "w");
    f(file);
    std::fclose(file);
  }
};

// Opens a websocket over TLS in three steps, each running on the layer made ready by the one
// before: TCP connect, TLS handshake, HTTP upgrade. A failed handshake throws with the prefix
// "tls: " or "websocket: ", which tells the two stages apart in a test's output.
asio::awaitable<std::unique_ptr<TLSWS>> dialTLS(ssl::context& tls, std::uint16_t port, std::string target,
                                               std::string authorization) {
  auto ws = std::make_unique<TLSWS>(co_await asio::this_coro::executor, tls);
  co_await beast::get_lowest_layer(*ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
  auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, use);
  if (hec) throw std::runtime_error("tls: " + hec.message());
  // The decorator runs while the upgrade request is being built, so it must be set before
  // async_handshake. It holds its own copy of the authorization text.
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
  std::shared_ptr<ssl::context> relayTLS;

  void startTLS(relay::Config cfg) {
    auto tls = relay::loadTLS(files.cert, files.key);
    ASSERT_TRUE(tls) << tls.error().text();
    cfg.TLS = *tls;
    relayTLS = *tls;
    start(cfg);
  }
};

TEST_F(RelayTLSTest, ServesWSSWithCertificateFiles) {
  startTLS(config());
  EXPECT_TRUE(server().URL().starts_with("wss://127.0.0.1:"));
  run([&]() -> asio::awaitable<void> {
    ssl::context client(ssl::context::tls_client);
    // The certificate is self-signed and no authority vouches for it, so a verifying client would
    // refuse the handshake.
    client.set_verify_mode(ssl::verify_none);
    Key a = Key::generate();
    // The agent's control connection comes first, because the relay announces the client's session
    // on it. The authorization is made for one path and the current time, so the session dial
    // below makes another.
    auto control = co_await dialTLS(client, port(), a.controlPath(), a.auth(a.controlPath(), now()));
    auto c = co_await dialTLS(client, port(), "/v1/connect/" + a.id, "Bearer " + kToken);
    beast::flat_buffer b;
    co_await control->async_read(b, use);
    // The announcement names the session; the agent answers by dialling that session's path, which
    // joins it to the waiting client.
    auto sid = std::string(boost::json::parse(beast::buffers_to_string(b.data())).at("session").as_string());
    auto agent = co_await dialTLS(client, port(), a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
    // async_read appends to the buffer, so without this the next comparison would see the earlier
    // message as well.
    b.clear();
    // The ready notice has to be read here, or it would come ahead of the agent's data in the
    // client's later read.
    co_await c->async_read(b, use);
    EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"type":"ready"})");
    // Stays set for the later writes too. The large message is not valid UTF-8, which a text
    // message must be.
    c->binary(true);
    co_await c->async_write(asio::buffer(std::string_view("over tls")), use);
    b.clear();
    co_await agent->async_read(b, use);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "over tls");
    // A message of several TLS records arrives whole and unchanged. The client asks for new
    // keys with it: the relay's answer must precede its next records to the client.
    std::string big(100000, '\0');
    // i * 7 alone repeats every 256 bytes; i >> 11 shifts the pattern by one every 2048, so a lost
    // or swapped block shows. Bytes 0 and 256 are both 0, but byte 2048 is 1. At 16384 bytes a
    // record at most, 100000 bytes need at least seven records.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + (i >> 11));
    // This only schedules the key update, which goes out with the next write. It returns 1 only on
    // a TLS 1.3 connection, so the check also shows which protocol was agreed.
    EXPECT_EQ(SSL_key_update(c->next_layer().native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    co_await c->async_write(asio::buffer(big), use);
    b.clear();
    co_await agent->async_read(b, use);
    // Compared inside EXPECT_TRUE so that a failure does not print 100000 bytes.
    EXPECT_TRUE(beast::buffers_to_string(b.data()) == big);
    agent->binary(true);
    co_await agent->async_write(asio::buffer(big), use);
    b.clear();
    // The client's first read of relay data since it asked for new keys; a wrong order of records
    // would appear here as a read error, hence the message.
    auto [bec, bn] = co_await c->async_read(b, use);
    EXPECT_FALSE(bec) << bec.message();
    EXPECT_TRUE(beast::buffers_to_string(b.data()) == big);
    co_await c->async_close(websocket::close_code::normal, use);
    b.clear();
    // The client's close must reach the agent as a proper websocket close with the same code, not
    // as a dropped connection.
    auto [ec, n] = co_await agent->async_read(b, use);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(agent->reason().code, websocket::close_code::normal);
  });
}

// Every wss handshake starts as one that may bring early data: a TLS 1.2 client (which has
// none) is served as before.
TEST_F(RelayTLSTest, ServesTLS12Clients) {
  startTLS(config());
  run([&]() -> asio::awaitable<void> {
    ssl::context client(ssl::context::tls_client);
    client.set_verify_mode(ssl::verify_none);
    SSL_CTX_set_max_proto_version(client.native_handle(), TLS1_2_VERSION);
    Key a = Key::generate();
    auto control = co_await dialTLS(client, port(), a.controlPath(), a.auth(a.controlPath(), now()));
    EXPECT_EQ(SSL_version(control->next_layer().native_handle()), TLS1_2_VERSION);
    auto c = co_await dialTLS(client, port(), "/v1/connect/" + a.id, "Bearer " + kToken);
    beast::flat_buffer b;
    co_await control->async_read(b, use);
    EXPECT_NE(beast::buffers_to_string(b.data()).find("\"open\""), std::string::npos);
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
    // Spends 1.5 s of the 2 s between connecting and the TLS handshake. The handshake must still
    // succeed, with about 0.5 s left for the request.
    co_await sleepFor(1500ms);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, use);
    EXPECT_FALSE(hec) << hec.message();
    std::string partial = "GET / HTTP/1.1\r\nHost: relay\r\n";  // never finished
    co_await asio::async_write(s, asio::buffer(partial), use);
    std::array<char, 64> buf;
    // Nothing is expected to arrive, so this read waits until the relay gives up. Whichever error
    // ends it will do; what counts is the time.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use);
    EXPECT_TRUE(ec);
    // Closed at the limit (2 s after connecting), not the limit after the TLS handshake (3.5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  });
  // The log gives the whole configured limit, not the half second that was left after the
  // handshake.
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
    // Every case has its own connection, since the relay ends it after one answer.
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
      // An answer to HEAD may announce a length but carries no body; without skip the parser would
      // wait for those bytes.
      if (c.method == http::verb::head) res.skip(true);
      auto [ec, n] = co_await http::async_read(s, b, res, use);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.get().result_int(), c.status);
      // An empty body in the table means the body is not compared, as for /healthz and HEAD.
      if (!c.body.empty()) {
        EXPECT_EQ(res.get().body(), c.body);
      }
      std::array<char, 16> more;
      auto [rec, rn] = co_await s.async_read_some(asio::buffer(more), use);
      // Asio gives eof only after the peer's closing alert; a bare TCP close would give
      // stream_truncated.
      EXPECT_EQ(rec, asio::error::eof) << rec.message();
    }
  });
}

// The relay's listener agrees on X25519 with our relay link (P-256 with a client that has
// only that), whatever this machine's OpenSSL configuration prefers, and sends no session
// tickets with the handshake (only with the answers of the requests that use them).
// Our relay link's TLS settings, trusting the test certificate, keeping the relay's session
// tickets and counting those that arrive.
struct LinkTLS {
  std::shared_ptr<ssl::context> ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  int tickets = 0;
  explicit LinkTLS(const std::string& cert) {
    ctx->load_verify_file(cert);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // As our relay link's: a key share the relay takes, or it asks again and early data is lost.
    wire::pinKeyExchange(ctx->native_handle());
    tunnel::keepRelayTickets(ctx->native_handle());
    SSL_CTX_set_msg_callback(ctx->native_handle(), testtls::countTickets);
    SSL_CTX_set_msg_callback_arg(ctx->native_handle(), &tickets);
  }
  LinkTLS(const LinkTLS&) = delete;
};

// Forwards connections to the relay, or (recording) keeps the first bytes a client sends, its
// ClientHello and early data, and sends nothing on: what an attacker on the path can replay.
class Proxy {
 public:
  Proxy(asio::io_context& io, std::uint16_t to) : acc_(io, {asio::ip::make_address("127.0.0.1"), 0}), to_(to) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  ~Proxy() {
    error_code ignored;
    acc_.close(ignored);
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }
  bool recording = false;
  std::string recorded;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(use);
      if (ec) co_return;
      auto c = std::make_shared<tcp::socket>(std::move(s));
      if (recording) {
        asio::co_spawn(acc_.get_executor(), record(c), asio::detached);
        continue;
      }
      auto r = std::make_shared<tcp::socket>(acc_.get_executor());
      auto [cec] = co_await r->async_connect({asio::ip::make_address("127.0.0.1"), to_}, use);
      if (cec) continue;
      asio::co_spawn(acc_.get_executor(), pipe(c, r), asio::detached);
      asio::co_spawn(acc_.get_executor(), pipe(r, c), asio::detached);
    }
  }
  asio::awaitable<void> record(std::shared_ptr<tcp::socket> c) {
    std::array<char, 8192> buf;
    asio::steady_timer t(acc_.get_executor());
    t.expires_after(300ms);
    t.async_wait([c](error_code) {
      error_code ignored;
      c->cancel(ignored);
    });
    std::string got;
    for (;;) {
      auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), use);
      if (ec) break;
      got.append(buf.data(), n);
    }
    recorded = got;
    error_code ignored;
    c->close(ignored);
  }
  static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), use);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), use);
      if (wec) break;
    }
    error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  tcp::acceptor acc_;
  std::uint16_t to_;
};

// The text messages of a connection, read as they come.
class Inbox {
 public:
  explicit Inbox(tunnel::WebSocket& ws) : st_(std::make_shared<State>()) {
    asio::co_spawn(ws.executor(), read(ws, st_), asio::detached);
  }
  // The next message, or "" when none comes within limit.
  asio::awaitable<std::string> take(std::chrono::milliseconds limit = 1500ms) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + limit;
    while (st_->got.empty() && !st_->ended && std::chrono::steady_clock::now() < until) {
      t.expires_after(10ms);
      co_await t.async_wait(use);
    }
    if (st_->got.empty()) co_return std::string();
    std::string m = std::move(st_->got.front());
    st_->got.pop_front();
    co_return m;
  }

 private:
  struct State {
    std::deque<std::string> got;
    bool ended = false;
  };
  static asio::awaitable<void> read(tunnel::WebSocket& ws, std::shared_ptr<State> st) {
    for (;;) {
      auto m = co_await tunnel::readMessage(ws, 4096);
      if (!m) break;
      st->got.push_back(m->bytes);
    }
    st->ended = true;
  }
  std::shared_ptr<State> st_;
};

class EarlyDataTest : public RelayTLSTest {
 protected:
  LinkTLS link{files.cert};
  std::optional<base::Context> ctx;

  void SetUp() override {
    auto cfg = config();
    cfg.HandshakeLimit = 2s;
    startTLS(cfg);
    ctx = base::Context::background(io_.get_executor());
  }
  std::string url(std::uint16_t p, const std::string& path) { return fmt::format("wss://127.0.0.1:{}{}", p, path); }
  // Our relay link's dial; throws when it fails.
  asio::awaitable<tunnel::WebSocketPtr> wss(std::uint16_t p, std::string path, std::string auth, bool early,
                                            bool* sent = nullptr, LinkTLS* through = nullptr) {
    tunnel::DialOptions o;
    o.tls = through != nullptr ? through->ctx : link.ctx;
    o.earlyData = early;
    o.sentEarly = sent;
    auto r = co_await tunnel::dialWebSocket(*ctx, url(p, path), std::move(auth), nullptr, o);
    if (!r) throw std::runtime_error(r.error().text());
    co_return *r;
  }
  // Our relay link's dial with early data, given up after 500 ms whatever it came to: what a
  // recording proxy saw of it is what the tests replay.
  asio::awaitable<void> dialEarlyOnce(std::uint16_t p, std::string path, std::string auth) {
    auto c = ctx->withCancel();
    tunnel::DialOptions o;
    o.tls = link.ctx;
    o.earlyData = true;
    asio::steady_timer t(io_);
    t.expires_after(500ms);
    t.async_wait([c](error_code) { c.cancel(); });  // a copy: the handler may run after this frame
    (void)co_await tunnel::dialWebSocket(c, url(p, path), std::move(auth), nullptr, o);
  }
  // The next text message, or "" after limit.
  asio::awaitable<std::string> next(tunnel::WebSocket& ws, std::chrono::milliseconds limit = 1500ms) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(limit);
    t.async_wait([&ws](error_code ec) {
      if (!ec) ws.abort();
    });
    auto m = co_await tunnel::readMessage(ws, 4096);
    t.cancel();
    co_return m ? m->bytes : std::string();
  }
  static std::string sessionOf(const std::string& open) {
    return std::string(boost::json::parse(open).at("session").as_string());
  }
  // Sends bytes on a new connection to the relay, as a replay; whether the relay closed it (at
  // the latest at its handshake limit, 2 s: a replay cannot finish the handshake) within 3 s.
  asio::awaitable<bool> replay(const std::string& bytes) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port()}, use);
    co_await asio::async_write(s, asio::buffer(bytes), use);
    asio::steady_timer t(s.get_executor());
    bool late = false;
    t.expires_after(3s);
    t.async_wait([&s, &late](error_code ec) {
      error_code ignored;
      if (!ec) {
        late = true;
        s.close(ignored);
      }
    });
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use);
      if (ec) break;
    }
    t.cancel();
    co_return !late;
  }
};

// With a ticket from its control connection, an agent's session connection goes as early data
// and is served at once; so does a client's session request with a ticket from its last one. A
// pairing request in early data is served only once the handshake is done. A ticket is used
// once, and tickets come only where they are used: with the control connection, a session
// request and a session connection (each gets the next one), not with a pairing request.
TEST_F(EarlyDataTest, SessionPathsGoAsEarlyDataAndTicketsOnlyWhereUsed) {
  LinkTLS device(files.cert);  // the client's process: tickets of its own
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await wss(port(), a.controlPath(), a.auth(a.controlPath(), now()), false);
    Inbox opens(*control);
    EXPECT_EQ(link.tickets, 1);  // came with the control connection's 101
    struct Case {
      std::string mode;
      bool clientEarly;  // the client had a ticket
      int clientTickets;  // tickets the client got
    } cases[] = {{"connect", false, 1}, {"connect", true, 1}, {"pair", true, 0}, {"connect", false, 1}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode);
      int clientBefore = device.tickets, agentBefore = link.tickets;
      bool clientEarly = !c.clientEarly, agentEarly = false;
      auto client = co_await wss(port(), "/v1/" + c.mode + "/" + a.id, "Bearer " + kToken, true, &clientEarly, &device);
      // The early data of a pairing request is taken by TLS too, but served after the handshake.
      EXPECT_EQ(clientEarly, c.clientEarly);
      std::string open = co_await opens.take();
      if (open.empty()) {
        ADD_FAILURE() << "no open";
        co_return;
      }
      EXPECT_NE(open.find("\"mode\":\"" + c.mode + "\""), std::string::npos) << open;
      std::string sid = sessionOf(open);
      auto agent = co_await wss(port(), a.sessionPath(sid), a.auth(a.sessionPath(sid), now()), true, &agentEarly);
      EXPECT_TRUE(agentEarly);
      EXPECT_EQ(co_await next(*client), R"({"type":"ready"})");
      auto bytes = base::asBytes("both ways");
      EXPECT_TRUE(co_await client->write(tunnel::MessageType::Binary, bytes));
      auto got = co_await tunnel::readMessage(*agent, 4096);
      EXPECT_TRUE(got && got->bytes == "both ways");
      EXPECT_TRUE(co_await agent->write(tunnel::MessageType::Binary, bytes));
      got = co_await tunnel::readMessage(*client, 4096);
      EXPECT_TRUE(got && got->bytes == "both ways");
      EXPECT_EQ(device.tickets, clientBefore + c.clientTickets);
      EXPECT_EQ(link.tickets, agentBefore + 1);
      EXPECT_EQ(co_await opens.take(300ms), "");  // one "open" for one request
      co_await client->close(1000, "");
      agent->abort();
    }
    control->abort();
    tunnel::forgetRelayTickets();
  });
}

// When the relay does not take the early data (here: it takes none any more), the request
// goes after the handshake: served once, nothing lost.
TEST_F(EarlyDataTest, FallsBackWhenEarlyDataIsRejected) {
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await wss(port(), a.controlPath(), a.auth(a.controlPath(), now()), false);
    Inbox opens(*control);
    SSL_CTX_set_max_early_data(relayTLS->native_handle(), 0);
    bool early = true;
    auto client = co_await wss(port(), "/v1/connect/" + a.id, "Bearer " + kToken, true, &early);
    EXPECT_FALSE(early);
    std::string sid = sessionOf(co_await opens.take());
    EXPECT_EQ(co_await opens.take(300ms), "");
    early = true;
    auto agent = co_await wss(port(), a.sessionPath(sid), a.auth(a.sessionPath(sid), now()), true, &early);
    EXPECT_FALSE(early);
    EXPECT_EQ(co_await next(*client), R"({"type":"ready"})");
    auto bytes = base::asBytes("after the handshake");
    EXPECT_TRUE(co_await agent->write(tunnel::MessageType::Binary, bytes));
    auto got = co_await tunnel::readMessage(*client, 4096);
    EXPECT_TRUE(got && got->bytes == "after the handshake");
    EXPECT_FALSE(logged("unknown session"));
    control->abort();
    tunnel::forgetRelayTickets();
  });
}

// A copy of early data sent again is not served again: a second "open" for one client request,
// or a second join of one session, never happens; a control request in early data is never
// acted on before the handshake (whose end a replay cannot send).
TEST_F(EarlyDataTest, ReplayedEarlyDataIsNotServed) {
  run([&]() -> asio::awaitable<void> {
    Proxy proxy(io_, port());
    Key a = Key::generate();
    auto control = co_await wss(proxy.port(), a.controlPath(), a.auth(a.controlPath(), now()), false);
    Inbox opens(*control);

    // A client's session request: the copy that reaches the relay first is served, the second
    // is not (without the relay's record of early ClientHellos, the agent would hear twice).
    proxy.recording = true;
    co_await dialEarlyOnce(proxy.port(), "/v1/connect/" + a.id, "Bearer " + kToken);
    std::string hello = proxy.recorded;
    EXPECT_GT(hello.size(), 300u);
    EXPECT_TRUE(co_await replay(hello));
    std::string first = co_await opens.take();
    EXPECT_NE(first, "");
    EXPECT_TRUE(co_await replay(hello));
    EXPECT_EQ(co_await opens.take(500ms), "");

    // An agent's session connection: joined by the first copy; the second is refused. (The
    // client's request through the proxy brings the ticket the agent's copy resumes with.)
    proxy.recording = false;
    auto client = co_await wss(proxy.port(), "/v1/connect/" + a.id, "Bearer " + kToken, false);
    std::string sid = sessionOf(co_await opens.take());
    proxy.recording = true;
    co_await dialEarlyOnce(proxy.port(), a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
    hello = proxy.recorded;
    EXPECT_TRUE(co_await replay(hello));
    EXPECT_EQ(co_await next(*client), R"({"type":"ready"})");
    EXPECT_TRUE(co_await replay(hello));
    EXPECT_FALSE(logged("unknown session"));

    // A control request in early data (our agent sends none; another might): never served.
    proxy.recording = false;
    auto another = co_await wss(proxy.port(), "/v1/connect/" + a.id, "Bearer " + kToken, false);
    EXPECT_NE(co_await opens.take(), "");
    proxy.recording = true;
    co_await dialEarlyOnce(proxy.port(), a.controlPath(), a.auth(a.controlPath(), now()));
    EXPECT_TRUE(co_await replay(proxy.recorded));
    EXPECT_FALSE(logged("replacing the connection"));
    proxy.recording = false;
    control->abort();
    tunnel::forgetRelayTickets();
  });
}

// Behind a TLS-terminating proxy, which marks what it passes on from early data with
// "Early-Data: 1", only an agent's session connection is served at once: any other marked
// request is answered 425 Too Early and nothing comes of it (the relay cannot tell a replay of
// it there).
class ProxiedEarlyDataTest : public RelayTest {
 protected:
  asio::awaitable<Dialed> marked(std::string target, std::string authorization) {
    auto ws = std::make_unique<WS>(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(*ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), use);
    ws->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      req.set(http::field::authorization, authorization);
      req.set("Early-Data", "1");
    }));
    websocket::response_type res;
    auto [ec] = co_await ws->async_handshake(res, "127.0.0.1", target, use);
    Dialed d;
    d.status = static_cast<int>(res.result_int());
    d.body = res.body();
    if (!ec) d.ws = std::move(ws);
    co_return d;
  }
};

TEST_F(ProxiedEarlyDataTest, OnlyAnAgentsSessionConnectionIsServedAtOnce) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    struct Case {
      std::string target, authorization;
    } tooEarly[] = {
        {a.controlPath(), a.auth(a.controlPath(), now())},
        {"/v1/connect/" + a.id, "Bearer " + kToken},
        {"/v1/pair/" + a.id, "Bearer " + kToken},
    };
    for (const auto& c : tooEarly) {
      SCOPED_TRACE(c.target);
      Dialed d = co_await marked(c.target, c.authorization);
      EXPECT_EQ(d.status, 425);
      EXPECT_NE(d.body.find("too early"), std::string::npos) << d.body;
    }
    EXPECT_FALSE(logged("connect request for agent"));
    EXPECT_FALSE(logged("pair request for agent"));
    EXPECT_FALSE(logged("replacing the connection"));
    EXPECT_TRUE(logged("sent in early data"));
    // The agent's side of a session: served, and joined.
    Dialed client = co_await dial("/v1/connect/" + a.id, "Bearer " + kToken);
    EXPECT_EQ(client.status, 101);
    std::string sid = co_await nextOpen(*control);
    Dialed agent = co_await marked(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
    EXPECT_EQ(agent.status, 101);
    if (client.ws) {
      beast::flat_buffer b;
      co_await client.ws->async_read(b, use);
      EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"type":"ready"})");
    }
  });
}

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
    if (c.groups == nullptr) {
      EXPECT_EQ(r.offered, pinned);
    }
  }
}

TEST(LoadTLSTest, Errors) {
  CertFiles files;
  auto missing = relay::loadTLS(files.cert + ".missing", files.key);
  ASSERT_FALSE(missing);
  // The error has to name the file that could not be read, so that an operator knows which of the
  // two paths is wrong.
  EXPECT_NE(missing.error().text().find("cert.pem.missing"), std::string::npos) << missing.error().text();
  // Both files are well-formed here; only the pairing of certificate and key is wrong.
  auto mismatch = relay::loadTLS(files.cert, files.otherKey);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().text().find("mismatch"), std::string::npos) << mismatch.error().text();
  // Each file holds the wrong kind of PEM block. Only the refusal is checked, not its wording.
  auto swapped = relay::loadTLS(files.key, files.cert);
  EXPECT_FALSE(swapped);
}

}  // namespace
