#include "tunnel/websocket.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "fixture.h"

namespace tolvane::tunnel {
namespace {

using namespace testing;

TEST(WebSocketURL, SchemesPortsAndTargets) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
  } cases[] = {
      {"wss://relay.example", true, "relay.example", "443", "relay.example", "/"},
      {"HTTPS://relay.example/prefix/v1/x?a=b#frag", true, "relay.example", "443", "relay.example", "/prefix/v1/x?a=b"},
      {"ws://10.0.0.2:8080/v1", false, "10.0.0.2", "8080", "10.0.0.2:8080", "/v1"},
      {"http://[::1]:81?q", false, "::1", "81", "[::1]:81", "/?q"},
  };
  for (const auto& c : cases) {
    auto u = parseWebSocketURL(c.url);
    EXPECT_TRUE(u) << c.url << ": " << u.error().text();
    if (!u) continue;
    EXPECT_EQ(u->secure, c.secure) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  for (const char* bad : {"relay.example", "ftp://relay.example", "wss://", "wss://:443", "ws://host:0", "ws://host:99999",
                          "ws://host:", "wss://user:pw@relay.example", "ws://[::1"}) {
    EXPECT_FALSE(parseWebSocketURL(bad)) << bad;
  }
}

TEST(ProxyFromEnvironment, FollowsTheUsualVariables) {
  EnvGuard env;
  auto proxyFor = [](bool secure, const char* host, const char* port) -> std::string {
    auto p = proxyFromEnvironment(secure, host, port);
    if (!p) return "error";
    if (!*p) return "direct";
    std::string s = (*p)->host + ":" + (*p)->port;
    if ((*p)->hasAuth) s = (*p)->user + "/" + (*p)->password + "@" + s;
    return s;
  };
  EXPECT_EQ(proxyFor(true, "relay.example", "443"), "direct");

  env.set("HTTPS_PROXY", "http://u%20x:p%40ss@proxy.corp:3128");
  // The upper-case name wins where the lower-case one is a variable of its own.
  if (!caseBlindEnvironment()) env.set("https_proxy", "http://lower.corp:1");
  env.set("http_proxy", "plain.corp");
  env.set("NO_PROXY", "internal.example, .svc.local ,10.0.0.0/8, 192.168.1.5, other.example:8443, [fd00::1]");
  struct Case {
    bool secure;
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {true, "relay.example", "443", "u x/p@ss@proxy.corp:3128"},
      {false, "relay.example", "80", "plain.corp:80"},
      {true, "localhost", "443", "direct"},
      {true, "127.0.0.1", "443", "direct"},
      {true, "::1", "443", "direct"},
      {true, "internal.example", "443", "direct"},
      {true, "a.internal.example", "443", "direct"},
      {true, "notinternal.example", "443", "u x/p@ss@proxy.corp:3128"},
      {true, "svc.local", "443", "u x/p@ss@proxy.corp:3128"},
      {true, "relay.svc.local", "443", "direct"},
      {true, "10.20.30.40", "443", "direct"},
      {true, "11.0.0.1", "443", "u x/p@ss@proxy.corp:3128"},
      {true, "192.168.1.5", "443", "direct"},
      {true, "other.example", "8443", "direct"},
      {true, "other.example", "443", "u x/p@ss@proxy.corp:3128"},
      {true, "fd00::1", "443", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyFor(c.secure, c.host, c.port), c.want) << c.host << ":" << c.port;

  env.set("NO_PROXY", "*");
  EXPECT_EQ(proxyFor(true, "relay.example", "443"), "direct");
  env.set("NO_PROXY", "");
  env.set("HTTPS_PROXY", "socks5://proxy.corp:1080");
  EXPECT_EQ(proxyFor(true, "relay.example", "443"), "error");
}

class WebSocketTest : public ::testing::Test {
 protected:
  asio::io_context io;
  base::Context ctx = base::Context::background(io.get_executor());
  TestServer server{io};

  asio::awaitable<std::pair<WebSocketPtr, WebSocketPtr>> connectPair() { return testing::connectPair(ctx, server); }
};

TEST_F(WebSocketTest, UpgradeCarriesOnlyAuthorization) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto c = co_await dialWebSocket(ctx, "http://127.0.0.1:" + std::to_string(server.port()) + "/pre/v1/x?y=1",
                                    "TolvaneAgent abc");
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_EQ(server.requests().size(), 1u);
    const Request& req = server.requests()[0];
    EXPECT_EQ(req.target(), "/pre/v1/x?y=1");
    EXPECT_EQ(req[http::field::authorization], "TolvaneAgent abc");
    std::set<std::string> names;
    for (const auto& f : req) names.insert(std::string(f.name_string()));
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                           "Authorization"}));
  }());
}

TEST_F(WebSocketTest, MessagesArriveInPiecesWithTheirType) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair();
    auto client = connected.first;
    auto peer = connected.second;
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    EXPECT_TRUE(co_await peer->write(MessageType::Binary, bytesOf(big)));
    EXPECT_TRUE(co_await peer->write(MessageType::Text, bytesOf("hi")));
    EXPECT_TRUE(co_await peer->write(MessageType::Binary, {}));

    std::array<std::uint8_t, 1000> buf;
    std::string got;
    for (;;) {
      auto p = co_await client->readSome(buf);
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(p->type, MessageType::Binary);
      EXPECT_LE(p->size, buf.size());
      got.append(reinterpret_cast<const char*>(buf.data()), p->size);
      if (p->done) break;
    }
    EXPECT_EQ(got, big);
    auto text = co_await client->readSome(buf);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->type, MessageType::Text);
    EXPECT_EQ(text->size, 2u);
    EXPECT_TRUE(text->done);
    auto empty = co_await client->readSome(buf);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->type, MessageType::Binary);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_TRUE(empty->done);
  }());
}

// A message longer than the limit is read to its end (many pieces) and dropped; the one after
// it arrives whole, and one exactly at the limit is kept.
TEST_F(WebSocketTest, ReadMessageKeepsWholeMessagesUpToItsLimit) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair();
    auto client = connected.first;
    auto peer = connected.second;
    EXPECT_TRUE(co_await peer->write(MessageType::Text, bytesOf(std::string(10001, 'x'))));
    EXPECT_TRUE(co_await peer->write(MessageType::Text, bytesOf(std::string(10000, 'y'))));
    EXPECT_TRUE(co_await peer->write(MessageType::Binary, bytesOf("after")));

    auto longer = co_await readMessage(*client, 10000);
    ASSERT_TRUE(longer) << longer.error().text();
    EXPECT_TRUE(longer->tooLong);
    EXPECT_EQ(longer->type, MessageType::Text);
    EXPECT_EQ(longer->bytes, "");
    auto atLimit = co_await readMessage(*client, 10000);
    ASSERT_TRUE(atLimit);
    EXPECT_FALSE(atLimit->tooLong);
    EXPECT_EQ(atLimit->bytes, std::string(10000, 'y'));
    auto after = co_await readMessage(*client, 10000);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->tooLong);
    EXPECT_EQ(after->type, MessageType::Binary);
    EXPECT_EQ(after->bytes, "after");
    // A failure comes back as the read's error.
    auto [closing, closed] = co_await (peer->close(1000, "bye") && readMessage(*client, 10000));
    EXPECT_TRUE(closing) << closing.error().text();
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().as<CloseError>(), nullptr) << closed.error().text();
  }());
}

TEST_F(WebSocketTest, LargestIncomingMessageIsOneMiB) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair();
    auto client = connected.first;
    auto peer = connected.second;
    std::vector<std::uint8_t> msg(kMaxMessage, 0x5a);
    std::size_t total = 0;
    auto reader = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto p = co_await client->readSome(buf);
        ASSERT_TRUE(p) << p.error().text();
        total += p->size;
        if (p->done) break;
      }
    };
    co_await (peer->write(MessageType::Binary, msg) && reader());
    EXPECT_EQ(total, kMaxMessage);

    msg.push_back(0x5a);
    auto writeBig = [&]() -> asio::awaitable<void> { (void)co_await peer->write(MessageType::Binary, msg); };
    auto refuse = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto p = co_await client->readSome(buf);
        if (!p) {
          EXPECT_NE(p.error().text().find("larger than 1048576"), std::string::npos) << p.error().text();
          break;
        }
        ASSERT_FALSE(p->done) << "a message over the limit was accepted";
      }
    };
    co_await (writeBig() && refuse());
  }());
}

TEST_F(WebSocketTest, ConcurrentWritersKeepMessagesWhole) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair();
    auto client = connected.first;
    auto peer = connected.second;
    constexpr int kWriters = 4, kEach = 40;
    std::map<int, int> seen;
    int pongsOK = 0;
    auto writer = [&](int id) -> asio::awaitable<void> {
      std::vector<std::uint8_t> msg(20000 + id * 1000, std::uint8_t(id));
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(co_await client->write(id % 2 ? MessageType::Binary : MessageType::Text, msg));
      }
    };
    auto pinger = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        if (co_await client->ping(5s)) ++pongsOK;
      }
    };
    // Pongs are read by the client's reader; it ends when the peer closes.
    auto clientReader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 256> buf;
      while (co_await client->readSome(buf)) {
      }
    };
    // The peer reads (and so answers pings) until the client closes.
    auto peerReader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await readMessage(*peer, kMaxMessage);
        if (!m) {
          EXPECT_NE(m.error().as<CloseError>(), nullptr) << m.error().text();
          co_return;
        }
        int id = std::uint8_t(m->bytes[0]);
        EXPECT_EQ(m->bytes.size(), std::size_t(20000 + id * 1000));
        EXPECT_EQ(m->bytes.find_first_not_of(char(id)), std::string::npos) << "message of writer " << id << " mixed";
        EXPECT_EQ(m->type, id % 2 ? MessageType::Binary : MessageType::Text);
        ++seen[id];
      }
    };
    auto work = [&]() -> asio::awaitable<void> {
      co_await (writer(0) && writer(1) && writer(2) && writer(3) && pinger());
      EXPECT_TRUE(co_await client->close(1000, "done"));
    };
    co_await (work() && clientReader() && peerReader());
    for (int id = 0; id < kWriters; ++id) EXPECT_EQ(seen[id], kEach) << id;
    EXPECT_EQ(pongsOK, 5);
  }());
}

// Messages written in place (masked there) while the reader answers the peer's pings: every
// pong and every message must arrive whole.
TEST_F(WebSocketTest, OwnedWritesAndPongsStayWhole) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair();
    auto client = connected.first;
    auto peer = connected.second;
    constexpr int kEach = 30;
    constexpr std::size_t kSize = 300000;  // more than a socket takes at once
    int received = 0, pongs = 0;
    auto writer = [&](int id) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(kMessageHeadroom + kSize);
      for (int i = 0; i < kEach; ++i) {
        std::fill(buf.begin() + kMessageHeadroom, buf.end(), std::uint8_t(id));  // masking changed it
        EXPECT_TRUE(co_await client->writeOwned(MessageType::Binary, std::span(buf).subspan(kMessageHeadroom)));
      }
    };
    auto clientReader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 256> buf;
      while (co_await client->readSome(buf)) {
      }
    };
    auto peerPinger = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 40; ++i) {
        if (co_await peer->ping(5s)) ++pongs;
      }
    };
    auto peerReader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await readMessage(*peer, kMaxMessage);
        if (!m) {
          EXPECT_NE(m.error().as<CloseError>(), nullptr) << m.error().text();
          co_return;
        }
        ASSERT_EQ(m->bytes.size(), kSize);
        int id = std::uint8_t(m->bytes[0]);
        EXPECT_EQ(m->bytes.find_first_not_of(char(id)), std::string::npos) << "message of writer " << id << " mixed";
        ++received;
      }
    };
    auto work = [&]() -> asio::awaitable<void> {
      co_await (writer(1) && writer(2) && peerPinger());
      EXPECT_TRUE(co_await client->close(1000, "done"));
    };
    co_await (work() && clientReader() && peerReader());
    EXPECT_EQ(received, 2 * kEach);
    EXPECT_EQ(pongs, 40);
  }());
}

// A 101 is not enough: the answer must be a WebSocket upgrade for the key we sent. And a
// request that would carry a line break is never sent.
TEST_F(WebSocketTest, UpgradeAnswersAreChecked) {
  struct Case {
    const char* name;
    std::string answer;
    const char* error;
  };
  const std::string ok = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  const Case cases[] = {
      {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n" + ok + "KEY\r\n\r\n", "not HTTP/1.1"},
      {"no Connection: upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: KEY\r\n\r\n",
       "Connection"},
      {"another protocol", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: KEY\r\n\r\n",
       "Upgrade"},
      {"no accept key", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "Sec-WebSocket-Accept"},
      {"accept key of another key", "HTTP/1.1 101 Switching Protocols\r\n" + ok + "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "Sec-WebSocket-Accept"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "bad upgrade answer"},
      {"a second, wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\n" + ok + "KEY\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "Sec-WebSocket-Accept"},
      {"an extension not asked for",
       "HTTP/1.1 101 Switching Protocols\r\n" + ok + "KEY\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "extension"},
      {"a subprotocol not asked for", "HTTP/1.1 101 Switching Protocols\r\n" + ok + "KEY\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
       "subprotocol"},
  };
  runAsync(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      server.refuseWith([&](const Request& req) {
        beast::websocket::detail::sec_ws_accept_type accept;
        beast::websocket::detail::make_sec_ws_accept(accept, req[http::field::sec_websocket_key]);
        std::string a = c.answer;
        if (auto at = a.find("KEY"); at != std::string::npos) a.replace(at, 3, std::string(accept.data(), accept.size()));
        return std::optional<std::string>(a);
      });
      auto ws = co_await dialWebSocket(ctx, server.url(), "x");
      EXPECT_FALSE(ws) << c.name;
      if (!ws) {
        EXPECT_NE(ws.error().text().find(c.error), std::string::npos) << c.name << ": " << ws.error().text();
      }
    }
    // The control case: the same server, answering as it should, is accepted.
    server.refuseWith([&](const Request& req) {
      beast::websocket::detail::sec_ws_accept_type accept;
      beast::websocket::detail::make_sec_ws_accept(accept, req[http::field::sec_websocket_key]);
      return std::optional<std::string>("HTTP/1.1 101 Switching Protocols\r\n" + ok + std::string(accept.data(), accept.size()) +
                                        "\r\n\r\n");
    });
    auto good = co_await dialWebSocket(ctx, server.url(), "x");
    EXPECT_TRUE(good) << good.error().text();

    const std::size_t before = server.requests().size();
    auto injected = co_await dialWebSocket(ctx, server.url() + "/v1?a=1\r\nX-Evil: 1", "x");
    ASSERT_FALSE(injected);
    auto badAuth = co_await dialWebSocket(ctx, server.url(), "x\r\nX-Evil: 1");
    ASSERT_FALSE(badAuth);
    EXPECT_EQ(server.requests().size(), before) << "a request with a line break was sent";
  }());
}

TEST_F(WebSocketTest, PingWaitsForThePong) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair();
    auto client = connected.first;
    auto peer = connected.second;
    // Nobody reads on the peer's side, so no pong comes back.
    std::array<std::uint8_t, 64> buf;
    auto clientReader = [&]() -> asio::awaitable<void> { (void)co_await client->readSome(buf); };
    Result<void> pinged;
    auto pingThenDrop = [&]() -> asio::awaitable<void> {
      pinged = co_await client->ping(50ms);
      client->abort();
    };
    co_await (pingThenDrop() && clientReader());
    ASSERT_FALSE(pinged);
    EXPECT_TRUE(pinged.error().is(base::ErrDeadlineExceeded)) << pinged.error().text();
  }());
}

TEST_F(WebSocketTest, CloseCarriesStatusAndReason) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair();
    auto client = connected.first;
    auto peer = connected.second;
    Result<void> closed;
    Error seen;
    auto closer = [&]() -> asio::awaitable<void> { closed = co_await client->close(1001, "ping timeout"); };
    auto peerReader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 64> buf;
      auto r = co_await peer->readSome(buf);
      if (!r) seen = r.error();
    };
    co_await (closer() && peerReader());
    EXPECT_TRUE(closed) << closed.error().text();
    const auto* c = seen.as<CloseError>();
    ASSERT_NE(c, nullptr) << seen.text();
    EXPECT_EQ(c->code, 1001);
    EXPECT_EQ(c->reason, "ping timeout");
    EXPECT_EQ(seen.text(), "websocket: close 1001 ping timeout");
    // Nothing more goes out after a close.
    auto again = co_await client->write(MessageType::Text, bytesOf("late"));
    EXPECT_FALSE(again);
    EXPECT_FALSE(co_await client->close(1000, ""));
  }());
}

// A reason longer than a close frame holds is cut between characters, so the peer still gets
// valid UTF-8 (a cut inside a character fails the connection with 1007 instead).
TEST_F(WebSocketTest, ALongCloseReasonIsCutBetweenCharacters) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair();
    auto client = connected.first;
    auto peer = connected.second;
    std::string reason;
    for (int i = 0; i < 70; ++i) reason += "\xc3\xa9";  // é: 140 bytes
    Error seen;
    auto peerReader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 64> buf;
      auto r = co_await peer->readSome(buf);
      if (!r) seen = r.error();
    };
    auto closed = co_await (client->close(1000, reason) && peerReader());
    EXPECT_TRUE(closed) << closed.error().text();
    const auto* c = seen.as<CloseError>();
    ASSERT_NE(c, nullptr) << seen.text();
    EXPECT_EQ(c->code, 1000);
    EXPECT_EQ(c->reason, reason.substr(0, 122));  // 61 whole characters of the 123 bytes' room
  }());
}

TEST_F(WebSocketTest, AbortEndsPendingAndLaterOperations) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto connected = co_await connectPair();
    auto client = connected.first;
    auto peer = connected.second;
    std::array<std::uint8_t, 64> buf;
    Error pending;
    auto reader = [&]() -> asio::awaitable<void> {
      auto r = co_await client->readSome(buf);
      if (!r) pending = r.error();
    };
    auto aborter = [&]() -> asio::awaitable<void> {
      co_await asio::post(asio::use_awaitable);
      client->abort();
    };
    co_await (reader() && aborter());
    EXPECT_TRUE(pending.is(base::ErrClosedConn)) << pending.text();
    auto w = co_await client->write(MessageType::Binary, bytesOf("x"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(base::ErrClosedConn));
    // The peer sees a dropped connection, not a close.
    auto r = co_await peer->readSome(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().as<CloseError>(), nullptr);
  }());
}

TEST_F(WebSocketTest, CancellationAbortsTheDial) {
  server.silent();
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto dialCtx = ctx.withTimeout(50ms);
    auto c = co_await dialWebSocket(dialCtx, server.url(), "x");
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(base::ErrDeadlineExceeded)) << c.error().text();
  }());
}

// A TLS WebSocket server that echoes one message and records the name the client asked for.
asio::awaitable<void> tlsEcho(tcp::acceptor& acceptor, std::shared_ptr<ssl::context> tls, std::string& sni) {
  auto [ec, sock] = co_await acceptor.async_accept(kTuple);
  if (ec) co_return;
  beast::websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), *tls);
  auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
  if (hec) co_return;
  const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
  sni = name ? name : "";
  auto [aec] = co_await ws.async_accept(kTuple);
  if (aec) co_return;
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws.async_read(buf, kTuple);
  if (rec) co_return;
  ws.text(ws.got_text());
  co_await ws.async_write(buf.data(), kTuple);
  co_await ws.async_close(beast::websocket::close_code::normal, kTuple);
}

class SecureWebSocketTest : public ::testing::Test {
 protected:
  asio::io_context io;
  base::Context ctx = base::Context::background(io.get_executor());
  TestCert cert = makeCert({"localhost", "relay.tolvane-test.invalid"});
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string port = std::to_string(acceptor.local_endpoint().port());
  std::string sni;
  EnvGuard env;

  asio::awaitable<Result<std::string>> echo(std::string url) {
    asio::co_spawn(io, tlsEcho(acceptor, serverTLS(cert), sni), asio::detached);
    // Named, not braced in the call: GCC 12 destroys a braced argument of a co_awaited call twice.
    DialOptions opts{clientTLS(cert)};
    auto c = co_await dialWebSocket(ctx, url, "x", nullptr, opts);
    if (!c) co_return c.error();
    if (auto w = co_await (*c)->write(MessageType::Text, bytesOf("over tls")); !w) co_return w.error();
    auto m = co_await readMessage(**c, 100);
    if (!m) co_return m.error();
    co_return m->bytes;
  }
};

TEST_F(SecureWebSocketTest, VerifiesTheRelayName) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto ok = co_await echo("wss://localhost:" + port + "/v1");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, "over tls");
    EXPECT_EQ(sni, "localhost");

    // The certificate names no IP address.
    auto wrong = co_await echo("wss://127.0.0.1:" + port + "/v1");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().text().find("certificate verify failed"), std::string::npos) << wrong.error().text();
    acceptor.close();
  }());
}

TEST_F(SecureWebSocketTest, ReachesTheRelayThroughAProxy) {
  TestProxy proxy(io);
  env.set("HTTPS_PROXY", "http://tunnel%20user:s3cret@" + proxy.address());
  env.set("NO_PROXY", "other.invalid");
  runAsync(io, [&]() -> asio::awaitable<void> {
    // The name does not resolve here: only the proxy can reach it.
    auto ok = co_await echo("wss://relay.tolvane-test.invalid:" + port + "/v1");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, "over tls");
    EXPECT_EQ(sni, "relay.tolvane-test.invalid");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target(), "relay.tolvane-test.invalid:" + port);
    EXPECT_EQ(proxy.requests()[0][http::field::proxy_authorization],
              "Basic " + base::base64Std(base::asBytes("tunnel user:s3cret")));

    proxy.refuseWith("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    auto refused = co_await dialWebSocket(ctx, "wss://relay.tolvane-test.invalid:" + port + "/v1", "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("407 Proxy Authentication Required"), std::string::npos)
        << refused.error().text();
    acceptor.close();
  }());
}

TEST_F(WebSocketTest, PlainConnectionsUseHTTPProxy) {
  EnvGuard env;
  TestProxy proxy(io);
  env.set("http_proxy", proxy.address());
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto c = co_await dialWebSocket(ctx, "ws://relay.tolvane-test.invalid:" + std::to_string(server.port()) + "/x", "y");
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(server.requests().at(0)[http::field::host], "relay.tolvane-test.invalid:" + std::to_string(server.port()));
  }());
}

}  // namespace
}  // namespace tolvane::tunnel

namespace tolvane::tunnel {
namespace {

using namespace testing;

// A frame as a server writes it (unmasked unless a key is given).
std::string frameOf(std::uint8_t first, std::string_view payload, const char* key = nullptr) {
  std::string f(1, char(first));
  std::uint8_t maskBit = key ? 0x80 : 0;
  if (payload.size() < 126) {
    f += char(maskBit | payload.size());
  } else {
    f += char(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += char(std::uint64_t(payload.size()) >> (8 * i));
  }
  if (key) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += key ? char(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

// The frames a client sent, unmasked: (first byte, payload); false in .second when one was
// not masked.
std::pair<std::vector<std::pair<std::uint8_t, std::string>>, bool> clientFrames(std::string_view in) {
  std::vector<std::pair<std::uint8_t, std::string>> out;
  bool allMasked = true;
  while (in.size() >= 2) {
    std::uint8_t b0 = in[0], b1 = in[1];
    std::size_t len = b1 & 0x7f, at = 2;
    if (len >= 126) break;  // only small frames are expected here
    allMasked &= (b1 & 0x80) != 0;
    const std::size_t keyLen = (b1 & 0x80) ? 4 : 0;
    if (in.size() < at + keyLen + len) break;
    std::string p(in.substr(at + keyLen, len));
    for (std::size_t i = 0; keyLen && i < len; ++i) p[i] = char(p[i] ^ in[at + i % 4]);
    out.emplace_back(b0, std::move(p));
    in.remove_prefix(at + keyLen + len);
  }
  return {out, allMasked};
}

// A server that upgrades one connection and sends `frames` in the same write as its 101
// answer, then keeps what the client sends until it closes.
struct RawServer {
  explicit RawServer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  asio::awaitable<void> serve(std::string frames) {
    auto [aec, sock] = co_await acceptor.async_accept(kTuple);
    if (aec) co_return;
    std::string req;
    std::array<char, 4096> buf;
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      req.append(buf.data(), n);
    }
    auto at = req.find("Sec-WebSocket-Key: ");
    auto key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
    beast::websocket::detail::sec_ws_accept_type accept;
    beast::websocket::detail::make_sec_ws_accept(accept, key);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n" + frames;
    co_await asio::async_write(sock, asio::buffer(answer), kTuple);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      received.append(buf.data(), n);
    }
  }

  tcp::acceptor acceptor;
  std::string received;
};

class OwnFramesTest : public ::testing::Test {
 protected:
  asio::io_context io;
  base::Context ctx = base::Context::background(io.get_executor());
  RawServer server{io};
};

// Frames that came with the upgrade answer, fragments, a ping on the way (answered with a
// masked pong), and a close with code and reason that is answered with its code.
TEST_F(OwnFramesTest, ReadsWhatCameWithTheAnswerAndAnswersControlFrames) {
  std::string big(70000, 'b');
  std::string frames = frameOf(0x81, "hi") + frameOf(0x02, "par") + frameOf(0x89, "ping!") + frameOf(0x80, "ts") +
                       frameOf(0x82, big) + frameOf(0x88, std::string("\x0f\xa0", 2) + "bye");
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto client = [&]() -> asio::awaitable<void> {
      auto ws = co_await dialWebSocket(ctx, server.url(), "Bearer t");
      EXPECT_TRUE(ws) << ws.error().text();
      if (!ws) co_return;
      std::vector<std::pair<MessageType, std::string>> got;
      std::string cur;
      std::array<std::uint8_t, 1000> buf;  // smaller than the big message: it comes in pieces
      Result<Piece> p;
      while ((p = co_await (*ws)->readSome(buf))) {
        cur.append(reinterpret_cast<const char*>(buf.data()), p->size);
        if (p->done) got.emplace_back(p->type, std::exchange(cur, {}));
      }
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0], std::make_pair(MessageType::Text, std::string("hi")));
      EXPECT_EQ(got[1], std::make_pair(MessageType::Binary, std::string("parts")));
      EXPECT_EQ(got[2].second, big);
      const auto* c = p.error().as<CloseError>();
      ASSERT_NE(c, nullptr) << p.error().text();
      EXPECT_EQ(c->code, 4000);
      EXPECT_EQ(c->reason, "bye");
      EXPECT_FALSE(co_await (*ws)->write(MessageType::Binary, base::asBytes("late")));
    };
    co_await (server.serve(frames) && client());
  }());
  auto [sent, masked] = clientFrames(server.received);
  EXPECT_TRUE(masked);
  EXPECT_EQ(sent.size(), 2u) << server.received.size();
  if (sent.size() != 2) return;
  EXPECT_EQ(sent[0], std::make_pair(std::uint8_t(0x8a), std::string("ping!")));
  EXPECT_EQ(sent[1], std::make_pair(std::uint8_t(0x88), std::string("\x0f\xa0", 2)));
}

// A broken frame from the relay fails the read with words naming what is wrong, and the
// connection with the close code the protocol asks for.
TEST_F(OwnFramesTest, BrokenFramesFailTheConnection) {
  struct Case {
    const char* name;
    std::string frames;
    const char* error;  // part of the read error's text
    std::uint16_t code;
  };
  std::string tooBig = frameOf(0x02, std::string(600000, 'x')) + frameOf(0x80, std::string(600000, 'x'));
  const Case cases[] = {
      {"masked", frameOf(0x82, "abc", "kkkk"), "masked", 1002},
      {"reserved bits", frameOf(0xc2, "abc"), "reserved", 1002},
      {"unknown opcode", frameOf(0x83, "abc"), "opcode", 1002},
      {"continuation first", frameOf(0x80, "abc"), "continuation", 1002},
      {"new message inside one", frameOf(0x02, "a") + frameOf(0x82, "b"), "data frame", 1002},
      {"fragmented ping", frameOf(0x09, "p"), "control", 1002},
      {"text not UTF-8", frameOf(0x81, "\xc3\x28"), "payload", 1007},
      {"over 1 MiB", tooBig, "larger than 1048576 bytes", 1009},
      // Headers alone: each is broken before any payload could come.
      {"ping with a 16-bit length", std::string("\x89\x7e\x00\x7e", 4), "control", 1002},
      {"64-bit length with its top bit set", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), "size", 1002},
      {"close 5000", frameOf(0x88, std::string("\x13\x88", 2)), "close", 1002},
  };
  for (const auto& c : cases) {
    RawServer srv(io);
    Error readErr;
    runAsync(io, [&]() -> asio::awaitable<void> {
      auto client = [&]() -> asio::awaitable<void> {
        auto ws = co_await dialWebSocket(ctx, srv.url(), "Bearer t");
        if (!ws) {
          readErr = ws.error();
          co_return;
        }
        std::array<std::uint8_t, 65536> buf;
        Result<Piece> p;
        while ((p = co_await (*ws)->readSome(buf))) {
        }
        readErr = p.error();
      };
      co_await (srv.serve(c.frames) && client());
    }());
    EXPECT_NE(readErr.text().find(c.error), std::string::npos) << c.name << ": " << readErr.text();
    auto [sent, masked] = clientFrames(srv.received);
    EXPECT_EQ(sent.size(), 1u) << c.name;
    EXPECT_TRUE(masked) << c.name;
    if (sent.size() != 1 || sent[0].second.size() != 2) {
      ADD_FAILURE() << c.name << ": no close frame with a code";
      continue;
    }
    EXPECT_EQ(std::uint16_t(std::uint8_t(sent[0].second[0]) << 8 | std::uint8_t(sent[0].second[1])), c.code) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::tunnel
