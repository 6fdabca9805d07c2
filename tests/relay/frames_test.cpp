// Session frames as the relay reads and writes them itself: unmasking, frames from peers that
// split messages in odd places, and frames that break the protocol.
#include <random>

#include <gtest/gtest.h>

#include "wire/ws_codec.h"
#include "relay_harness.h"

using namespace tolvane;
using namespace relaytest;

namespace {

// One client frame, masked with key.
std::string maskedFrame(std::uint8_t first, std::string_view payload, std::array<std::uint8_t, 4> key,
                        int forcedLenBytes = -1) {
  // The caller supplies the whole first byte, fin and reserved bits with the opcode, so a test can
  // build frames that a real client library would refuse to send.
  std::string f(1, char(first));
  std::size_t n = payload.size();
  // By default the shortest length form is chosen. Forcing 2 on a 5-byte payload writes 0xfe 0x00
  // 0x05, a 16-bit length for a size that fits in 7 bits, which the protocol forbids.
  int lenBytes = forcedLenBytes >= 0 ? forcedLenBytes : n < 126 ? 0 : n < 65536 ? 2 : 8;
  if (lenBytes == 0) {
    // 0x80 is the mask bit, which shares its byte with the 7-bit length; 126 and 127 there
    // announce the longer forms.
    f += char(0x80 | n);
  } else if (lenBytes == 2) {
    f += char(0x80 | 126);
    f += char(n >> 8);
    f += char(n & 0xff);
  } else {
    f += char(0x80 | 127);
    // Lengths go out with the highest byte first: 70000 is 0x11170 and becomes 00 00 00 00 00 01
    // 11 70.
    for (int i = 7; i >= 0; --i) f += char(std::uint64_t(n) >> (8 * i));
  }
  f.append(reinterpret_cast<const char*>(key.data()), 4);
  // The key starts again at its first byte in each frame, also in the continuations of one
  // message.
  for (std::size_t i = 0; i < n; ++i) f += char(std::uint8_t(payload[i]) ^ key[i % 4]);
  return f;
}

std::string frameReason(const websocket::close_reason& cr) { return std::string(cr.reason.data(), cr.reason.size()); }

}  // namespace

// Unmasks each buffer in two calls, for every possible split, and compares it with a plain
// byte-by-byte XOR. The phase returned by the first call must carry the key position into the
// second.
TEST(FrameTest, UnmaskMatchesTheBytewiseRuleForAnySplit) {
  std::mt19937 rng(7);
  // The 0x00 byte leaves data as it is and 0xff flips every bit, so a key used out of step shows
  // up in the result.
  const std::array<std::uint8_t, 4> key = {0x12, 0xa5, 0x00, 0xff};
  // The lengths lie on and beside multiples of 4, 8 and 16, where code that works in blocks has to
  // change over to single bytes.
  for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 100u}) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = std::uint8_t(rng());
    std::vector<std::uint8_t> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = data[i] ^ key[i % 4];
    for (std::size_t split = 0; split <= n; ++split) {
      auto got = data;
      auto phase = ws::unmask(got.data(), split, key, 0);
      EXPECT_EQ(phase, split % 4);
      // The phase counts from the start of the data, not of the second part: 7 bytes split at 5
      // give phase 1, then 3. A split at 0 or n makes one of the calls empty, which must leave the
      // phase alone.
      EXPECT_EQ(ws::unmask(got.data() + split, n - split, key, phase), n % 4);
      EXPECT_EQ(got, want) << n << " bytes split at " << split;
    }
  }
}

TEST(FrameTest, HeaderSizes) {
  struct Case {
    std::size_t n;
    std::vector<std::uint8_t> header;
  };
  // The sizes stand on both sides of each change of form: 125 is the last 7-bit length and 65535
  // the last 16-bit one. The second byte has no mask bit, because a server sends its frames
  // unmasked.
  const std::vector<Case> cases = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {1 << 20, {0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 0}},
  };
  for (const auto& c : cases) {
    // Ten bytes hold the longest header here: two fixed bytes and a 64-bit length.
    std::array<std::uint8_t, 10> h{};
    ASSERT_EQ(ws::headerSize(c.n), c.header.size()) << c.n;
    ws::putHeader(h.data(), true, ws::Binary, c.n);
    EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.begin() + c.header.size()), c.header) << c.n;
  }
}

TEST_F(RelayTest, PassesMessagesFramedInAnyWay) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    auto p = co_await openSession(*control, a);
    // Writing to the TCP socket below the client's stream bypasses Beast's own framing, so the
    // test decides each header, key and fragment bound.
    auto& raw = beast::get_lowest_layer(*p.client).socket();

    // One text message in fragments of many sizes with different keys, a ping between two of
    // them, and a UTF-8 sequence cut across fragments; then a binary message in one frame.
    std::string text;
    // Every 50th character takes two bytes, so the text is 8820 + 2 * 180 = 9180 bytes long.
    for (int i = 0; i < 9000; ++i) text += i % 50 == 0 ? "\xc3\xa9" : "t";
    std::string bin(70000, '\0');
    for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = char(i * 7 + 3);
    std::string wire;
    std::size_t at = 0;
    // The first fragment holds only 0xc3, the second is empty and the third begins with 0xa9, so
    // the first character is complete only after three frames. 125 and 126 lie on both sides of
    // the change to a 16-bit length.
    std::size_t sizes[] = {1, 0, 7, 125, 126, 3000};
    for (std::size_t k = 0; at < text.size(); ++k) {
      std::size_t n = std::min(sizes[k % 6], text.size() - at);
      bool last = at + n == text.size();
      // Only the first fragment names the type; the others carry opcode 0, and fin is set on the
      // one that reaches the end of the text.
      std::uint8_t op = k == 0 ? 0x01 : 0x00;
      wire += maskedFrame(std::uint8_t((last ? 0x80 : 0) | op), std::string_view(text).substr(at, n),
                          {std::uint8_t(k), 0x5a, std::uint8_t(k * 3), 0xc1});
      if (k == 2) wire += maskedFrame(0x89, "hi", {1, 2, 3, 4});
      at += n;
    }
    wire += maskedFrame(0x82, bin, {0xde, 0xad, 0xbe, 0xef});
    co_await asio::async_write(raw, asio::buffer(wire), use);
    auto got = co_await readMsg(*p.agent);
    EXPECT_TRUE(got.text);
    // Comparing inside EXPECT_TRUE keeps thousands of bytes out of the failure message.
    EXPECT_TRUE(got.data == text) << got.data.size() << " bytes";
    got = co_await readMsg(*p.agent);
    EXPECT_FALSE(got.text);
    EXPECT_TRUE(got.data == bin) << got.data.size() << " bytes";

    // The ping was answered with its payload.
    std::string pong;
    p.client->control_callback([&](websocket::frame_type t, beast::string_view payload) {
      if (t == websocket::frame_type::pong) pong = std::string(payload);
    });
    // Beast handles control frames only while a read is running. The pong was due before this
    // message, so the client's read of "after" also delivers it to the callback.
    co_await sendMsg(*p.agent, false, "after");
    EXPECT_EQ((co_await readMsg(*p.client)).data, "after");
    EXPECT_EQ(pong, "hi");
  });
}

// Binary messages that arrive together leave the relay together (several frames in one
// write): each keeps its bytes and its bounds, fragmented ones, empty ones and a ping among them
// included, and more of them than one write takes.
TEST_F(RelayTest, PassesABurstOfBinaryMessagesEachWhole) {
  start();
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    auto p = co_await openSession(*control, a);
    auto& raw = beast::get_lowest_layer(*p.client).socket();

    std::vector<std::string> msgs;
    std::string wire;
    for (int m = 0; m < 11; ++m) {
      std::size_t n = m == 4 ? 0 : std::size_t(1) << (m + 2);  // 4 B .. 4 KiB, and one empty
      std::string msg(n, '\0');
      // The first byte of each message that isn't empty is its own number m, so swapped or merged
      // messages can't compare equal.
      for (std::size_t i = 0; i < n; ++i) msg[i] = char(i * 13 + std::size_t(m));
      std::array<std::uint8_t, 4> key{std::uint8_t(m), 0x33, std::uint8_t(0xf0 ^ m), 0x7e};
      if (m % 3 == 2 && n >= 3) {
        // In three frames: binary, continuation, continuation with fin.
        wire += maskedFrame(0x02, std::string_view(msg).substr(0, n / 3), key);
        wire += maskedFrame(0x00, std::string_view(msg).substr(n / 3, n / 3), key);
        if (m == 5) wire += maskedFrame(0x89, "mid", {9, 8, 7, 6});
        // The last frame takes what the division leaves over: 16 bytes go out as 5, 5 and 6.
        wire += maskedFrame(0x80, std::string_view(msg).substr(2 * (n / 3)), key);
      } else {
        wire += maskedFrame(0x82, msg, key);
      }
      msgs.push_back(std::move(msg));
    }
    co_await asio::async_write(raw, asio::buffer(wire), use);
    for (std::size_t m = 0; m < msgs.size(); ++m) {
      auto got = co_await readMsg(*p.agent);
      EXPECT_FALSE(got.text) << m;
      EXPECT_TRUE(got.data == msgs[m]) << "message " << m << ": " << got.data.size() << " bytes, want " << msgs[m].size();
    }
    // Still a working session both ways.
    co_await sendMsg(*p.client, false, "more");
    EXPECT_EQ((co_await readMsg(*p.agent)).data, "more");
    co_await sendMsg(*p.agent, false, "back");
    EXPECT_EQ((co_await readMsg(*p.client)).data, "back");
  });
}

TEST_F(RelayTest, FramesThatBreakTheProtocolEndTheSession) {
  start();
  const std::array<std::uint8_t, 4> k = {9, 8, 7, 6};
  struct Case {
    const char* what;
    std::string wire;
    websocket::close_code code;  // what the sender hears
  };
  // Strings with zero bytes need an explicit length, or they would end at the first zero. The cut
  // UTF-8 case holds two bytes of a three-byte character, which is wrong only once the empty final
  // frame ends the message. The halves of the last case add up to 1048577 bytes, one more than 1
  // MiB.
  const std::vector<Case> cases = {
      {"unmasked", std::string("\x82\x01x", 3), websocket::close_code::protocol_error},
      {"reserved bit", maskedFrame(0xc2, "x", k), websocket::close_code::protocol_error},
      {"continuation first", maskedFrame(0x80, "x", k), websocket::close_code::protocol_error},
      {"new message inside one", maskedFrame(0x02, "x", k) + maskedFrame(0x82, "y", k),
       websocket::close_code::protocol_error},
      {"fragmented ping", maskedFrame(0x09, "x", k), websocket::close_code::protocol_error},
      {"long ping", maskedFrame(0x89, std::string(126, 'p'), k), websocket::close_code::protocol_error},
      {"long length form", maskedFrame(0x82, "short", k, 2), websocket::close_code::protocol_error},
      {"close of one byte", maskedFrame(0x88, "x", k), websocket::close_code::protocol_error},
      // Headers alone: the relay sees they are broken without waiting for what they announce.
      {"ping with a 16-bit length", std::string("\x89\xfe\x00\x7e", 4), websocket::close_code::protocol_error},
      {"close with a 64-bit length", std::string("\x88\xff\0\0\0\0\0\0\0\x02", 10), websocket::close_code::protocol_error},
      {"64-bit length with its top bit set", std::string("\x82\xff\x80\0\0\0\0\0\0\0", 10),
       websocket::close_code::protocol_error},
      {"close 5000", maskedFrame(0x88, std::string("\x13\x88", 2), k), websocket::close_code::protocol_error},
      {"close 65535", maskedFrame(0x88, std::string("\xff\xff", 2), k), websocket::close_code::protocol_error},
      {"bad UTF-8", maskedFrame(0x81, "\xff", k), websocket::close_code::bad_payload},
      {"UTF-8 cut at the end", maskedFrame(0x01, "ab\xe2\x82", k) + maskedFrame(0x80, "", k),
       websocket::close_code::bad_payload},
      {"message over the limit", maskedFrame(0x02, std::string(1 << 19, 'a'), k) +
                                     maskedFrame(0x80, std::string((1 << 19) + 1, 'b'), k),
       websocket::close_code::too_big},
  };
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      // A broken frame ends its session, so each case opens a new one over the same control
      // connection.
      auto p = co_await openSession(*control, a);
      // The agent has to be reading while the client is cut off, so its read runs in the
      // background and is collected after the sender's.
      Background<Ended> agentEnd(ex, readToEnd(*p.agent));
      co_await asio::async_write(beast::get_lowest_layer(*p.client).socket(), asio::buffer(c.wire), use);
      auto sender = co_await readToEnd(*p.client);
      EXPECT_EQ(sender.cr.code, c.code) << c.what << ": " << sender.ec.message();
      auto other = co_await agentEnd.get();
      // The agent isn't at fault, so it hears internal_error in every case, and only the reason
      // text tells an oversized message from a broken one.
      EXPECT_EQ(other.cr.code, websocket::close_code::internal_error) << c.what;
      EXPECT_EQ(frameReason(other.cr), c.code == websocket::close_code::too_big
                                           ? "client sent a message over the size limit"
                                           : "client broke the websocket protocol")
          << c.what;
    }
  });
}

TEST_F(RelayTest, SessionConnectionsArePingedAndDeadOnesDropped) {
  using namespace std::chrono_literals;
  auto cfg = config();
  cfg.IdleTimeout = 400ms;
  start(cfg);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto control = co_await online(a);
    auto ex = co_await asio::this_coro::executor;
    auto live = co_await openSession(*control, a);
    auto dead = co_await openSession(*control, a);

    // Both ends of one session read, so they answer the relay's pings, and the session
    // outlives the limit. The client of the other never reads: it is dropped, and its agent
    // told why.
    int pings = 0;
    // The callback is in place before the background read starts, since pings are seen only during
    // reads.
    live.client->control_callback([&](websocket::frame_type t, beast::string_view) {
      if (t == websocket::frame_type::ping) ++pings;
    });
    Background<Ended> liveClient(ex, readToEnd(*live.client));
    Background<Ended> liveAgent(ex, readToEnd(*live.agent));
    Background<Ended> deadAgent(ex, readToEnd(*dead.agent));
    // The wait is three times the idle limit, so a session that is still open afterwards was kept
    // alive by its pongs.
    asio::steady_timer t(ex, 1200ms);
    co_await t.async_wait(use);
    EXPECT_GE(pings, 2);
    // The close comes from the agent's side and must reach the client with its code, which shows
    // that the session still passed frames at this point.
    co_await live.agent->async_close(websocket::close_code::normal, use);
    EXPECT_EQ((co_await liveClient.get()).cr.code, websocket::close_code::normal);
    co_await liveAgent.get();

    // This agent was reading and so answered its own pings; the silent client alone caused the
    // end, as the reason must say.
    auto deadEnd = co_await deadAgent.get();
    EXPECT_EQ(deadEnd.cr.code, websocket::close_code::going_away);
    EXPECT_EQ(frameReason(deadEnd.cr), "client timed out");
  });
}
