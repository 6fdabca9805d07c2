#include "wire/sockio.h"

#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "tunnel/net.h"

namespace tolvane::tunnel {
namespace {

using namespace testing;
using wire::SocketReader;
using wire::writeAll;

struct Pair {
  tcp::socket a, b;
};

asio::awaitable<Pair> connectedPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(ex);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await acc.async_accept(asio::use_awaitable);
  co_return Pair{std::move(a), std::move(b)};
}

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Writes of several buffers arrive whole and in order, both when the socket takes them at once
// and when it takes part (the reader starts late, after the socket's buffers have filled), with
// the cut falling inside any of the buffers.
TEST(WriteAllTest, EveryByteArrivesInOrder) {
  asio::io_context io;
  runAsync(io, []() -> asio::awaitable<void> {
    auto p = co_await connectedPair();
    p.a.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    p.b.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    const auto head = counting(7, 0), body = counting(3 << 20, 7), tail = counting(5, 99);
    std::vector<std::uint8_t> want;
    for (int i = 0; i < 3; ++i) {
      want.insert(want.end(), head.begin(), head.end());
      want.insert(want.end(), body.begin(), body.end());
      want.insert(want.end(), tail.begin(), tail.end());
    }
    std::vector<std::uint8_t> got;
    bool written = false;
    auto writer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
        auto [ec, n] = co_await writeAll(p.a, bufs);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, head.size() + body.size() + tail.size());
      }
      written = true;
      p.a.shutdown(tcp::socket::shutdown_send);
    };
    auto reader = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(50ms);  // the writer meets a full socket first
      co_await t.async_wait(kTuple);
      std::array<std::uint8_t, 64 * 1024> buf;
      for (;;) {
        auto [ec, n] = co_await p.b.async_read_some(asio::buffer(buf), kTuple);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if (ec) break;
      }
    };
    co_await (writer() && reader());
    EXPECT_TRUE(written);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "bytes differ";
  }());
}

// A write to a connection the peer has reset reports the error, as asio::async_write does.
TEST(WriteAllTest, ResetPeerFails) {
  asio::io_context io;
  runAsync(io, []() -> asio::awaitable<void> {
    auto p = co_await connectedPair();
    p.b.set_option(asio::socket_base::linger(true, 0));
    p.b.close();
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(20ms);
    co_await t.async_wait(kTuple);
    const auto data = counting(1000, 0);
    boost::system::error_code last;
    for (int i = 0; i < 3 && !last; ++i) std::tie(last, std::ignore) = co_await writeAll(p.a, asio::buffer(data));
    EXPECT_TRUE(last == asio::error::connection_reset || last == asio::error::broken_pipe) << last.message();
    p.a.close();
    auto [ec, n] = co_await writeAll(p.a, asio::buffer(data));
    EXPECT_EQ(ec, asio::error::bad_descriptor) << ec.message();
  }());
}

// A read that empties the socket lets the next read wait for it without trying it first. The
// peer's end must still end the reads when it comes right behind the last bytes, in the same
// wake-up: a reset or a FIN, whenever the reader gets to it. Afterwards nothing of the reader
// keeps the io_context running.
TEST(SocketReaderTest, PeerEndBehindTheLastBytesEndsTheRead) {
  enum class Reader {
    Waiting,  // its next read waits already when the end comes
    Busy,     // its next read starts right after, before the reactor has looked
    Late,     // its next read starts after the reactor has seen the bytes and the end
  };
  struct Case {
    const char* name;
    bool reset;  // a reset, or a FIN
    Reader reader;
    std::size_t bytes;  // sent right before the end
  };
  const Case cases[] = {
      {"reset, read waiting", true, Reader::Waiting, 2},
      {"reset, reader busy", true, Reader::Busy, 2},
      {"reset, reader late", true, Reader::Late, 2},
      // More bytes than one read takes: the end is known before the read that empties the socket.
      {"FIN behind 100 bytes, read waiting", false, Reader::Waiting, 100},
      {"FIN behind 100 bytes, reader busy", false, Reader::Busy, 100},
      {"FIN behind 100 bytes, reader late", false, Reader::Late, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    runAsync(
        io,
        [&]() -> asio::awaitable<void> {
          auto p = co_await connectedPair();
          SocketReader reader(p.b);
          std::array<std::uint8_t, 64> buf;
          co_await writeAll(p.a, asio::buffer("a", 1));
          auto [ec, n] = co_await reader.readSome(asio::buffer(buf));
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_EQ(n, 1u);  // less than asked for: the socket counts as empty now
          // The bytes and the end reach the socket while this thread is away from the reactor,
          // so that one readiness event carries both.
          const std::string last(c.bytes, 'b');
          auto endPeer = [&] {
            EXPECT_EQ(::send(p.a.native_handle(), last.data(), last.size(), 0), ssize_t(last.size()));
            if (c.reset) {
              p.a.set_option(asio::socket_base::linger(true, 0));
              p.a.close();
            } else {
              p.a.shutdown(tcp::socket::shutdown_send);
            }
            std::this_thread::sleep_for(50ms);
          };
          std::string got;
          boost::system::error_code end;
          auto readToEnd = [&]() -> asio::awaitable<void> {
            for (;;) {
              auto [rec, rn] = co_await reader.readSome(asio::buffer(buf));
              got.append(reinterpret_cast<const char*>(buf.data()), rn);
              if (rec) {
                end = rec;
                co_return;
              }
            }
          };
          if (c.reader == Reader::Waiting) {
            auto ender = [&]() -> asio::awaitable<void> {
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // the read waits now
              endPeer();
            };
            co_await (readToEnd() && ender());
          } else {
            endPeer();
            if (c.reader == Reader::Late) {
              asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
              co_await t.async_wait(kTuple);
            }
            co_await readToEnd();
          }
          if (c.reset) {
            // Wine's sockets report this reset as the end of the stream.
            if (underWine() && end == asio::error::eof) end = asio::error::connection_reset;
            EXPECT_EQ(end, asio::error::connection_reset) << end.message();
            EXPECT_TRUE(last.starts_with(got)) << got;
          } else {
            EXPECT_EQ(end, asio::error::eof) << end.message();
            EXPECT_EQ(got, last);
          }
        }(),
        5s);
    io.run_for(2s);
    EXPECT_TRUE(io.stopped()) << "work left behind";
  }
}

// Addresses with numeric ports skip the lookup; everything else is left to it.
TEST(LiteralEndpointTest, OnlyAddressesWithNumericPorts) {
  struct Case {
    std::string host, port;
    std::optional<std::string> want;  // the endpoint, as Asio prints it
  };
  const Case cases[] = {
      {"127.0.0.1", "3389", "127.0.0.1:3389"},
      {"::1", "443", "[::1]:443"},
      {"0.0.0.0", "0", "0.0.0.0:0"},
      {"10.0.0.1", "65535", "10.0.0.1:65535"},
      {"localhost", "80", std::nullopt},
      {"relay.example.net", "443", std::nullopt},
      {"127.0.0.1", "https", std::nullopt},
      {"127.0.0.1", "65536", std::nullopt},
      {"127.0.0.1", "", std::nullopt},
      {"127.0.0.1", "-1", std::nullopt},
      {"127.0.0.1", "123456", std::nullopt},
      {"", "80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = literalEndpoint(c.host, c.port);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.host << " " << c.port;
    if (!got || !c.want || got->size() != 1) {
      EXPECT_TRUE(!got || got->size() == 1);
      continue;
    }
    std::ostringstream os;
    os << got->begin()->endpoint();
    EXPECT_EQ(os.str(), *c.want);
    EXPECT_EQ(got->begin()->host_name(), c.host);
  }
}

}  // namespace
}  // namespace tolvane::tunnel
