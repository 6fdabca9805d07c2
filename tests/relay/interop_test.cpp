// The relay with an independent WebSocket client (Python's websockets library) in a session:
// messages of every size and kind, fragments, pings both ways, and its close reach the agent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "python_peer.h"
#include "relay_harness.h"

using namespace relaytest;

TEST_F(RelayTest, SessionsWithAnIndependentClient) {
  auto cfg = config();
  cfg.MaxMessage = 1 << 20;
  start(cfg);
  run(
      [&]() -> asio::awaitable<void> {
        Key a = Key::generate();
        auto control = co_await online(a);
        tolvanetest::PythonPeer py(
            {"client", fmt::format("ws://127.0.0.1:{}/v1/connect/{}", port(), a.id), "Bearer " + kToken, "ready"});
        // The client's request is announced on the control connection with a session id, and the
        // agent joins by dialling that session's path with its own authorization.
        auto sid = co_await nextOpen(*control);
        auto joined = co_await dial(a.sessionPath(sid), a.auth(a.sessionPath(sid), now()));
        EXPECT_TRUE(joined.ws) << joined.status << " " << joined.body;
        // A failed EXPECT doesn't stop the test, and ASSERT can't be used in a coroutine because
        // it expands to a plain return.
        if (!joined.ws) co_return;
        auto& agent = *joined.ws;
        // Twice the relay's limit, so the agent's own stream doesn't refuse a message that the
        // relay lets through.
        agent.read_message_max(2 << 20);
        int echoed = 0;
        error_code end;
        while (true) {
          // A new buffer for each message, since async_read appends to what the buffer already
          // holds.
          beast::flat_buffer b;
          auto [ec, n] = co_await agent.async_read(b, use);
          if (ec) {
            end = ec;
            break;
          }
          // The echo keeps the kind of the message it answers, text or binary.
          agent.text(agent.got_text());
          auto [wec, wn] = co_await agent.async_write(b.data(), use);
          EXPECT_FALSE(wec) << wec.message();
          ++echoed;
        }
        // This error means a completed close handshake; a dropped connection would give another
        // one.
        EXPECT_EQ(end, websocket::error::closed) << end.message();
        EXPECT_EQ(agent.reason().code, websocket::close_code::normal);
        EXPECT_EQ(std::string(agent.reason().reason.data(), agent.reason().reason.size()), "done");
        EXPECT_GE(echoed, 13);
        while (!py.done()) co_await sleepFor(std::chrono::milliseconds(10));
        EXPECT_EQ(py.exitCode(), 0) << py.output();
        auto lines = py.lines();
        EXPECT_TRUE(!lines.empty() && lines.back() == "ok") << py.output();
      },
      std::chrono::seconds(60));
}
