// The agent engine against the real relay server, in process, on loopback.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>

#include <openssl/ssl.h>

#include "agent_harness.h"
#include "base/encoding.h"
#include "pairing/window.h"
#include "tunnel/stream.h"
#include "asio_tls.h"

namespace agenttest {
namespace {

using tolvane::tunnel::Agent;
using tolvane::tunnel::Client;
namespace pairing = tolvane::pairing;
namespace tunnel = tolvane::tunnel;

// Collects exactly n bytes, however many reads that takes. If a read fails first, the result is
// what had arrived plus the error in angle brackets, so a failed comparison shows both.
asio::awaitable<std::string> readN(tunnel::Remote& r, std::size_t n) {
  std::string out;
  std::array<std::uint8_t, 4096> buf;
  while (out.size() < n) {
    // The read is capped at what is still missing, so bytes beyond n stay in the tunnel for the
    // next call. The greeting has 12 bytes: after a first read of 5, the next asks for at most 7.
    auto got = co_await r.Read(std::span(buf.data(), std::min(buf.size(), n - out.size())));
    if (!got) co_return out + "<" + got.error().text() + ">";
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  co_return out;
}

TEST_F(AgentTest, ComesOnlineAndForwardsAPairedDevice) {
  startRelay(relayConfig());
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    // Relay, agent and device share one io_context, so waiting has to suspend the coroutine. A
    // blocking wait here would also stop the agent from getting online.
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    EXPECT_TRUE(log.has("online as " + a->Identity->ID() + " (\"desk\"), forwarding to " + target->address()))
        << log.all();

    auto phone = makeDevice();
    Error err = co_await pair(phone, *a);
    EXPECT_FALSE(err) << err.text();
    std::string fp = tolvane::identity::Fingerprint(phone.Identity->PublicKey());
    EXPECT_TRUE(log.has("paired with \"test phone\" (" + fp + ")")) << log.all();

    auto remote = co_await phone.Open(root, a->Identity->PublicKey());
    EXPECT_TRUE(remote) << (remote ? "" : remote.error().text());
    // EXPECT_* records a failure and carries on, and ASSERT_* cannot be used in a coroutine, so
    // the body leaves by hand before remote is dereferenced.
    if (!remote) co_return;
    // Open consumed exactly one greeting byte: the target's first bytes come next, whole.
    EXPECT_EQ(co_await readN(**remote, target->hello.size()), target->hello);
    std::string ping = "ping through the tunnel";
    EXPECT_TRUE(co_await (*remote)->Write(tolvane::base::asBytes(ping)));
    EXPECT_EQ(co_await readN(**remote, ping.size()), ping);
    // Half-close: the target sees the end, closes its side, and the device reads the end.
    EXPECT_TRUE(co_await (*remote)->CloseWrite());
    std::array<std::uint8_t, 16> buf;
    auto end = co_await (*remote)->Read(buf);
    // The end must arrive as ErrEOF; another read error, as from a dropped session, would fail
    // here too.
    EXPECT_TRUE(!end && end.error().is(tolvane::base::ErrEOF)) << (end ? "data" : end.error().text());
    co_await (*remote)->Close();
    // The agent logs the close from its own task, which may run after Close() has returned here,
    // hence the polling.
    EXPECT_TRUE(co_await eventually([&] { return log.has("closed normally"); })) << log.all();
    EXPECT_TRUE(log.has("test phone connected"));
  });
}

TEST_F(AgentTest, RefusesAnUnpairedDevice) {
  startRelay(relayConfig());
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto stranger = makeDevice();
    auto remote = co_await stranger.Open(root, a->Identity->PublicKey());
    EXPECT_FALSE(remote);
    // error() may only be asked for when there is no value, and the expectation above does not
    // stop the body.
    if (!remote) {
      EXPECT_TRUE(remote.error().is(tunnel::ErrNotPaired)) << remote.error().text();
    }
    EXPECT_TRUE(co_await eventually([&] { return log.has("refused: device is not paired"); })) << log.all();
    EXPECT_EQ(target->accepted, 1);  // the target was reached before the device was judged
  });
}

TEST_F(AgentTest, RejectsWhenNothingListensOnTheTarget) {
  startRelay(relayConfig());
  auto a = makeAgent();
  // Taken before stop(), because the messages checked below must name this address.
  std::string addr = target->address();
  target->stop();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    // pair() returns an Error that tests false on success. Pairing works with the target stopped,
    // so the failure that follows can only come from opening the session.
    EXPECT_FALSE(co_await pair(phone, *a));
    auto remote = co_await phone.Open(root, a->Identity->PublicKey());
    EXPECT_FALSE(remote);
    if (!remote) {
      EXPECT_NE(remote.error().text().find("nothing is listening on " + addr), std::string::npos)
          << remote.error().text();
    }
    EXPECT_EQ(log.count("cannot reach " + addr), 1) << log.all();
    // No session connection was made: the only session line is the one above.
    EXPECT_EQ(log.count("session "), 1) << log.all();
  });
}

TEST_F(AgentTest, EndSessionsDropsEveryOpenSessionOfADevice) {
  startRelay(relayConfig());
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    EXPECT_FALSE(co_await pair(phone, *a));
    auto s1 = co_await phone.Open(root, a->Identity->PublicKey());
    auto s2 = co_await phone.Open(root, a->Identity->PublicKey());
    EXPECT_TRUE(s1 && s2);
    if (!s1 || !s2) co_return;
    // Reading both greetings first proves that both sessions are past their handshake. One still
    // in it is not yet tracked, and EndSessions would then return less than 2.
    EXPECT_EQ(co_await readN(**s1, target->hello.size()), target->hello);
    EXPECT_EQ(co_await readN(**s2, target->hello.size()), target->hello);
    std::string fp = tolvane::identity::Fingerprint(phone.Identity->PublicKey());
    EXPECT_EQ(a->EndSessions("nobody00"), 0);
    // The count covers the sessions ended by this call, so repeating it gives 0. The pairing
    // itself stays in the store until Remove() below.
    EXPECT_EQ(a->EndSessions(fp), 2);
    EXPECT_EQ(a->EndSessions(fp), 0);
    // Both sessions are dropped: reads fail instead of waiting.
    std::array<std::uint8_t, 16> buf;
    auto r1 = co_await (*s1)->Read(buf);
    auto r2 = co_await (*s2)->Read(buf);
    EXPECT_FALSE(r1);
    EXPECT_FALSE(r2);
    // A device removed from the store cannot open a new session.
    auto [removed, rerr] = a->Devices->Remove(fp);
    EXPECT_EQ(removed.size(), 1u);
    auto s3 = co_await phone.Open(root, a->Identity->PublicKey());
    EXPECT_FALSE(s3);
    if (!s3) {
      EXPECT_TRUE(s3.error().is(tunnel::ErrNotPaired)) << s3.error().text();
    }
  });
}

// The agent keeps the device list it read while the file stays as it was; a device revoked
// by another process (the revoke command while the agent's control channel is not reached,
// another agent on the same folder) cannot open the next session.
TEST_F(AgentTest, ADeviceRevokedByAnotherProcessCannotOpenTheNextSession) {
  startRelay(relayConfig());
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    EXPECT_FALSE(co_await pair(phone, *a));
    auto first = co_await phone.Open(root, a->Identity->PublicKey());
    EXPECT_TRUE(first) << (first ? "" : first.error().text());
    if (!first) co_return;
    EXPECT_EQ(co_await readN(**first, target->hello.size()), target->hello);
    co_await (*first)->Close();
    tolvane::pairing::Store elsewhere(a->Devices->Path());
    auto [removed, rerr] = elsewhere.Remove(tolvane::identity::Fingerprint(phone.Identity->PublicKey()));
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_FALSE(rerr);
    auto next = co_await phone.Open(root, a->Identity->PublicKey());
    EXPECT_FALSE(next);
    if (!next) {
      EXPECT_TRUE(next.error().is(tunnel::ErrNotPaired)) << next.error().text();
    }
  });
}

TEST_F(AgentTest, PairingCodesAreOneTimeAndCloseAfterThreeWrongSecrets) {
  startRelay(relayConfig());
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    auto inv = a->OpenPairing();
    EXPECT_TRUE(inv);
    // The name is trimmed at both ends and then loses its inner tab, which is how "myphone" gets
    // stored below. The reply carries the agent's own name, not the device's.
    auto [r1, e1] = co_await phone.Pair(root, *inv, "  my\tphone \n");
    EXPECT_FALSE(e1) << e1.text();
    EXPECT_TRUE(r1.OK);
    EXPECT_EQ(r1.Name, "desk");
    EXPECT_EQ(r1.Proto, "rdp");
    auto devices = a->Devices->Devices();
    // The order of the conditions matters: front() is only reached once the list was loaded and
    // holds one entry.
    EXPECT_TRUE(devices && devices->size() == 1 && devices->front().Name == "myphone");

    // A used code is closed.
    auto [r2, e2] = co_await phone.Pair(root, *inv, "again");
    EXPECT_EQ(e2.text(), pairing::ErrClosed.text());

    // Three wrong secrets close a fresh window; the right one is then refused too.
    auto good = a->OpenPairing();
    auto wrong = *good;
    // Flipping all bits of one byte is sure to give a different secret, whatever it was. The rest
    // of the copied invite stays valid, so the secret is the only ground for refusal.
    wrong.Secret[0] ^= 0xff;
    for (int i = 0; i < 3; ++i) {
      auto [r, e] = co_await phone.Pair(root, wrong, "x");
      // The third attempt still reports a wrong secret; the closed window only shows on the
      // attempt after it.
      EXPECT_EQ(e.text(), pairing::ErrWrongSecret.text());
    }
    auto [r3, e3] = co_await phone.Pair(root, *good, "x");
    EXPECT_EQ(e3.text(), pairing::ErrClosed.text());

    // A new code makes the previous one a wrong secret.
    auto older = a->OpenPairing();
    auto newer = a->OpenPairing();
    auto [r4, e4] = co_await phone.Pair(root, *older, "x");
    // A window is open at this point, only with another secret, so the answer is not ErrClosed.
    // This one wrong attempt leaves the newer code usable.
    EXPECT_EQ(e4.text(), pairing::ErrWrongSecret.text());
    auto [r5, e5] = co_await phone.Pair(root, *newer, "x");
    EXPECT_FALSE(e5) << e5.text();
    // One reuse of a spent code, three wrong secrets, the right secret after closing and the
    // replaced code make 1 + 3 + 1 + 1 = 6. The two successful pairings add none.
    EXPECT_EQ(log.count("pairing refused"), 6) << log.all();
  });
}

TEST_F(AgentTest, ConcurrentRedeemsPairExactlyOneDevice) {
  startRelay(relayConfig());
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto inv = a->OpenPairing();
    int ok = 0, closed = 0, done = 0;
    constexpr int kDevices = 6;
    std::vector<Client> devices;
    // All devices exist before the first coroutine starts: Pair works on an element of the vector,
    // and a later push_back could move it.
    for (int i = 0; i < kDevices; ++i) devices.push_back(makeDevice());
    for (int i = 0; i < kDevices; ++i) {
      // i is copied because the loop moves on before the coroutine uses it. The rest is captured
      // by reference, so the body has to stay alive until every coroutine has counted itself in
      // done.
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto [r, e] = co_await devices[i].Pair(root, *inv, "phone " + std::to_string(i));
            if (!e) ++ok;
            else if (e.text() == pairing::ErrClosed.text()) ++closed;
            // Counted whatever the outcome. An error other than ErrClosed raises neither ok nor
            // closed, so it shows up below as a closed count under 5.
            ++done;
          },
          asio::detached);
    }
    // Shorter than the 40 seconds given to run(), so a stuck pairing fails this expectation before
    // the whole test times out.
    EXPECT_TRUE(co_await eventually([&] { return done == kDevices; }, 20s));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(closed, kDevices - 1);
    auto stored = a->Devices->Devices();
    EXPECT_TRUE(stored && stored->size() == 1);
  }, std::chrono::seconds(40));
}

TEST_F(AgentTest, AStoreThatCannotBeWrittenUsesUpTheCode) {
  startRelay(relayConfig());
  auto a = makeAgent();
  // The store's folder is a plain file, so nothing can be saved.
  std::ofstream((dir / "blocker").string()) << "x";
  // Replaced before the agent starts, so no pairing can reach the store that makeAgent() set up.
  a->Devices = std::make_shared<pairing::Store>((dir / "blocker" / "devices.json").string());
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    auto inv = a->OpenPairing();
    auto [r1, e1] = co_await phone.Pair(root, *inv, "x");
    EXPECT_EQ(e1.text(), "the computer could not save the pairing");
    EXPECT_TRUE(log.has("pairing: cannot save the device: "));
    // The first attempt had the right secret and saved nothing, yet it spent the code: a retry
    // needs a new invite.
    auto [r2, e2] = co_await phone.Pair(root, *inv, "x");
    EXPECT_EQ(e2.text(), pairing::ErrClosed.text());
  });
}

TEST_F(AgentTest, BacksOffWhenTheRelayIsUnreachable) {
  // A port with nothing behind it.
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 let the system choose a free port. It has to be read while the acceptor is open; after
  // the close, dialling it is refused.
  relayURL = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto a = makeAgent();
  // The wait doubles from 1ms up to the cap: 1, 2, 4, 8, 16, then 30 in place of 32, and 30 from
  // there on.
  a->timings.backoffStart = 1ms;
  a->timings.backoffMax = 30ms;
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return log.count("retrying in") >= 7; }));
    std::vector<std::string> waits;
    for (const auto& l : log.lines()) {
      auto at = l.find("; retrying in ");
      // 14 is the length of "; retrying in ", so only the duration is kept.
      if (at != std::string::npos) waits.push_back(l.substr(at + 14));
    }
    // More than seven retries may be logged by the time the poll notices, so the extra ones are
    // cut off.
    waits.resize(7);
    EXPECT_EQ(waits, (std::vector<std::string>{"1ms", "2ms", "4ms", "8ms", "16ms", "30ms", "30ms"}));
    EXPECT_TRUE(log.has("relay control connection lost: dial tcp 127.0.0.1:")) << log.all();
  });
}

TEST(SpreadWaitTest, WithinTheSpreadEitherWay) {
  EXPECT_EQ(tunnel::spreadWait(1s, 0), 1s);
  auto lo = tunnel::Duration::max(), hi = tunnel::Duration::min();
  for (int i = 0; i < 2000; ++i) {
    auto w = tunnel::spreadWait(1s, 0.2);
    lo = std::min(lo, w);
    hi = std::max(hi, w);
  }
  EXPECT_GE(lo, 800ms);
  EXPECT_LT(lo, 820ms);
  EXPECT_LE(hi, 1200ms);
  EXPECT_GT(hi, 1180ms);
}

TEST_F(AgentTest, SpreadsItsReconnectWaits) {
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  relayURL = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  auto a = makeAgent();
  a->timings.backoffStart = 10ms;
  a->timings.backoffMax = 40ms;
  a->timings.backoffSpread = 0.2;
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return log.count("retrying in") >= 8; }));
    std::vector<int> waits;
    for (const auto& l : log.lines()) {
      auto at = l.find("; retrying in ");
      if (at != std::string::npos) waits.push_back(std::stoi(l.substr(at + 14)));
    }
    waits.resize(8);
    // The steps stay those of the back-off; each wait lies within a fifth of its step.
    const int steps[] = {10, 20, 40, 40, 40, 40, 40, 40};
    int off = 0;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i] * 10, steps[i] * 8) << i << ": " << waits[i];
      EXPECT_LE(waits[i] * 10, steps[i] * 12) << i << ": " << waits[i];
      off += waits[i] != steps[i];
    }
    EXPECT_GT(off, 0);
  });
}

TEST_F(AgentTest, LearnsTheRelaysClockOnce) {
  auto cfg = relayConfig();
  // Set before startRelay(), which takes the configuration by value. It puts the relay's clock ten
  // minutes away from the agent's.
  cfg.ClockOffset = std::chrono::minutes(10);
  startRelay(cfg);
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    // The relay's Date header has whole seconds, so the learned offset may be a second short.
    EXPECT_EQ(log.count("this computer's clock is 10m0s off the relay's; using the relay's time") +
                  log.count("this computer's clock is 9m59s off the relay's; using the relay's time"),
              1)
        << log.all();
    // Adopting the relay's time must not be reported as a lost connection.
    EXPECT_FALSE(log.has("relay control connection lost")) << log.all();
    // Session dials are signed with the learned time at once.
    auto phone = makeDevice();
    EXPECT_FALSE(co_await pair(phone, *a));
    auto s = co_await phone.Open(root, a->Identity->PublicKey());
    EXPECT_TRUE(s);
    if (s) co_await (*s)->Close();
    // Still one line after a pairing and a session, so the offset was kept and not learned again.
    EXPECT_EQ(log.count("clock is"), 1) << log.all();
    EXPECT_FALSE(log.has("clock skew")) << log.all();
  });
}

TEST_F(AgentTest, ComesBackAfterARelayRestart) {
  startRelay(relayConfig());
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    stopRelay();
    // The loss has to be seen before the relay returns, or the test could pass on the first
    // connection alone.
    EXPECT_TRUE(co_await eventually([&] { return !a->Online(); }));
    EXPECT_TRUE(co_await eventually([&] { return log.has("relay control connection lost"); }));
    startRelay(relayConfig());
    // The first "online as" dates from the start of the test, so the second proves a new
    // connection. The longer limit leaves room for the waits between attempts.
    EXPECT_TRUE(co_await eventually([&] { return log.count("online as") == 2; }, 10s)) << log.all();
    EXPECT_TRUE(a->Online());
  });
}

TEST_F(AgentTest, ATLS12ClientWithOnlyRSASuitesFails) {
  startRelay(relayConfig());
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    EXPECT_FALSE(co_await pair(phone, *a));
    auto ws = co_await tunnel::Connect(root, phone.relay, "connect", a->Identity->ID(), 5s);
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    auto stream = tunnel::NewStream(root, *ws);
    // The phone's certificate in settings of its own: TLS 1.2 with only suites the agent refuses.
    auto cert = phone.Identity->getCertificate();
    EXPECT_TRUE(cert);
    if (!cert) co_return;
    asio::ssl::context settings(asio::ssl::context::tls_client);
    SSL_CTX* raw = settings.native_handle();
    SSL_CTX_use_certificate(raw, (*cert)->x509.get());
    SSL_CTX_use_PrivateKey(raw, (*cert)->key.get());
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(raw, "AES128-GCM-SHA256:AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256");
    tunnel::AsioTLS tc(*stream, settings);
    auto [ec] = co_await tc.async_handshake(asio::ssl::stream_base::client, use);
    EXPECT_TRUE(ec);
    stream->Abort();
    EXPECT_TRUE(co_await eventually([&] { return log.has("refused: "); })) << log.all();
  });
}

// The relay's network goes silent with the session open: both ends notice by their pings,
// log the cause, and reset their local connections instead of ending them in order.
TEST_F(AgentTest, ADeadSessionEndsOnBothSidesWithAReset) {
  startRelay(relayConfig());
  Proxy net(io.get_executor(), relayPort);
  relayURL = net.url();  // the agent and the device both reach the relay through it
  auto a = makeAgent();
  a->timings.sessionIdle = 100ms;
  a->timings.sessionPongLimit = 100ms;
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    phone.timings.sessionIdle = 100ms;
    phone.timings.sessionPongLimit = 100ms;
    EXPECT_FALSE(co_await pair(phone, *a));
    auto remote = co_await phone.Open(root, a->Identity->PublicKey());
    if (!remote) {
      ADD_FAILURE() << remote.error().text();
      co_return;
    }
    // The device pipes a local viewer, as the client command does.
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket viewer(io);
    co_await viewer.async_connect(acc.local_endpoint(), use);
    auto [aec, local] = co_await acc.async_accept(use);
    Error piped;
    bool pipeDone = false;
    asio::co_spawn(
        io,
        [&, l = std::move(local), r = std::move(*remote)]() mutable -> asio::awaitable<void> {
          auto [stats, e] = co_await tunnel::Pipe(root, std::move(l), std::move(r));
          piped = e;
          pipeDone = true;
        },
        asio::detached);
    std::string hello(target->hello.size(), '\0');
    co_await asio::async_read(viewer, asio::buffer(hello), use);
    EXPECT_EQ(hello, target->hello);
    // Idle but alive, through several rounds of pings: nothing ends.
    asio::steady_timer idle(io, 600ms);
    co_await idle.async_wait(use);
    std::string echo = "still there";
    co_await asio::async_write(viewer, asio::buffer(echo), use);
    std::string back(echo.size(), '\0');
    co_await asio::async_read(viewer, asio::buffer(back), use);
    EXPECT_EQ(back, echo);
    EXPECT_FALSE(pipeDone);
    EXPECT_FALSE(log.has("ended after")) << log.all();

    net.partition(true);
    EXPECT_TRUE(co_await eventually([&] {
      return pipeDone && log.has("test phone ended after") && target->resets == 1;
    })) << log.all();
    EXPECT_EQ(tolvane::base::str(piped), "no answer to pings for 100ms");
    EXPECT_TRUE(log.has("); no answer to pings for 100ms")) << log.all();
    EXPECT_FALSE(log.has("closed normally")) << log.all();
    std::array<char, 16> buf;
    auto [rec, n] = co_await viewer.async_read_some(asio::buffer(buf), use);
    EXPECT_EQ(rec, asio::error::connection_reset) << rec.message();
    net.partition(false);
  });
}

// The agent cannot open a session's connection: the relay ends the device's request at once
// with the agent's reason, for forwarded and pairing sessions alike.
TEST_F(AgentTest, AFailedSessionDialIsRejectedAtOnce) {
  auto cfg = relayConfig();
  cfg.JoinLimit = 20s;  // what a device would wait otherwise
  startRelay(cfg);
  Proxy net(io.get_executor(), relayPort);
  std::string direct = relayURL;
  relayURL = net.url();
  auto a = makeAgent();
  relayURL = direct;
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    EXPECT_TRUE(a->Devices->Add({"phone", phone.Identity->PublicKey(), tolvane::base::Time(std::chrono::seconds(1700000000))}));
    net.refuseNew(true);
    auto remote = co_await phone.Open(root, a->Identity->PublicKey());
    EXPECT_FALSE(remote);
    if (!remote) {
      EXPECT_NE(remote.error().text().find("session connection failed: "), std::string::npos) << remote.error().text();
    }
    auto inv = a->OpenPairing();
    inv->Relay = direct;  // the device's way to the relay
    auto [resp, perr] = co_await phone.Pair(root, *inv, "again");
    EXPECT_NE(perr.text().find("session connection failed: "), std::string::npos) << perr.text();
    EXPECT_FALSE(log.has("did not answer")) << log.all();
  }, 60s);
}

// A device refused at one of the relay's caps is told the relay's reason, not a bare end of
// the connection.
TEST_F(AgentTest, ADeviceRefusedAtARelayCapGetsTheRelaysReason) {
  auto cfg = relayConfig();
  cfg.MaxHandshakesPerSource = 1;
  startRelay(cfg);
  run([&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket holder(io);  // in its upgrade until the relay's limit
    co_await holder.async_connect({asio::ip::make_address("127.0.0.1"), relayPort}, use);
    EXPECT_TRUE(co_await eventually([&] { return relay->counts().handshakes == 1; }));
    auto phone = makeDevice();
    auto ws = co_await tunnel::Connect(root, phone.relay, "connect", std::string(26, 'a'), 5s);
    EXPECT_FALSE(ws);
    if (ws) co_return;
    const auto* refused = ws.error().as<tunnel::RefusedError>();
    EXPECT_TRUE(refused != nullptr) << ws.error().text();
    if (refused) {
      EXPECT_EQ(refused->Reason, "relay busy: over the per-address handshake limit");
    }
  });
}

// A device file the agent cannot read is the agent's failure: the device is dropped, never
// told that it is not paired, and the log says what failed.
TEST_F(AgentTest, AStoreItCannotReadDropsTheDeviceWithoutCallingItUnpaired) {
  startRelay(relayConfig());
  auto a = makeAgent();
  std::filesystem::create_directory(dir / "devices.json");  // reading it fails
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    auto remote = co_await phone.Open(root, a->Identity->PublicKey());
    EXPECT_FALSE(remote);
    if (!remote) {
      EXPECT_FALSE(remote.error().is(tunnel::ErrNotPaired)) << remote.error().text();
    }
    EXPECT_TRUE(co_await eventually([&] { return log.has("dropped: cannot check the device's key: "); })) << log.all();
    EXPECT_FALSE(log.has("refused: ")) << log.all();
  });
}

// The relay's clock moves back to ours after the agent learned an offset (as when this
// computer's clock is set right): the agent says that the clocks agree, not that they are 0s off.
TEST_F(AgentTest, AClockThatAgreesAgainIsNotCalledOff) {
  auto cfg = relayConfig();
  cfg.ClockOffset = std::chrono::minutes(10);
  startRelay(cfg);
  auto a = makeAgent();
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    EXPECT_EQ(log.count("clock is"), 1) << log.all();
    stopRelay();
    EXPECT_TRUE(co_await eventually([&] { return !a->Online(); }));
    startRelay(relayConfig());
    EXPECT_TRUE(co_await eventually([&] { return log.count("online as") == 2; }, 10s)) << log.all();
    EXPECT_TRUE(log.has("this computer's clock agrees with the relay's again (it was 10m0s off)") ||
                log.has("this computer's clock agrees with the relay's again (it was 9m59s off)"))
        << log.all();
    EXPECT_FALSE(log.has(" 0s off")) << log.all();
    EXPECT_EQ(a->clockOffset(), tolvane::base::Duration::zero());
  });
}

// Wrong secrets past the first few of an interval are counted and summarised, not logged one
// by one; the three-tries rule is unchanged.
TEST_F(AgentTest, PairingRefusalsPastTheFirstFewAreSummarised) {
  startRelay(relayConfig());
  auto a = makeAgent();
  a->timings.refusalLines = 2;
  a->timings.refusalInterval = 2s;
  startAgent(a);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->Online(); }));
    auto phone = makeDevice();
    auto good = a->OpenPairing();
    auto wrong = *good;
    wrong.Secret[0] ^= 0xff;
    for (int i = 0; i < 5; ++i) {
      auto [r, e] = co_await phone.Pair(root, wrong, "x");
      EXPECT_EQ(e.text(), (i < 3 ? pairing::ErrWrongSecret : pairing::ErrClosed).text());
    }
    EXPECT_EQ(log.count("pairing refused: "), 2) << log.all();
    EXPECT_TRUE(co_await eventually(
        [&] { return log.has("refusals in the last 2s not logged one by one: pairing refused 3"); }))
        << log.all();
  });
}

TEST(DeviceName, CleansWhatADeviceAsksFor) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Anna's phone  ", "Anna's phone"},
      {"", "phone"},
      {"\x01\x02\x7f", "phone"},
      {"a\nb\tc", "abc"},
      {"\x01 x", " x"},  // trimming comes first, so the space after the removed byte stays
      {std::string(70, 'x'), std::string(64, 'x')},
      {"\xc3\xa9t\xc3\xa9 \xe2\x98\x83", "\xc3\xa9t\xc3\xa9 \xe2\x98\x83"},
      {"\xc2\xa0name\xe2\x80\x83", "name"},  // Unicode spaces are trimmed too
      // Nothing that changes how the name shows: C1 controls (an escape sequence's CSI),
      // bidirectional overrides and isolates, zero-width and format characters, separators.
      {"x\xc2\x9b""31my", "x31my"},
      {"Pixel\xe2\x80\xae""8 lexip", "Pixel8 lexip"},
      {"\xe2\x81\xa7""a\xe2\x81\xa9""b\xe2\x80\x8f", "ab"},
      {"z\xe2\x80\x8bw\xef\xbb\xbfj\xe2\x80\xa8k", "zwjk"},
      {"\xe2\x80\xae\xe2\x80\xae", "phone"},
      {std::string(62, 'x') + "\xe2\x80\xae" + "yz!", std::string(62, 'x') + "yz"},  // dropped ones do not count
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::deviceName(c.in), c.want) << c.in;
  // 64 code points, not bytes.
  std::string many;
  for (int i = 0; i < 70; ++i) many += "\xc3\xa9";
  EXPECT_EQ(tunnel::deviceName(many).size(), 128u);
}

TEST(ShortID, IsTheFirstEightCharacters) {
  // Shorter input comes back whole, without padding.
  EXPECT_EQ(tunnel::shortID("abcde"), "abcde");
  EXPECT_EQ(tunnel::shortID(std::string(40, 'z')), "zzzzzzzz");
}

}  // namespace
}  // namespace agenttest
