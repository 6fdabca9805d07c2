// The desktop client's error paths, against a fake agent behind the test relay.
#include "tunnel/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "identity/identity.h"
#include "tunnel/stream.h"
#include "asio_tls.h"

namespace tolvane::tunnel {
namespace {

using namespace testing;

using AgentPart = std::function<asio::awaitable<void>(AsioTLS&)>;

// The agent's end of one session: takes the next connection the relay accepted, says "ready"
// for the relay, runs TLS as the server with the agent's identity, then plays `part`.
asio::awaitable<void> fakeAgent(base::Context ctx, TestServer& server, identity::IdentityPtr id, AgentPart part) {
  auto ws = co_await server.nextSession();
  const std::string ready = R"({"type":"ready"})";
  (void)co_await ws->write(MessageType::Text, bytesOf(ready));
  auto stream = std::make_shared<Stream>(ctx, ws);
  auto cfg = serverTLSConfig(*id, [](std::span<const std::uint8_t>) { return Error(); });
  if (!cfg) throw std::runtime_error(cfg.error().text());
  AsioTLS tls(*stream, *cfg->ctx);
  cfg->attach(tls.native_handle());
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
  if (!ec) co_await part(tls);
  stream->Abort();
}

// Reads until the device is gone.
asio::awaitable<void> drain(AsioTLS& tls) {
  std::array<char, 256> buf;
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

// Writes text, then waits for the device to go.
asio::awaitable<void> writeText(AsioTLS& tls, std::string text) {
  (void)co_await asio::async_write(tls, asio::buffer(text), kTuple);
  co_await drain(tls);
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    agentID = *identity::Generate();
    device.relay = Relay{server.url(), "t"};
    device.Identity = *identity::Generate();
    device.timings.greeting = 300ms;
  }
  pairing::Invite invite() const {
    pairing::Invite inv;
    inv.Relay = server.url();
    inv.AgentKey = agentID->PublicKey();
    inv.Secret = base::Bytes(16, 7);
    return inv;
  }

  asio::io_context io;
  base::Context ctx = base::Context::background(io.get_executor());
  TestServer server{io};
  identity::IdentityPtr agentID;
  Client device;
};

TEST_F(ClientTest, OpenFailures) {
  struct Case {
    std::string name;
    bool otherKey;  // the device expects another agent key
    AgentPart part;
    std::string want;  // the error text; empty: any error but the pairing ones
  };
  auto other = *identity::Generate();
  const Case cases[] = {
      {"another agent's key", true, [](auto& tls) { return drain(tls); }, ErrWrongAgent.text()},
      {"no greeting", false, [](auto& tls) { return drain(tls); }, ""},
      {"unexpected greeting", false, [](auto& tls) { return writeText(tls, "\x02"); }, "unexpected greeting 0x2"},
  };
  runAsync(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto agentSide = fakeAgent(ctx, server, agentID, c.part);
      auto deviceSide = [&]() -> asio::awaitable<void> {
        auto remote = co_await device.Open(ctx, c.otherKey ? other->PublicKey() : agentID->PublicKey());
        ASSERT_FALSE(remote);
        if (c.want.empty()) {
          EXPECT_FALSE(remote.error().is(ErrNotPaired) || remote.error().is(ErrWrongAgent)) << remote.error().text();
        } else {
          EXPECT_EQ(remote.error().text(), c.want);
        }
      };
      co_await (std::move(agentSide) && deviceSide());
    }
  }());
}

// The ClientHello is made ahead, while the device waits for "ready", yet nothing of TLS may
// leave before it: a relay that never says "ready" gets no byte of it.
TEST_F(ClientTest, NoTLSBeforeReady) {
  device.timings.ready = 300ms;
  runAsync(io, [&]() -> asio::awaitable<void> {
    std::size_t binary = 0;
    bool ended = false;
    auto relaySide = [&]() -> asio::awaitable<void> {
      auto ws = co_await server.nextSession();
      std::array<std::uint8_t, 4096> buf;
      for (;;) {
        auto piece = co_await ws->readSome(buf);
        if (!piece) break;
        if (piece->type == MessageType::Binary) binary += piece->size;
      }
      ended = true;
    };
    auto deviceSide = [&]() -> asio::awaitable<void> {
      auto remote = co_await device.Open(ctx, agentID->PublicKey());
      EXPECT_FALSE(remote);
    };
    co_await (relaySide() && deviceSide());
    EXPECT_TRUE(ended);
    EXPECT_EQ(binary, 0u);
  }());
}

TEST_F(ClientTest, PairFailures) {
  struct Case {
    std::string name;
    AgentPart part;
    std::string want;       // the error text, or its start when prefix is set
    bool prefix = false;
  };
  const std::string longAnswer = std::string(5000, 'x').append(1, '\n');
  const Case cases[] = {
      {"refused without a reason", [](auto& tls) { return writeText(tls, "{\"ok\":false}\n"); }, ""},
      {"refused with a reason", [](auto& tls) { return writeText(tls, "{\"ok\":false,\"error\":\"wrong code\"}\n"); },
       "wrong code"},
      {"an answer longer than 4096 bytes", [&](auto& tls) { return writeText(tls, longAnswer); },
       "no answer from the computer: ", true},
      {"no answer", [](auto&) -> asio::awaitable<void> { co_return; }, "no answer from the computer: ", true},
      {"not JSON", [](auto& tls) { return writeText(tls, "hello\n"); }, "invalid JSON: ", true},
  };
  runAsync(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto agentSide = fakeAgent(ctx, server, agentID, [&](AsioTLS& tls) -> asio::awaitable<void> {
        // The request line first, as an agent reads it.
        std::array<char, 512> buf;
        (void)co_await tls.async_read_some(asio::buffer(buf), kTuple);
        co_await c.part(tls);
      });
      auto deviceSide = [&]() -> asio::awaitable<void> {
        auto [resp, err] = co_await device.Pair(ctx, invite(), "desk");
        ASSERT_TRUE(err);
        if (c.prefix) {
          EXPECT_TRUE(err.text().starts_with(c.want)) << err.text();
        } else {
          EXPECT_EQ(err.text(), c.want);
        }
        EXPECT_FALSE(resp.OK);
      };
      co_await (std::move(agentSide) && deviceSide());
    }
  }());
}

}  // namespace
}  // namespace tolvane::tunnel
