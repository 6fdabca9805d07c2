// The tunnel's WebSocket (what the agent and the desktop client speak to the relay) against an
// independent server (Python's websockets library) that echoes and pings every 50 ms.
#include "tunnel/websocket.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "python_peer.h"

namespace tolvane::tunnel {
namespace {

// The peer prints its port, the test dials it, compares each echoed message with what was sent,
// then pings, closes and checks how the peer saw the close.
TEST(InteropTest, WebSocketAgainstAnIndependentServer) {
  asio::io_context io;
  tolvanetest::PythonPeer py({"server"});
  // The body runs inside this call, so the lambda, a temporary, and the locals it refers to
  // outlive the coroutine.
  runAsync(
      io,
      [&]() -> asio::awaitable<void> {
        // Also ends when the peer exits, so a failed start is reported with its output instead of
        // using up the time limit.
        co_await waitUntil([&] { return !py.lines().empty() || py.done(); });
        auto lines = py.lines();
        EXPECT_FALSE(lines.empty()) << py.output();
        if (lines.empty()) co_return;
        auto ctx = base::Context::background(io.get_executor());
        auto ws = co_await dialWebSocket(ctx, "ws://127.0.0.1:" + lines[0] + "/v1/x", "Bearer t");
        EXPECT_TRUE(ws) << ws.error().text() << "\n" << py.output();
        if (!ws) co_return;
        struct Msg {
          MessageType type;
          std::string data;
        };
        std::vector<Msg> msgs;
        // A frame header holds lengths up to 125 directly, up to 65535 in two extra bytes and
        // larger ones in eight; the sizes sit on both sides of each step.
        for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 300000u, unsigned(kMaxMessage)}) {
          std::string d(n, '\0');
          // The bytes depend on position and size (126 starts 126, 139), so shifted or mixed-up
          // data shows.
          for (std::size_t i = 0; i < n; ++i) d[i] = char(i * 13 + n);
          msgs.push_back({MessageType::Binary, d});
        }
        msgs.push_back({MessageType::Text, ""});
        std::string text;
        // Characters of one to four bytes, 16 bytes a round and 32000 in all.
        for (int i = 0; i < 2000; ++i) text += "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 ";
        msgs.push_back({MessageType::Text, text});
        // Smaller than the largest messages: 300000 bytes take at least five reads.
        std::vector<std::uint8_t> buf(70000);
        for (std::size_t i = 0; i < msgs.size(); ++i) {
          const auto& m = msgs[i];
          Result<void> w;
          // Even indexes (sizes 0, 125, 65535, 300000 and the empty text) use write, odd ones
          // writeOwned.
          if (i % 2 == 0) {
            w = co_await (*ws)->write(m.type, bytesOf(m.data));
          } else {
            // Written in place, with the frame header in front.
            std::vector<std::uint8_t> owned(kMessageHeadroom + m.data.size());
            std::memcpy(owned.data() + kMessageHeadroom, m.data.data(), m.data.size());
            w = co_await (*ws)->writeOwned(m.type, std::span(owned.data() + kMessageHeadroom, m.data.size()));
          }
          EXPECT_TRUE(w) << w.error().text();
          std::string back;
          MessageType type = MessageType::Binary;
          for (;;) {
            auto p = co_await (*ws)->readSome(buf);
            EXPECT_TRUE(p) << p.error().text();
            if (!p) co_return;
            back.append(reinterpret_cast<const char*>(buf.data()), p->size);
            type = p->type;
            if (p->done) break;
          }
          EXPECT_EQ(type, m.type) << i;
          // Compared as a bool so that a mismatch prints sizes, not whole messages.
          EXPECT_TRUE(back == m.data) << i << ": " << back.size() << " bytes back of " << m.data.size();
        }
        // Our ping, answered while a reader runs (which also answers the server's pings).
        auto reader = [&]() -> asio::awaitable<void> {
          auto p = co_await (*ws)->readSome(buf);
          EXPECT_FALSE(p);  // the close ends it
        };
        auto pinger = [&]() -> asio::awaitable<void> {
          auto r = co_await (*ws)->ping(std::chrono::seconds(5));
          EXPECT_TRUE(r) << r.error().text();
          asio::steady_timer t(io, std::chrono::milliseconds(300));  // several of the server's pings
          co_await t.async_wait(kTuple);
          auto c = co_await (*ws)->close(1000, "bye");
          EXPECT_TRUE(c) << c.error().text();
        };
        // Both must run together: the ping needs a read in progress, and that read ends only with
        // the close.
        co_await (reader() && pinger());
        co_await waitUntil([&] { return py.done(); });
        EXPECT_EQ(py.exitCode(), 0) << py.output();
        // Read again, because the earlier copy holds only the start-up output.
        lines = py.lines();
        EXPECT_TRUE(!lines.empty() && lines.back() == "closed 1000 bye") << py.output();
      }(),
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace tolvane::tunnel
