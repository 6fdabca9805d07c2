// Session TLS settings: one OpenSSL context per identity and role, each connection judged by
// its own key check.
#include "tunnel/tls.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "identity/identity.h"
#include "tunnel/tls_conn.h"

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

}  // namespace
}  // namespace tolvane::tunnel
