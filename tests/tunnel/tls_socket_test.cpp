#include "wire/tls_socket.h"

#include <numeric>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "fixture.h"

namespace tolvane::tunnel {
namespace {

using namespace testing;
using boost::system::error_code;
using wire::TLSSocket;
using wire::writeAll;

std::vector<std::uint8_t> tlsTestBytes(std::size_t n, std::uint8_t from) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Our end (client) and Asio's TLS stream (server) on one loopback connection, handshaken.
struct TLSPair {
  TestCert cert = makeCert({"localhost"});
  std::shared_ptr<ssl::context> serverCtx = serverTLS(cert), clientCtx = clientTLS(cert);
  std::unique_ptr<TLSSocket> ours;
  std::unique_ptr<ssl::stream<tcp::socket>> theirs;

  asio::awaitable<void> open() {
    auto [a, b] = co_await tcpPair();
    ours = std::make_unique<TLSSocket>(a.get_executor(), *clientCtx);
    ours->next_layer() = std::move(a);
    ours->set_verify_mode(ssl::verify_peer);
    SSL_set_tlsext_host_name(ours->native_handle(), "localhost");
    theirs = std::make_unique<ssl::stream<tcp::socket>>(std::move(b), *serverCtx);
    error_code oursEc, theirsEc;
    co_await (
        [&]() -> asio::awaitable<void> { oursEc = co_await ours->handshake(ssl::stream_base::client); }() &&
        [&]() -> asio::awaitable<void> {
          std::tie(theirsEc) = co_await theirs->async_handshake(ssl::stream_base::server, kTuple);
        }());
    EXPECT_FALSE(oursEc) << oursEc.message();
    EXPECT_FALSE(theirsEc) << theirsEc.message();
  }
};

// Both directions at once, in writes of every size (records cut anywhere, several records per
// socket read), read by us through two small buffers at a time. Meanwhile the peer asks for
// new keys while our writer waits for room: our answer is made while we read and must leave
// in order with the writer's records, or the peer cannot decrypt what follows.
TEST(TLSSocketTest, BothWaysAtOnceWithKeyUpdates) {
  asio::io_context io;
  runAsync(io, []() -> asio::awaitable<void> {
    TLSPair p;
    co_await p.open();
    p.ours->next_layer().set_option(asio::socket_base::send_buffer_size(16 * 1024));
    const auto toThem = tlsTestBytes(3 << 20, 1), toUs = tlsTestBytes(3 << 20, 7);
    std::vector<std::uint8_t> gotThem, gotUs;
    const std::size_t sizes[] = {1, 100, 16384, 16385, 70000, 3, 65536 + 17, 250000};

    auto ourWriter = [&]() -> asio::awaitable<void> {
      std::size_t at = 0;
      for (std::size_t i = 0; at < toThem.size(); ++i) {
        std::size_t n = std::min(sizes[i % std::size(sizes)], toThem.size() - at);
        auto [ec, w] = co_await writeAll(*p.ours, asio::buffer(toThem.data() + at, n));
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        EXPECT_EQ(w, n);
        at += n;
      }
    };
    auto ourReader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 1000> a;
      std::array<std::uint8_t, 7> b;
      while (gotUs.size() < toUs.size()) {
        std::array<asio::mutable_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
        auto [ec, n] = co_await p.ours->readSome(bufs);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        EXPECT_GT(n, 0u);
        gotUs.insert(gotUs.end(), a.begin(), a.begin() + std::min(n, a.size()));
        if (n > a.size()) gotUs.insert(gotUs.end(), b.begin(), b.begin() + (n - a.size()));
      }
    };
    int updates = 0;
    auto theirWriter = [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0; at < toUs.size(); at += 100000) {
        if (at % 500000 == 0) {
          EXPECT_EQ(SSL_key_update(p.theirs->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
          ++updates;
        }
        std::size_t n = std::min<std::size_t>(100000, toUs.size() - at);
        auto [ec, w] = co_await asio::async_write(*p.theirs, asio::buffer(toUs.data() + at, n), kTuple);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
      }
    };
    auto theirReader = [&]() -> asio::awaitable<void> {
      // Late, so our writer waits for room while our reader answers the key updates.
      co_await waitUntil([&] { return gotUs.size() >= 2'000'000; });
      std::vector<std::uint8_t> buf(50000);
      while (gotThem.size() < toThem.size()) {
        auto [ec, n] = co_await p.theirs->async_read_some(asio::buffer(buf), kTuple);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        gotThem.insert(gotThem.end(), buf.begin(), buf.begin() + n);
      }
    };
    co_await (ourWriter() && ourReader() && theirWriter() && theirReader());
    EXPECT_GT(updates, 1);
    EXPECT_TRUE(gotThem == toThem) << "to them: " << gotThem.size() << " of " << toThem.size() << " bytes, or out of order";
    EXPECT_TRUE(gotUs == toUs) << "to us: " << gotUs.size() << " of " << toUs.size() << " bytes, or out of order";
  }());
}

// What was sent before the end is read first; then the end reads as Asio's TLS stream
// reports it: eof after a closing alert, stream_truncated when the connection just ends.
TEST(TLSSocketTest, TheEndReadsAsAsioReportsIt) {
  asio::io_context io;
  runAsync(io, []() -> asio::awaitable<void> {
    for (bool alert : {true, false}) {
      SCOPED_TRACE(alert ? "closing alert" : "connection closed");
      TLSPair p;
      co_await p.open();
      co_await asio::async_write(*p.theirs, asio::buffer(std::string("last words")), kTuple);
      // Asio's shutdown sends the alert, then waits for ours, which never comes.
      bool shutDown = !alert;
      if (alert) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              co_await p.theirs->async_shutdown(kTuple);
              shutDown = true;
            },
            asio::detached);
      } else {
        p.theirs->next_layer().close();
      }
      std::array<std::uint8_t, 64> buf;
      std::array<asio::mutable_buffer, 1> one{asio::buffer(buf)};
      std::string got;
      error_code end;
      while (!end) {
        auto [ec, n] = co_await p.ours->readSome(one);
        got.append(reinterpret_cast<const char*>(buf.data()), n);
        end = ec;
      }
      p.theirs->next_layer().close();
      co_await waitUntil([&] { return shutDown; });
      EXPECT_EQ(got, "last words");
      EXPECT_EQ(end, alert ? error_code(asio::error::eof) : error_code(ssl::error::stream_truncated)) << end.message();
    }
  }());
}

// An error some other OpenSSL call left in this thread's queue does not make a read that has to
// wait for the peer, or a write, fail: the queue is emptied first.
TEST(TLSSocketTest, AnErrorLeftInTheThreadsQueueFailsNoReadOrWrite) {
  asio::io_context io;
  runAsync(io, []() -> asio::awaitable<void> {
    TLSPair p;
    co_await p.open();
    std::array<std::uint8_t, 64> buf;
    std::array<asio::mutable_buffer, 1> one{asio::buffer(buf)};
    std::size_t got = 0;
    error_code readEc;
    auto reader = [&]() -> asio::awaitable<void> {
      ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
      std::tie(readEc, got) = co_await p.ours->readSome(one);
    };
    auto writer = [&]() -> asio::awaitable<void> {
      // After the reader found nothing and waits.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(kTuple);
      co_await asio::async_write(*p.theirs, asio::buffer(std::string("hello")), kTuple);
    };
    co_await (reader() && writer());
    EXPECT_FALSE(readEc) << readEc.message();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got), "hello");

    ERR_raise(ERR_LIB_SYS, EPIPE);
    auto [wec, w] = co_await writeAll(*p.ours, asio::buffer(std::string("back")));
    EXPECT_FALSE(wec) << wec.message();
    std::string back(4, '\0');
    auto [rec, r] = co_await asio::async_read(*p.theirs, asio::buffer(back), kTuple);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(back, "back");
    ERR_clear_error();
  }());
}

// A TLS 1.2 peer that renegotiates while we write: our writes wait for the peer's answer,
// read by our reader, instead of failing on OpenSSL's "wants read", and every byte arrives.
TEST(TLSSocketTest, WritesGoOnThroughARenegotiation) {
  asio::io_context io;
  runAsync(io, []() -> asio::awaitable<void> {
    TLSPair p;
    SSL_CTX_set_max_proto_version(p.serverCtx->native_handle(), TLS1_2_VERSION);
    co_await p.open();
    ASSERT_EQ(SSL_version(p.ours->native_handle()), TLS1_2_VERSION);
    // Small socket buffers: our writer is still writing when the renegotiation starts.
    p.ours->next_layer().set_option(asio::socket_base::send_buffer_size(16 * 1024));
    p.theirs->next_layer().set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    const auto toThem = tlsTestBytes(4 << 20, 3);
    std::vector<std::uint8_t> got;
    error_code writeEc;
    bool renegotiated = false;
    auto ourWriter = [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0; at < toThem.size() && !writeEc; at += 16384) {
        std::tie(writeEc, std::ignore) = co_await writeAll(*p.ours, asio::buffer(toThem.data() + at, 16384));
      }
    };
    auto ourReader = [&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 256> buf;
      std::array<asio::mutable_buffer, 1> one{asio::buffer(buf)};
      for (;;) {
        auto [ec, n] = co_await p.ours->readSome(one);
        if (ec) co_return;
      }
    };
    auto theirReader = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(50000);
      while (got.size() < toThem.size()) {
        if (!renegotiated && got.size() >= (1 << 20)) {
          EXPECT_EQ(SSL_renegotiate(p.theirs->native_handle()), 1);
          renegotiated = true;
        }
        auto [ec, n] = co_await p.theirs->async_read_some(asio::buffer(buf), kTuple);
        if (ec || writeEc) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      EXPECT_GE(SSL_num_renegotiations(p.theirs->native_handle()), 1);
      p.theirs->next_layer().close();
    };
    co_await (ourWriter() && ourReader() && theirReader());
    EXPECT_TRUE(renegotiated);
    EXPECT_FALSE(writeEc) << writeEc.message();
    EXPECT_TRUE(got == toThem) << got.size() << " of " << toThem.size() << " bytes, or out of order";
  }());
}

}  // namespace
}  // namespace tolvane::tunnel
