// Session TLS settings: one OpenSSL context per identity and role, each connection judged by
// its own key check.
#include "tunnel/tls.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include "fixture.h"
#include "identity/identity.h"
#include "tls_memory.h"
#include "tunnel/tls_conn.h"
#include "tunnel/websocket.h"

namespace tolvane::tunnel {
namespace {

using namespace testing;

class SessionTLSTest : public ::testing::Test {
 protected:
  asio::io_context io;
  base::Context ctx = base::Context::background(io.get_executor());
  TestServer server{io};
  identity::IdentityPtr agent = *identity::Generate();
  identity::IdentityPtr device = *identity::Generate();

  // A handshake between a device with `client` and the agent with `server`: the errors each
  // side reports.
  asio::awaitable<std::pair<Error, Error>> handshake(const TLSConfig& client, const TLSConfig& srv) {
    auto [cws, sws] = co_await connectPair(ctx, server);
    TLSConn c(client, NewStream(ctx, cws), ssl::stream_base::client);
    TLSConn s(srv, NewStream(ctx, sws), ssl::stream_base::server);
    auto [cec, sec] = co_await (c.handshake() && s.handshake());
    c.stream().Abort();
    s.stream().Abort();
    co_return std::make_pair(handshakeError(client, cec), handshakeError(srv, sec));
  }
};

TEST_F(SessionTLSTest, ConnectionsShareTheContextButNotTheCheck) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    const Error refusedHere = Error::make("refused by this connection's check");
    auto refusing = *serverTLSConfig(*agent, [&](std::span<const std::uint8_t>) { return refusedHere; });
    auto accepting = *serverTLSConfig(*agent, [](std::span<const std::uint8_t>) { return Error(); });
    EXPECT_EQ(refusing.ctx, accepting.ctx);
    auto client = *clientTLSConfig(*device, agent->PublicKey(), Error::make("wrong agent"));

    // Alternately, so that a verdict left behind by the connection before would show.
    for (int i = 0; i < 2; ++i) {
      auto [c1, s1] = co_await handshake(client, refusing);
      EXPECT_TRUE(s1.is(refusedHere)) << s1.text();
      (void)c1;  // with TLS 1.3 the client is done before the agent judges its certificate
      auto [c2, s2] = co_await handshake(client, accepting);
      EXPECT_FALSE(s2) << s2.text();
      EXPECT_FALSE(c2) << c2.text();
    }

    // The device side: the same context, and each connection pinned to its own agent key.
    auto other = *identity::Generate();
    auto wrong = *clientTLSConfig(*device, other->PublicKey(), Error::make("wrong agent"));
    EXPECT_EQ(wrong.ctx, client.ctx);
    auto [c3, s3] = co_await handshake(wrong, accepting);
    EXPECT_EQ(c3.text(), "wrong agent");
  }());
}

TEST_F(SessionTLSTest, AnSSLWithoutACheckRefusesThePeer) {
  runAsync(io, [&]() -> asio::awaitable<void> {
    auto srv = *serverTLSConfig(*agent, [](std::span<const std::uint8_t>) { return Error(); });
    auto client = *clientTLSConfig(*device, agent->PublicKey(), Error::make("wrong agent"));
    TLSConfig unattached;
    unattached.ctx = srv.ctx;  // the shared context, without the connection's check
    auto [c, s] = co_await handshake(client, unattached);
    EXPECT_TRUE(s);
    (void)c;
  }());
}

// Session and pairing TLS on both ends, and the relay link's client side: X25519 first and
// P-256 second, whatever this machine's OpenSSL configuration prefers (this one's puts P-384
// first); a peer with only P-256 still gets in, one with neither does not.
TEST(KeyExchangeTest, EveryContextOffersX25519ThenP256) {
  auto agent = *identity::Generate();
  auto device = *identity::Generate();
  auto srv = *serverTLSConfig(*agent, [](std::span<const std::uint8_t>) { return Error(); });
  auto cli = *clientTLSConfig(*device, agent->PublicKey(), Error::make("wrong agent"));
  const std::vector<int> pinned = {NID_X25519, NID_X9_62_prime256v1};

  struct Case {
    const char* name;
    const char* clientGroups;  // the client SSL's own list; null: the context's
    bool ok;
    int group;
  } cases[] = {
      {"ours on both ends", nullptr, true, NID_X25519},
      {"a device that prefers P-384", "P-384:X25519:P-256", true, NID_X25519},
      {"a device with only P-256", "P-256", true, NID_X9_62_prime256v1},
      {"a device with only P-384", "P-384", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testtls::handshakeInMemory(
        cli.ctx->native_handle(), srv.ctx->native_handle(),
        [&](SSL* ssl) {
          cli.attach(ssl);
          if (c.clientGroups != nullptr) SSL_set1_groups_list(ssl, c.clientGroups);
        },
        [&](SSL* ssl) { srv.attach(ssl); });
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.group, c.group);
    if (c.clientGroups == nullptr) {
      EXPECT_EQ(r.offered, pinned);
    }
    EXPECT_EQ(r.tickets, 0);
  }

  // The relay link's client side (wss), against a server that takes any group.
  SSL_CTX* any = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(any, (*agent->getCertificate())->x509.get());
  SSL_CTX_use_PrivateKey(any, (*agent->getCertificate())->key.get());
  auto r = testtls::handshakeInMemory(systemTLS()->native_handle(), any);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.offered, pinned);
  EXPECT_EQ(r.group, NID_X25519);
  SSL_CTX_free(any);
}

}  // namespace
}  // namespace tolvane::tunnel
