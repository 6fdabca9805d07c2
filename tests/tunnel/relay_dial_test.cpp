#include "tunnel/relay_dial.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "fixture.h"
#include "tunnel/websocket_conn.h"
#include "wire/tls_engine.h"
#include "wire/tls_socket.h"

namespace tolvane::tunnel {
namespace {

using namespace testing;
using base::Time;

// Seconds count from 1970-01-01 00:00:00 UTC, as the row expecting unixTime(0) for that date
// relies on.
Time unixTime(std::int64_t s) { return Time(std::chrono::seconds(s)); }

// However many slashes end the base, the result has just the one that starts the path. A path
// prefix in the base is kept, so a relay can live below the root of its host.
TEST(JoinURL, OneSlashBetweenBaseAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"wss://relay.example", "/v1/agent/x", "wss://relay.example/v1/agent/x"},
      {"wss://relay.example/", "/v1/agent/x", "wss://relay.example/v1/agent/x"},
      {"wss://relay.example///", "/v1/agent/x", "wss://relay.example/v1/agent/x"},
      {"ws://10.0.0.1:8080/prefix/", "/v1/pair/x", "ws://10.0.0.1:8080/prefix/v1/pair/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinURL(c.base, c.path), c.want) << c.base;
}

// The three forms are the fixed-length date, the RFC 850 one with a two-digit year, and that of
// asctime, which pads a one-digit day with a space. Names match in any case. The weekday must be a
// known form of name but is not checked against the date: 16 November 1994 was a Wednesday, yet
// the row calling it "Sun" parses, to 240 hours after the 6th.
TEST(ParseHTTPDate, ThreeFormsInOrder) {
  const Time t1994 = unixTime(784111777);  // 1994-11-06 08:49:37 UTC
  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t1994},
      {"sun, 06 NOV 1994 08:49:37 GMT", t1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t1994},
      {"Sun Nov  6 08:49:37 1994", t1994},
      {"Sun Nov 16 08:49:37 1994", t1994 + std::chrono::hours(240)},
      {"Thursday, 01-Jan-70 00:00:00 GMT", unixTime(0)},
      {"Saturday, 01-Jan-68 00:00:00 GMT", unixTime(3092601600)},  // two-digit years below 69 are 20xx
      {"Wed, 29 Feb 2028 23:59:59 GMT", unixTime(1835481599)},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},   // the fixed date is always GMT
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},    // two-digit day
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},   // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},   // no such hour
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt}, // trailing text
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},  // beyond what Time holds
  };
  for (const auto& c : cases) {
    auto got = parseHTTPDate(c.text);
    // Presence is compared before the values, so a wrongly rejected or wrongly accepted text fails
    // here without an empty optional being read.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// Fields go out in the fixed order type, session, mode, reason, and an empty one leaves no key
// behind.
TEST(ControlMessage, EncodesInOrderLeavingEmptyOut) {
  EXPECT_EQ(encodeControl({"open", "s1", "pair", ""}), R"({"type":"open","session":"s1","mode":"pair"})");
  EXPECT_EQ(encodeControl({"reject", "s2", "", "target <down> & out"}),
            R"({"type":"reject","session":"s2","reason":"target \u003cdown\u003e \u0026 out"})");
  // The ready-made constant must stay identical to what the encoder yields for a bare "eof":
  // {"type":"eof"}, which is 14 bytes.
  EXPECT_EQ(encodeControl({"eof", "", "", ""}), eofMessage);
  EXPECT_EQ(eofMessage.size(), 14u);
}

// Keys match in any case, unknown keys are skipped whatever their value, and an absent field comes
// back as an empty string.
TEST(ControlMessage, DecodesLeniently) {
  auto m = decodeControl(R"({"TYPE":"open","Session":"abc","mode":"connect","extra":[1,2]})");
  EXPECT_TRUE(m) << m.error().text();
  if (m) {
    EXPECT_EQ(m->Type, "open");
    EXPECT_EQ(m->Session, "abc");
    EXPECT_EQ(m->Mode, "connect");
    EXPECT_EQ(m->Reason, "");
  }
  // Leniency ends at the structure: the input must be one JSON object with nothing behind it, and
  // a field must hold a string, so a number as type fails the whole message.
  for (const char* bad : {"", "not json", "[1]", R"({"type":5})", R"({"type":"ready"} x)"}) {
    EXPECT_FALSE(decodeControl(bad)) << bad;
  }
}

// describe rewords a relay's close, even one wrapped in another error, and passes other errors
// through. quiet goes further and turns the ordinary ends of a connection into no error at all.
TEST(DescribeQuiet, RelayClosesAndOrdinaryEndings) {
  const Error close1000 = Error::record(CloseError{1000, ""});
  const Error close1001 = Error::record(CloseError{1001, "ping timeout"});
  const Error other = Error::make("tls: handshake failure");

  EXPECT_EQ(describe(close1000).text(), "relay closed the connection (1000)");
  EXPECT_EQ(describe(close1001).text(), "relay closed the connection: ping timeout (1001)");
  EXPECT_EQ(describe(Error::wrap("read: ", close1001)).text(), "relay closed the connection: ping timeout (1001)");
  EXPECT_EQ(describe(close1001).as<CloseError>(), nullptr);  // a new text, not a wrap
  EXPECT_TRUE(describe(other).is(other));

  // Close code 1000 counts as an ordinary end, as do end of file, a locally closed connection and
  // cancellation. Wrapping does not hide them, and Asio's own eof counts once converted by
  // Error::from.
  for (const Error& e : {Error(), base::ErrEOF, base::ErrClosedConn, base::ErrCanceled, Error::wrap("copy: ", base::ErrEOF),
                         close1000, Error::wrap("read: ", close1000), Error::from(boost::asio::error::eof)}) {
    EXPECT_FALSE(quiet(e)) << e.text();
  }
  // Code 1001 is no ordinary end: it survives, already in the wording of describe.
  EXPECT_EQ(str(quiet(close1001)), "relay closed the connection: ping timeout (1001)");
  // Running out of time is kept as an error, unlike cancellation.
  EXPECT_TRUE(quiet(base::ErrDeadlineExceeded).is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(quiet(other).is(other));

  EXPECT_EQ(errOrDone(Error()), "closed normally");
  EXPECT_EQ(errOrDone(other), "tls: handshake failure");
}

class RelayDialTest : public ::testing::Test {
 protected:
  // Must stay the first member: ctx and server are built from it and, being declared later, are
  // destroyed before it.
  asio::io_context io;
  base::Context ctx = base::Context::background(io.get_executor());
  TestServer server{io};
};

TEST_F(RelayDialTest, RefusalsBecomeRefusedError) {
  const std::string longBody(500, 'x');
  struct Case {
    std::string name;
    std::string response;
    std::string status;
    std::string reason;
    Time relayTime;
  } cases[] = {
      {"clock skew",
       "HTTP/1.1 401 Unauthorized\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 25\r\n\r\n"
       "unauthorized: clock skew\n",
       "401 Unauthorized", "unauthorized: clock skew", unixTime(784111777)},
      {"long body", "HTTP/1.1 403 Forbidden\r\nContent-Length: 500\r\n\r\n" + longBody, "403 Forbidden",
       longBody.substr(0, 200), Time{}},
      // Only the start of a body is read: one announced as 10 MB that stops after 500 bytes
      // still gives its first 200.
      {"body read only as far as kept", "HTTP/1.1 403 Forbidden\r\nContent-Length: 10000000\r\n\r\n" + longBody,
       "403 Forbidden", longBody.substr(0, 200), Time{}},
      {"white space", "HTTP/1.1 503 Service Unavailable\r\nDate: tomorrow\r\nContent-Length: 6\r\n\r\n \r\n\t  ",
       "503 Service Unavailable", "", Time{}},
      {"rfc 850 date, no reason phrase, body until close",
       "HTTP/1.1 404 \r\nDate: Sunday, 06-Nov-94 08:49:37 GMT\r\nConnection: close\r\n\r\n  no such agent  ",
       "404 Not Found", "no such agent", unixTime(784111777)},
      // A balancer's error page: one line, for one log entry.
      {"html page", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 77\r\n\r\n"
       "<html><body>\r\n<h1>502 Bad Gateway</h1>\r\n\tThe server\x01 is down.\n</body></html>\n",
       "502 Bad Gateway", "<html><body> <h1>502 Bad Gateway</h1> The server? is down. </body></html>", Time{}},
  };
  runAsync(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      server.refuseWith([&](const Request&) { return std::optional<std::string>(c.response); });
      auto ws = co_await dialRelay(ctx, server.url() + "/base//", "/v1/agent/abc", "TolvaneAgent key.1.sig");
      ASSERT_FALSE(ws) << c.name;
      const auto* r = ws.error().as<RefusedError>();
      ASSERT_NE(r, nullptr) << c.name << ": " << ws.error().text();
      EXPECT_EQ(r->Path, "/v1/agent/abc");
      EXPECT_EQ(r->Status, c.status) << c.name;
      EXPECT_EQ(r->Reason, c.reason) << c.name;
      EXPECT_EQ(r->RelayTime, c.relayTime) << c.name;
      EXPECT_EQ(ws.error().text(), fmt::format("relay refused /v1/agent/abc: {} {}", c.status, c.reason)) << c.name;
    }
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().target(), "/base/v1/agent/abc");
    EXPECT_EQ(server.requests().back()[http::field::authorization], "TolvaneAgent key.1.sig");
  }());
}

TEST_F(RelayDialTest, FailuresWithoutRefusalComeBackUnchanged) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    // The upgrade answered with 101 but a wrong accept key.
    server.refuseWith([](const Request&) {
      return std::optional<std::string>(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: wrong\r\n\r\n");
    });
    // A 101 is no refusal, so the failed handshake must come back as its own error and not as a
    // RefusedError.
    auto ws = co_await dialRelay(ctx, server.url(), "/v1/agent/abc", "x");
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().as<RefusedError>(), nullptr) << ws.error().text();

    // Nothing listening.
    tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 lets the system choose a free port. It has to be read before the close, since a
    // closed acceptor has no local endpoint.
    auto port = closed.local_endpoint().port();
    closed.close();
    ws = co_await dialRelay(ctx, "ws://127.0.0.1:" + std::to_string(port), "/v1/agent/abc", "x");
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().as<RefusedError>(), nullptr);
    EXPECT_NE(ws.error().text().find("dial tcp 127.0.0.1:"), std::string::npos) << ws.error().text();
  }());
}

// A relay (or proxy) that takes the TCP connection and never answers the upgrade: the dial
// gives up after the upgrade limit, for agents (dialRelay) and devices (Connect) alike.
TEST_F(RelayDialTest, AnUnansweredUpgradeEndsAtItsLimit) {
  server.silent();
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto started = std::chrono::steady_clock::now();
    // The last argument is the limit for the upgrade, kept short here so the test ends quickly.
    auto ws = co_await dialRelay(ctx, server.url(), "/v1/agent/abc", "x", 100ms);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().text(), "websocket: i/o timeout");
    EXPECT_EQ(ws.error().as<RefusedError>(), nullptr);
    // Shows that the limit ended the dial and not some earlier failure.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

    Relay relay{server.url(), "t"};
    // The 5s bound the wait for "ready" and the 100ms the upgrade. As the upgrade is never
    // answered, the shorter limit must be the one that fires.
    ws = co_await Connect(ctx, relay, "connect", "a", 5s, 100ms);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().text(), "websocket: i/o timeout");

    // The caller's own cancellation still wins over the limit.
    auto cancelled = ctx.withTimeout(50ms);
    // The context ends after 50ms, long before the 10s limit, and its error must come through as
    // ErrDeadlineExceeded.
    ws = co_await dialRelay(cancelled, server.url(), "/v1/agent/abc", "x", 10s);
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is(base::ErrDeadlineExceeded)) << ws.error().text();
  }());
}

TEST_F(RelayDialTest, ConnectSkipsEverythingButReady) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    Relay relay{server.url() + "/", "tok123"};
    bool connected = false;
    auto client = [&]() -> asio::awaitable<void> {
      auto ws = co_await Connect(ctx, relay, "connect", "agentid", 5s);
      ASSERT_TRUE(ws) << ws.error().text();
      connected = true;
      // The connection is usable after "ready".
      auto m = co_await readMessage(**ws, 100);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->bytes, "after");
    };
    auto relaySide = [&]() -> asio::awaitable<void> {
      auto ws = co_await server.nextSession();
      for (const std::string& text : std::vector<std::string>{"hello", R"({"type":"open","session":"x"})", "not json",
                                                              std::string(5000, '{'), R"({"type":"READY"})"}) {
        ASSERT_TRUE(co_await ws->write(MessageType::Text, bytesOf(text)));
      }
      std::string readyInBinary = R"({"type":"ready"})";
      ASSERT_TRUE(co_await ws->write(MessageType::Binary, bytesOf(readyInBinary)));
      EXPECT_FALSE(connected);
      ASSERT_TRUE(co_await ws->write(MessageType::Text, bytesOf(R"({"Type":"ready","session":""})")));
      ASSERT_TRUE(co_await ws->write(MessageType::Binary, bytesOf("after")));
      co_await waitUntil([&] { return connected; });
    };
    co_await (client() && relaySide());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target(), "/v1/connect/agentid");
    EXPECT_EQ(server.requests()[0][http::field::authorization], "Bearer tok123");
  }());
}

// A close that comes instead of "ready" ends Connect with the same wording describe gives, with
// the code alone when the relay sent no reason.
TEST_F(RelayDialTest, ConnectReportsRelayCloses) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string want;
  } cases[] = {
      {1000, "", "relay closed the connection (1000)"},
      {1001, "agent offline", "relay closed the connection: agent offline (1001)"},
  };
  runAsync(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto client = [&]() -> asio::awaitable<void> {
        Relay relay{server.url(), "t"};
        auto ws = co_await Connect(ctx, relay, "pair", "agentid", 5s);
        ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error().text(), c.want);
      };
      auto relaySide = [&]() -> asio::awaitable<void> {
        auto ws = co_await server.nextSession();
        // A message to be skipped goes first, so the close meets Connect after it has already gone
        // round its wait once.
        ASSERT_TRUE(co_await ws->write(MessageType::Text, bytesOf(R"({"type":"other"})")));
        // The close handshake needs this side to read the answer.
        std::array<std::uint8_t, 64> buf;
        auto reader = [&]() -> asio::awaitable<void> { (void)co_await ws->readSome(buf); };
        co_await (ws->close(c.code, c.reason) && reader());
      };
      co_await (client() && relaySide());
    }
  }());
}

TEST_F(RelayDialTest, ConnectGivesUpAfterTheLimitOrCancellation) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    // No "ready" in time: the error of the deadline, and the connection is dropped at once.
    auto client = [&]() -> asio::awaitable<void> {
      Relay relay{server.url(), "t"};
      auto ws = co_await Connect(ctx, relay, "connect", "a", 50ms);
      ASSERT_FALSE(ws);
      EXPECT_TRUE(ws.error().is(base::ErrDeadlineExceeded)) << ws.error().text();
    };
    auto relaySide = [&]() -> asio::awaitable<void> {
      auto ws = co_await server.nextSession();
      std::array<std::uint8_t, 64> buf;
      // The read must fail without a CloseError: Connect drops the connection when time runs out
      // and does not go through a close handshake.
      auto r = co_await ws->readSome(buf);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().as<CloseError>(), nullptr) << "expected a drop, got " << r.error().text();
    };
    co_await (client() && relaySide());

    // The caller's cancellation.
    auto waiting = ctx.withCancel();
    auto cancelled = [&]() -> asio::awaitable<void> {
      Relay relay{server.url(), "t"};
      auto ws = co_await Connect(waiting, relay, "connect", "a", 5s);
      ASSERT_FALSE(ws);
      EXPECT_TRUE(ws.error().is(base::ErrCanceled)) << ws.error().text();
    };
    auto canceller = [&]() -> asio::awaitable<void> {
      (void)co_await server.nextSession();
      // Cancels only once the server has the session, so the cancellation meets a Connect that has
      // already reached the relay.
      waiting.cancel();
    };
    co_await (cancelled() && canceller());
  }());
}

// A wss relay as it looks behind a TLS-terminating proxy that passes TLS 1.3 early data on
// (HAProxy with allow-0rtt): it sends session tickets, takes early data, and answers an upgrade
// request that came in early data 425 Too Early, as the relay answers one the proxy marked;
// with tooEarlyAlways, every request. Each request is recorded with whether it came early and
// its answer; a 101 is a session.
class EarlyDataRelay {
 public:
  struct Seen {
    std::string target, authorization;
    bool early = false;
    int status = 0;
  };

  EarlyDataRelay(asio::io_context& io, const TestCert& cert) : st_(std::make_shared<State>(io, cert)) {
    SSL_CTX* c = st_->tls->native_handle();
    SSL_CTX_clear_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_options(c, SSL_OP_NO_ANTI_REPLAY);
    SSL_CTX_set_max_early_data(c, 16384);
    SSL_CTX_set_recv_max_early_data(c, 16384);
    asio::co_spawn(io, acceptLoop(st_), asio::detached);
  }
  ~EarlyDataRelay() {
    boost::system::error_code ec;
    st_->acceptor.close(ec);
  }
  std::string url() const { return "wss://localhost:" + std::to_string(st_->acceptor.local_endpoint().port()); }
  void tooEarlyAlways(bool on) { st_->tooEarlyAlways = on; }
  const std::vector<Seen>& seen() const { return st_->seen; }
  // The server end of the next session.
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
    State(asio::io_context& io, const TestCert& cert)
        : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), wake(io.get_executor()), tls(serverTLS(cert)) {}
    tcp::acceptor acceptor;
    base::WakeEvent wake;
    std::shared_ptr<ssl::context> tls;
    bool tooEarlyAlways = false;
    std::vector<Seen> seen;
    std::deque<WebSocketPtr> sessions;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
    wire::TLSSocket tls(std::move(sock), *st->tls);
    if (co_await tls.acceptEarly()) co_return;
    beast::flat_buffer buf;
    Request req;
    auto [ec, n] = co_await http::async_read(tls, buf, req, kTuple);
    if (ec) co_return;
    Seen s{std::string(req.target()), std::string(req[http::field::authorization]), tls.earlyData(), 101};
    if (s.early || st->tooEarlyAlways) {
      s.status = 425;
      st->seen.push_back(s);
      // As a proxy's answer from behind it, after the client's Finished and so after the
      // session tickets that follow it: the client holds a ticket when the 425 comes.
      if (tls.inEarlyData() && co_await tls.finishHandshake()) co_return;
      const std::string res = "HTTP/1.1 425 Too Early\r\nContent-Length: 10\r\nConnection: close\r\n\r\ntoo early\n";
      co_await wire::writeAll(tls, asio::buffer(res));
      // Until the client hangs up, so that the answer is not cut short by a reset.
      std::array<char, 64> drain;
      for (;;) {
        auto [rec, rn] = co_await tls.async_read_some(asio::buffer(drain), kTuple);
        if (rec) break;
      }
      co_return;
    }
    st->seen.push_back(s);
    auto c = std::make_shared<Conn<wire::TLSSocket>>(st->tls, std::move(tls));
    if (!co_await c->accept(req)) co_return;
    st->sessions.push_back(c);
    st->wake.notify();
  }

  std::shared_ptr<State> st_;
};

// A dial that may send early data and is answered 425 Too Early (the proxy passed the early
// data on, and the relay would not act on it) starts again once after a full handshake: the
// request is served once, from the retry, which carries no early data. A second 425 is the
// dial's refusal, not one more try.
TEST_F(RelayDialTest, TooEarlyDialsOnceMoreWithoutEarlyData) {
  TestCert cert = makeCert({"localhost"});
  EarlyDataRelay relay(io, cert);
  auto link = clientTLS(cert);
  wire::pinKeyExchange(link->native_handle());
  keepRelayTickets(link->native_handle());
  forgetRelayTickets();
  const std::string path = "/v1/agent/abc/session/s1";
  runAsync(io, [&]() -> asio::awaitable<void> {
    DialOptions o;
    o.tls = link;
    o.earlyData = true;
    bool sentEarly = true;
    o.sentEarly = &sentEarly;
    // No ticket yet: a full handshake, the request after it; the relay's ticket is kept.
    auto first = co_await dialWebSocket(ctx, relay.url() + path, "x", nullptr, o);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(sentEarly);
    ASSERT_EQ(relay.seen().size(), 1u);
    EXPECT_FALSE(relay.seen()[0].early);
    (void)co_await relay.nextSession();

    // With the ticket the request goes as early data, is answered 425, and goes once more.
    sentEarly = true;
    HandshakeResponse refused;
    auto ws = co_await dialWebSocket(ctx, relay.url() + path, "TolvaneAgent key.1.sig", &refused, o);
    ASSERT_TRUE(ws) << ws.error().text();
    EXPECT_FALSE(sentEarly);
    EXPECT_EQ(refused.status, 0);
    ASSERT_EQ(relay.seen().size(), 3u);
    for (std::size_t i : {1u, 2u}) {
      EXPECT_EQ(relay.seen()[i].target, path) << i;
      EXPECT_EQ(relay.seen()[i].authorization, "TolvaneAgent key.1.sig") << i;
    }
    EXPECT_TRUE(relay.seen()[1].early);
    EXPECT_EQ(relay.seen()[1].status, 425);
    EXPECT_FALSE(relay.seen()[2].early);
    EXPECT_EQ(relay.seen()[2].status, 101);
    // The retry's connection is the session, and it carries messages.
    auto served = co_await relay.nextSession();
    const std::string hello = "hello";
    auto w = co_await (*ws)->write(MessageType::Text, base::asBytes(hello));
    ASSERT_TRUE(w) << w.error().text();
    auto m = co_await readMessage(*served, 4096);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->bytes, hello);

    // Answered 425 again without early data: refused, after exactly one more connection.
    relay.tooEarlyAlways(true);
    auto again = co_await dialWebSocket(ctx, relay.url() + path, "TolvaneAgent key.1.sig", &refused, o);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "websocket: upgrade refused: 425 Too Early");
    EXPECT_EQ(refused.status, 425);
    EXPECT_EQ(refused.body, "too early\n");
    ASSERT_EQ(relay.seen().size(), 5u);
    EXPECT_TRUE(relay.seen()[3].early);
    EXPECT_FALSE(relay.seen()[4].early);
    EXPECT_EQ(relay.seen()[4].status, 425);
  }());
  forgetRelayTickets();
}

}  // namespace
}  // namespace tolvane::tunnel
