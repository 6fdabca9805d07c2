// The agent against a relay of the test's own, which plays the relay's part message by
// message: control messages the real relay never sends, a relay that stops answering, and
// devices that stall or hold back part of their handshake.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/beast/http.hpp>

#include "agent_harness.h"
#include "tunnel/stream.h"
#include "tunnel/tls.h"
#include "tunnel/websocket.h"
#include "ws_accept.h"
#include "asio_tls.h"

// ASSERT_* returns, which a coroutine cannot do.
#define CO_REQUIRE(cond, ...)                                     \
  do {                                                            \
    if (!(cond)) {                                                \
      ADD_FAILURE() << "expected: " #cond " " << "" __VA_ARGS__; \
      co_return;                                                  \
    }                                                             \
  } while (0)

namespace agenttest {
namespace {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
namespace tunnel = tolvane::tunnel;
using asio::ip::tcp;
using tunnel::MessageType;
using tunnel::WebSocketPtr;

// Records every upgrade request and accepts it; the test takes the server ends by path.
// When silent, it takes TCP connections and never answers them.
class FakeRelay {
 public:
  explicit FakeRelay(asio::io_context& io) : st_(std::make_shared<State>(io)) {
    st_->acceptor.open(tcp::v4());
    st_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    st_->acceptor.listen();
    asio::co_spawn(io, acceptLoop(st_), asio::detached);
  }
  ~FakeRelay() {
    boost::system::error_code ignored;
    st_->acceptor.close(ignored);
    st_->conns.clear();
    st_->held.clear();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(st_->acceptor.local_endpoint().port()); }
  void silent() { st_->silent = true; }
  int held() const { return int(st_->held.size()); }
  int upgrades(const std::string& path) const { return int(std::count(st_->paths.begin(), st_->paths.end(), path)); }
  bool dialled(const std::string& path) const { return upgrades(path) > 0; }

  // The server end of the next connection to path.
  asio::awaitable<WebSocketPtr> next(std::string path) {
    asio::steady_timer t(st_->acceptor.get_executor());
    for (;;) {
      for (auto it = st_->conns.begin(); it != st_->conns.end(); ++it) {
        if (it->first == path) {
          WebSocketPtr ws = it->second;
          st_->conns.erase(it);
          co_return ws;
        }
      }
      t.expires_after(5ms);
      co_await t.async_wait(use);
    }
  }

 private:
  struct State {
    explicit State(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    bool silent = false;
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, WebSocketPtr>> conns;
    std::vector<std::shared_ptr<tcp::socket>> held;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(use);
      if (ec) co_return;
      if (st->silent) {
        st->held.push_back(std::make_shared<tcp::socket>(std::move(sock)));
        continue;
      }
      asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, use);
    if (ec) co_return;
    std::string path(req.target());
    st->paths.push_back(path);
    auto ws = co_await tunnel::acceptWebSocket(std::move(sock), req);
    if (ws) st->conns.emplace_back(path, *ws);
  }

  std::shared_ptr<State> st_;
};

asio::awaitable<void> sendText(WebSocketPtr ws, std::string text, MessageType type = MessageType::Text) {
  (void)co_await ws->write(type, tolvane::base::asBytes(text));
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use);
}

class FakeRelayTest : public AgentTest {
 protected:
  std::shared_ptr<tunnel::Agent> agentOnFake() {
    auto a = makeAgent();
    a->RelayURL = fake.url();
    return a;
  }
  std::string controlPath(const tunnel::Agent& a) const { return "/v1/agent/" + a.Identity->ID(); }
  // A device paired straight into the agent's store.
  tolvane::identity::IdentityPtr pairedDevice(tunnel::Agent& a) {
    auto id = *tolvane::identity::Generate();
    EXPECT_TRUE(a.Devices->Add({"phone", id->PublicKey(), tolvane::base::Time(std::chrono::seconds(1700000000))}));
    return id;
  }

  FakeRelay fake{io};
};

// Only a text message that decodes as "open" with a session starts anything; "pair" starts a
// pairing session, any other mode (or none) a forwarded one, and the connection stays up.
TEST_F(FakeRelayTest, ControlMessagesStartOnlyWellFormedOpens) {
  auto a = agentOnFake();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    WebSocketPtr ctl = co_await fake.next(controlPath(*a));
    co_await sendText(ctl, R"({"type":"open","session":"bin1"})", MessageType::Binary);
    co_await sendText(ctl, "not json");
    co_await sendText(ctl, R"({"type":"open"})");
    co_await sendText(ctl, R"({"type":"ready","session":"rdy1"})");
    co_await sendText(ctl, R"({"TYPE":"open","Session":"pair1","mode":"pair"})");
    co_await sendText(ctl, R"({"type":"open","session":"conn1","mode":"connect"})");
    co_await sendText(ctl, R"({"type":"open","session":"none1"})");
    std::string sessions = "/v1/agent/" + a->Identity->ID() + "/session/";
    for (const char* sid : {"pair1", "conn1", "none1"}) {
      WebSocketPtr s = co_await fake.next(sessions + sid);
      s->abort();
    }
    EXPECT_TRUE(co_await eventually([&] {
      return log.has("pairing pair1: ") && log.has("session conn1: refused") && log.has("session none1: refused");
    })) << log.all();
    EXPECT_FALSE(fake.dialled(sessions + "bin1"));
    EXPECT_FALSE(fake.dialled(sessions + "rdy1"));
    EXPECT_EQ(target->accepted, 2);  // the forwarded sessions reached the target; pairing does not
    EXPECT_EQ(fake.upgrades(controlPath(*a)), 1);
    EXPECT_TRUE(a->Online());
  });
}

// A relay that takes the connection and never answers the upgrade: the attempt ends at its
// limit, is logged, and the agent tries again.
TEST_F(FakeRelayTest, AnUnansweredUpgradeIsRetried) {
  fake.silent();
  auto a = agentOnFake();
  a->timings.upgrade = 100ms;
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return fake.held() >= 2; })) << log.all();
    EXPECT_TRUE(log.has("relay control connection lost: websocket: i/o timeout; retrying in 20ms")) << log.all();
  });
}

// A device that connects through the fake relay: TLS as the client over the server end of
// its session connection.
struct Device {
  Device(const Context& ctx, WebSocketPtr ws, const tolvane::identity::Identity& id, const tolvane::base::Bytes& agentKey)
      : stream(std::make_shared<tunnel::Stream>(ctx, ws)),
        cfg(*tunnel::clientTLSConfig(id, agentKey, tolvane::base::Error::make("wrong agent"))),
        tls(*stream, *cfg.ctx) {
    cfg.attach(tls.native_handle());
  }
  asio::awaitable<std::string> read(std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(tls, asio::buffer(out), use);
    if (ec) co_return "<" + ec.message() + ">";
    co_return out;
  }
  asio::awaitable<std::string> echo(std::string text) {
    co_await asio::async_write(tls, asio::buffer(text), use);
    co_return co_await read(text.size());
  }
  std::shared_ptr<tunnel::Stream> stream;
  tunnel::TLSConfig cfg;
  tunnel::AsioTLS tls;
};

// No pong: the control connection is closed with 1001 "ping timeout" and made anew, and a
// session already piping carries on.
TEST_F(FakeRelayTest, KeepAliveClosesASilentRelayAndSessionsCarryOn) {
  auto a = agentOnFake();
  a->timings.keepAlive = 100ms;
  a->timings.pongLimit = 100ms;
  auto phone = pairedDevice(*a);
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    // The control connection is written to but never read, so no ping is answered.
    WebSocketPtr ctl = co_await fake.next(controlPath(*a));
    co_await sendText(ctl, R"({"type":"open","session":"live1"})");
    Device d(root, co_await fake.next("/v1/agent/" + a->Identity->ID() + "/session/live1"), *phone,
             a->Identity->PublicKey());
    auto [ec] = co_await d.tls.async_handshake(ssl::stream_base::client, use);
    CO_REQUIRE(!ec, << ec.message());
    EXPECT_EQ(co_await d.read(1 + target->hello.size()), "\x01" + target->hello);
    EXPECT_EQ(co_await d.echo("before"), "before");

    co_await sleepFor(1s);  // the first ping has long gone unanswered
    std::array<std::uint8_t, 256> buf;
    auto closed = co_await ctl->readSome(buf);
    CO_REQUIRE(!closed);
    const auto* c = closed.error().as<tunnel::CloseError>();
    CO_REQUIRE(c != nullptr, << closed.error().text());
    EXPECT_EQ(c->code, 1001);
    EXPECT_EQ(c->reason, "ping timeout");

    EXPECT_TRUE(co_await eventually([&] { return fake.upgrades(controlPath(*a)) == 2; })) << log.all();
    EXPECT_TRUE(log.has("relay control connection lost: no answer to pings for 100ms; retrying in ")) << log.all();
    EXPECT_EQ(co_await d.echo("after"), "after");
    EXPECT_FALSE(log.has("session live1: phone ended")) << log.all();
  });
}

// Sessions held before their greeting are bounded: opens beyond the bound, forwarded or
// pairing, are rejected at once on the control connection; a greeted session is not touched,
// and a place comes free when a waiting session ends.
TEST_F(FakeRelayTest, SessionsWaitingForTheirKeyCheckAreBounded) {
  auto a = agentOnFake();
  a->timings.maxWaiting = 2;
  auto phone = pairedDevice(*a);
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    WebSocketPtr ctl = co_await fake.next(controlPath(*a));
    std::string sessions = "/v1/agent/" + a->Identity->ID() + "/session/";
    co_await sendText(ctl, R"({"type":"open","session":"live1"})");
    Device d(root, co_await fake.next(sessions + "live1"), *phone, a->Identity->PublicKey());
    auto [ec] = co_await d.tls.async_handshake(ssl::stream_base::client, use);
    CO_REQUIRE(!ec, << ec.message());
    EXPECT_EQ(co_await d.read(1 + target->hello.size()), "\x01" + target->hello);

    co_await sendText(ctl, R"({"type":"open","session":"wait1"})");
    co_await sendText(ctl, R"({"type":"open","session":"wait2","mode":"pair"})");
    co_await sendText(ctl, R"({"type":"open","session":"over1"})");
    co_await sendText(ctl, R"({"type":"open","session":"over2","mode":"pair"})");
    WebSocketPtr held1 = co_await fake.next(sessions + "wait1");
    [[maybe_unused]] WebSocketPtr held2 = co_await fake.next(sessions + "wait2");
    for (const char* sid : {"over1", "over2"}) {
      auto msg = co_await tunnel::readMessage(*ctl, 4096);
      CO_REQUIRE(msg, << msg.error().text());
      EXPECT_EQ(msg->bytes, std::string(R"({"type":"reject","session":")") + sid +
                                 R"(","reason":"busy: too many sessions waiting for their key check"})");
    }
    EXPECT_FALSE(fake.dialled(sessions + "over1"));
    EXPECT_FALSE(fake.dialled(sessions + "over2"));
    EXPECT_EQ(target->accepted, 2);  // live1 and wait1
    EXPECT_EQ(co_await d.echo("still here"), "still here");

    held1->abort();
    EXPECT_TRUE(co_await eventually([&] { return log.has("session wait1: refused") && a->waiting() == 1; })) << log.all();
    co_await sendText(ctl, R"({"type":"open","session":"next1"})");
    [[maybe_unused]] WebSocketPtr next = co_await fake.next(sessions + "next1");
  });
}

// A device that opens a session or a pairing and then says nothing is cut off at the limit.
TEST_F(FakeRelayTest, StalledPeersAreCutOff) {
  auto a = agentOnFake();
  a->timings.handshake = 200ms;
  a->timings.pairingLimit = 300ms;
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    WebSocketPtr ctl = co_await fake.next(controlPath(*a));
    co_await sendText(ctl, R"({"type":"open","session":"quiet1"})");
    co_await sendText(ctl, R"({"type":"open","session":"quiet2","mode":"pair"})");
    std::string sessions = "/v1/agent/" + a->Identity->ID() + "/session/";
    // Held open, silent.
    [[maybe_unused]] WebSocketPtr s1 = co_await fake.next(sessions + "quiet1");
    [[maybe_unused]] WebSocketPtr s2 = co_await fake.next(sessions + "quiet2");
    EXPECT_TRUE(co_await eventually([&] {
      return log.has("session quiet1: refused: context deadline exceeded") &&
             log.has("pairing quiet2: context deadline exceeded");
    })) << log.all();
  });
}

// The TLS records in bytes: (content type, whole record).
std::vector<std::pair<int, std::string>> records(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = 0;
  while (at + 5 <= bytes.size()) {
    std::size_t len = (std::size_t(std::uint8_t(bytes[at + 3])) << 8) | std::uint8_t(bytes[at + 4]);
    out.emplace_back(std::uint8_t(bytes[at]), bytes.substr(at, 5 + len));
    at += 5 + len;
  }
  return out;
}

std::string drainBIO(BIO* b) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(b, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  return out;
}

// A device whose key passes the check, then holds back the rest of its handshake while it is
// revoked: the revocation finds no session to end, so the agent must notice by itself, and
// the device never gets the greeting.
TEST_F(FakeRelayTest, RevokingDuringAHandshakeEndsTheSession) {
  auto a = agentOnFake();
  auto phone = pairedDevice(*a);
  std::string fp = tolvane::identity::Fingerprint(phone->PublicKey());
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    WebSocketPtr ctl = co_await fake.next(controlPath(*a));
    co_await sendText(ctl, R"({"type":"open","session":"held1"})");
    WebSocketPtr ws = co_await fake.next("/v1/agent/" + a->Identity->ID() + "/session/held1");

    auto cfg = *tunnel::clientTLSConfig(*phone, a->Identity->PublicKey(), tolvane::base::Error::make("wrong agent"));
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(cfg.ctx->native_handle()), SSL_free);
    cfg.attach(tls.get());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(tls.get(), in, out);
    SSL_set_connect_state(tls.get());
    std::array<std::uint8_t, 16384> buf;
    auto send = [&](std::string bytes) -> asio::awaitable<void> {
      if (!bytes.empty()) co_await sendText(ws, std::move(bytes), MessageType::Binary);
    };
    // Feeds the next piece from the agent to TLS; false when the agent's side ended.
    auto feed = [&]() -> asio::awaitable<bool> {
      auto piece = co_await ws->readSome(buf);
      if (!piece || piece->type != MessageType::Binary) co_return false;
      BIO_write(in, buf.data(), int(piece->size));
      co_return true;
    };

    // Up to the end of the device's side of the handshake: its last flight is waiting in `out`.
    while (SSL_do_handshake(tls.get()) != 1) {
      CO_REQUIRE(SSL_get_error(tls.get(), -1) == SSL_ERROR_WANT_READ);
      co_await send(drainBIO(out));
      CO_REQUIRE(co_await feed());
    }
    auto flight = records(drainBIO(out));
    std::size_t firstSealed = 0;
    while (firstSealed < flight.size() && flight[firstSealed].first != 23) ++firstSealed;
    // Certificate, CertificateVerify and Finished, each in a record of its own.
    CO_REQUIRE(flight.size() >= firstSealed + 3, << flight.size() << " records");
    std::string certificate, rest;
    for (std::size_t i = 0; i < flight.size(); ++i) (i <= firstSealed ? certificate : rest) += flight[i].second;

    co_await send(certificate);
    co_await sleepFor(300ms);  // the agent checks the key meanwhile
    auto [removed, err] = a->Devices->Remove(fp);
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_EQ(a->EndSessions(fp), 0);  // nothing tracked yet
    co_await send(rest);

    // Whatever comes back, it is never the greeting.
    std::string got;
    while (co_await feed()) {
      char b[64];
      int n = SSL_read(tls.get(), b, sizeof b);
      if (n > 0) got.append(b, std::size_t(n));
    }
    EXPECT_EQ(got, "");
    EXPECT_TRUE(co_await eventually([&] { return log.has("session held1: refused: device is not paired"); }))
        << log.all();
    EXPECT_FALSE(log.has("connected")) << log.all();
    EXPECT_EQ(target->accepted, 1);
  });
}

}  // namespace
}  // namespace agenttest
