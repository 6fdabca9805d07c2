// The WebSocket wire format on its own: every rule a peer must keep, as one table of wire
// bytes and what reading them gives, fed whole and one byte at a time, for both roles.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire/ws_codec.h"
#include "wire/ws_handshake.h"
#include "base/text.h"

namespace tolvane::ws {
namespace {

constexpr std::size_t kLimit = 1 << 20;
const std::array<std::uint8_t, 4> kKey = {0x37, 0xfa, 0x21, 0x3d};

// One frame as a peer would send it: first byte, payload, masked with kKey when masked. lenForm
// forces the 7-bit (0), 16-bit (2) or 64-bit (8) length form; len overrides the length written.
std::string frame(std::uint8_t first, std::string_view payload, bool masked, int lenForm = -1,
                  std::optional<std::uint64_t> len = std::nullopt) {
  std::string f(1, char(first));
  const std::uint64_t n = len.value_or(payload.size());
  int form = lenForm >= 0 ? lenForm : n < 126 ? 0 : n < 65536 ? 2 : 8;
  const char m = masked ? char(0x80) : 0;
  if (form == 0) {
    f += char(m | char(n));
  } else if (form == 2) {
    f += char(m | 126);
    f += char(n >> 8);
    f += char(n & 0xff);
  } else {
    f += char(m | 127);
    for (int i = 7; i >= 0; --i) f += char(n >> (8 * i));
  }
  if (masked) f.append(reinterpret_cast<const char*>(kKey.data()), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += masked ? char(std::uint8_t(payload[i]) ^ kKey[i % 4]) : payload[i];
  return f;
}

std::string closePayload(std::uint16_t code, std::string_view reason = {}) {
  std::string p{char(code >> 8), char(code & 0xff)};
  return p + std::string(reason);
}

// What reading wire gives: the messages and control frames in order ("binary:..", "text:..",
// "ping:..", "pong:..", "close:CODE:REASON"), then the fault that ends it, if any.
struct Outcome {
  std::vector<std::string> events;
  Fault fault = Fault::None;
  std::size_t faultAt = 0;  // bytes of input given when the fault showed
  bool waiting = false;     // the input ended inside a frame
};

// Reads wire as a connection would, given chunk bytes at a time: frame headers at a boundary,
// payload as it comes, in a buffer the size the relay keeps.
Outcome readAll(Role role, const std::string& wire, std::size_t chunk) {
  Decoder d(role, kLimit);
  Outcome out;
  std::vector<std::uint8_t> buf;  // bytes not yet taken
  std::string msg;
  std::size_t given = 0;
  auto step = [&]() -> bool {  // false: stop (fault)
    while (true) {
      if (d.inFrame()) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(d.payloadLeft(), buf.size()));
        if (n == 0 && d.payloadLeft() > 0) return true;
        auto r = d.payload(buf.data(), n);
        msg.append(reinterpret_cast<const char*>(buf.data()), n);
        buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(n));
        if (r.fault != Fault::None) {
          out.fault = r.fault;
          out.faultAt = given;
          return false;
        }
        if (r.ended) out.events.push_back((d.text() ? "text:" : "binary:") + std::exchange(msg, {}));
        continue;
      }
      if (buf.empty()) return true;
      auto f = d.next(buf.data(), buf.size());
      switch (f.kind) {
        case Decoder::Frame::Partial:
          EXPECT_GT(f.need, buf.size());
          EXPECT_LE(f.need, kMaxControlFrame);
          return true;
        case Decoder::Frame::Bad:
          out.fault = f.fault;
          out.faultAt = given;
          return false;
        case Decoder::Frame::Control: {
          std::string p(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
          if (f.op == Ping) out.events.push_back("ping:" + p);
          if (f.op == Pong) out.events.push_back("pong:" + p);
          if (f.op == Close) out.events.push_back("close:" + std::to_string(f.closeCode) + ":" + std::string(f.closeReason));
          buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(f.size));
          continue;
        }
        case Decoder::Frame::Data:
          buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(f.size));
          continue;
      }
    }
  };
  for (std::size_t at = 0; at < wire.size();) {
    std::size_t n = std::min(chunk, wire.size() - at);
    buf.insert(buf.end(), wire.begin() + std::ptrdiff_t(at), wire.begin() + std::ptrdiff_t(at + n));
    at += n;
    given = at;
    if (!step()) return out;
  }
  out.waiting = !buf.empty() || d.inFrame();
  return out;
}

struct Case {
  const char* name;
  Role role;  // who reads
  std::string wire;
  std::vector<std::string> events;
  Fault fault = Fault::None;
  std::uint16_t code = 0;  // the close code the reader fails with
  std::size_t faultAt = 0;  // when set: the fault shows once this many bytes are given, not later
};

std::vector<Case> cases() {
  const Role S = Role::Server, C = Role::Client;
  const bool M = true, U = false;
  std::string mib(kLimit / 2, 'a');
  std::vector<Case> v = {
      // What a well-behaved peer sends.
      {"binary", S, frame(0x82, "abc", M), {"binary:abc"}},
      {"text in fragments with a ping between", S, frame(0x01, "h\xe2", M) + frame(0x89, "p", M) + frame(0x80, "\x82\xac", M),
       {"ping:p", "text:h\xe2\x82\xac"}},
      {"empty messages", S, frame(0x82, "", M) + frame(0x01, "", M) + frame(0x80, "", M), {"binary:", "text:"}},
      {"16-bit length", S, frame(0x82, std::string(300, 'x'), M), {"binary:" + std::string(300, 'x')}},
      {"64-bit length", S, frame(0x82, std::string(70000, 'y'), M), {"binary:" + std::string(70000, 'y')}},
      {"a message of exactly 1 MiB", S, frame(0x02, mib, M) + frame(0x80, mib, M), {"binary:" + mib + mib}},
      {"ping of 125 bytes", S, frame(0x89, std::string(125, 'p'), M), {"ping:" + std::string(125, 'p')}},
      {"close without a code", S, frame(0x88, "", M), {"close:1005:"}},
      {"close 1000", S, frame(0x88, closePayload(1000, "bye"), M), {"close:1000:bye"}},
      {"close 1014", S, frame(0x88, closePayload(1014), M), {"close:1014:"}},
      {"close 3000", S, frame(0x88, closePayload(3000), M), {"close:3000:"}},
      {"close 4999", S, frame(0x88, closePayload(4999, "\xc3\xa9t\xc3\xa9"), M), {"close:4999:\xc3\xa9t\xc3\xa9"}},
      {"client reads unmasked frames", C, frame(0x81, "hi", U) + frame(0x8a, "x", U), {"text:hi", "pong:x"}},

      // Frame headers that break a rule.
      {"unmasked frame to a server", S, frame(0x82, "abc", U), {}, Fault::Unmasked, 1002, 2},
      {"masked frame to a client", C, frame(0x82, "abc", M), {}, Fault::Masked, 1002, 2},
      {"reserved bit 1", S, frame(0xc2, "x", M), {}, Fault::ReservedBits, 1002, 1},
      {"reserved bit 3", C, frame(0x92, "x", U), {}, Fault::ReservedBits, 1002, 1},
      {"opcode 3", S, frame(0x83, "x", M), {}, Fault::BadOpcode, 1002, 1},
      {"opcode 11", C, frame(0x8b, "x", U), {}, Fault::BadOpcode, 1002, 1},
      {"continuation first", S, frame(0x80, "x", M), {}, Fault::BadContinuation, 1002},
      {"new message inside one", S, frame(0x02, "x", M) + frame(0x82, "y", M), {}, Fault::DataInMessage, 1002},
      {"fragmented ping", S, frame(0x09, "x", M), {}, Fault::FragmentedControl, 1002, 1},
      {"fragmented close", C, frame(0x08, "", U), {}, Fault::FragmentedControl, 1002, 1},
      // A control frame with a 126/127 length form fails at its second byte, whatever it announces.
      {"ping with a 16-bit length", S, frame(0x89, "", M, 2, 5).substr(0, 4), {}, Fault::LongControl, 1002, 2},
      {"close with a 64-bit length", S, frame(0x88, "", M, 8, 2).substr(0, 10), {}, Fault::LongControl, 1002, 2},
      {"pong with a 16-bit length to a client", C, frame(0x8a, "", U, 2, 200).substr(0, 4), {}, Fault::LongControl, 1002, 2},
      {"16-bit form for a short length", S, frame(0x82, "short", M, 2), {}, Fault::LongLengthForm, 1002, 4},
      {"64-bit form for a 16-bit length", S, frame(0x82, std::string(200, 'z'), M, 8), {}, Fault::LongLengthForm, 1002, 10},
      // A 64-bit length with its top bit set is a broken frame, not a big message.
      {"64-bit length, top bit set", S, frame(0x82, "", M, 8, 0x8000000000000000ull).substr(0, 10), {},
       Fault::LengthTopBit, 1002, 10},
      {"64-bit length all ones, to a client", C, frame(0x82, "", U, 8, ~0ull), {}, Fault::LengthTopBit, 1002, 10},

      // The message limit, seen in the header that passes it.
      {"one frame over 1 MiB", S, frame(0x82, "", M, 8, kLimit + 1).substr(0, 10), {}, Fault::TooBig, 1009, 10},
      {"frames over 1 MiB together", S, frame(0x02, mib, M) + frame(0x80, mib + "b", M), {}, Fault::TooBig, 1009},

      // Text that is not UTF-8.
      {"bad UTF-8", S, frame(0x81, "\xff", M), {}, Fault::BadUTF8, 1007},
      {"UTF-8 cut at the end", S, frame(0x01, "ab\xe2\x82", M) + frame(0x80, "", M), {}, Fault::BadUTF8, 1007},
      {"overlong form", C, frame(0x81, "\xc0\x80", U), {}, Fault::BadUTF8, 1007},
      {"surrogate", S, frame(0x81, "\xed\xa0\x80", M), {}, Fault::BadUTF8, 1007},
      {"past U+10FFFF", S, frame(0x81, "\xf4\x90\x80\x80", M), {}, Fault::BadUTF8, 1007},

      // Close frames.
      {"close of one byte", S, frame(0x88, "x", M), {}, Fault::BadCloseSize, 1002},
      {"close 5000", S, frame(0x88, closePayload(5000), M), {}, Fault::BadCloseCode, 1002},
      {"close 65535", C, frame(0x88, closePayload(65535), U), {}, Fault::BadCloseCode, 1002},
      {"close 1005 sent", S, frame(0x88, closePayload(1005), M), {}, Fault::BadCloseCode, 1002},
      {"close 1006 sent", S, frame(0x88, closePayload(1006), M), {}, Fault::BadCloseCode, 1002},
      {"close 1004", S, frame(0x88, closePayload(1004), M), {}, Fault::BadCloseCode, 1002},
      {"close 1015", S, frame(0x88, closePayload(1015), M), {}, Fault::BadCloseCode, 1002},
      {"close 999", S, frame(0x88, closePayload(999), M), {}, Fault::BadCloseCode, 1002},
      {"close 2999", S, frame(0x88, closePayload(2999), M), {}, Fault::BadCloseCode, 1002},
      {"close reason not UTF-8", S, frame(0x88, closePayload(1000, "\xc3"), M), {}, Fault::BadCloseReason, 1007},
  };
  return v;
}

TEST(WsCodecTest, EveryRuleOfTheWireFormat) {
  for (const Case& c : cases()) {
    for (std::size_t chunk : {c.wire.size(), std::size_t(1), std::size_t(7), std::size_t(65536)}) {
      if (chunk == 0) continue;
      Outcome o = readAll(c.role, c.wire, chunk);
      const std::string at = std::string(c.name) + ", " + std::to_string(chunk) + " bytes at a time";
      EXPECT_EQ(o.events, c.events) << at;
      EXPECT_EQ(o.fault, c.fault) << at;
      EXPECT_EQ(closeCodeOf(o.fault), c.fault == Fault::None ? 1000 : c.code) << at;
      if (c.fault == Fault::None) {
        EXPECT_FALSE(o.waiting) << at;
      }
      if (c.faultAt && chunk == 1) {
        EXPECT_EQ(o.faultAt, c.faultAt) << at;
      }
    }
  }
}

TEST(WsCodecTest, FaultsMapToBeastErrorsWithTheirWords) {
  EXPECT_NE(errorOf(Fault::Masked).message().find("masked"), std::string::npos);
  EXPECT_NE(errorOf(Fault::ReservedBits).message().find("reserved"), std::string::npos);
  EXPECT_NE(errorOf(Fault::BadUTF8).message().find("payload"), std::string::npos);
  EXPECT_EQ(errorOf(Fault::TooBig), boost::beast::websocket::error::message_too_big);
  EXPECT_FALSE(errorOf(Fault::None));
}

// Frames either role writes read back through the other role's decoder, in any split.
TEST(WsCodecTest, WrittenFramesReadBack) {
  std::mt19937 rng(5);
  for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 100000u}) {
    std::string payload(n, '\0');
    for (auto& ch : payload) ch = char(rng());
    for (Role writer : {Role::Server, Role::Client}) {
      std::vector<std::uint8_t> wire(kMaxHeader + n);
      std::size_t hs = writer == Role::Client ? putMaskedHeader(wire.data(), true, Binary, n, kKey)
                                              : putHeader(wire.data(), true, Binary, n);
      EXPECT_EQ(hs, headerSize(n, writer == Role::Client));
      std::memcpy(wire.data() + hs, payload.data(), n);
      if (writer == Role::Client) unmask(wire.data() + hs, n, kKey, 0);
      std::string bytes(reinterpret_cast<const char*>(wire.data()), hs + n);
      Role reader = writer == Role::Client ? Role::Server : Role::Client;
      Outcome o = readAll(reader, bytes, 1 + rng() % 5000);
      ASSERT_EQ(o.events.size(), 1u) << n;
      EXPECT_TRUE(o.events[0] == "binary:" + payload) << n;
    }
  }
  // Control frames, masked for a client, with the payload cut to what fits.
  std::array<std::uint8_t, kMaxControlFrame> out;
  std::string longPing(200, 'q');
  std::size_t n = putControl(out.data(), Role::Client, Ping, std::span(reinterpret_cast<const std::uint8_t*>(longPing.data()), longPing.size()), kKey);
  Outcome o = readAll(Role::Server, std::string(reinterpret_cast<const char*>(out.data()), n), 3);
  EXPECT_EQ(o.events, std::vector<std::string>{"ping:" + std::string(125, 'q')});
}

TEST(WsCodecTest, CloseReasonsAreCutBetweenCharacters) {
  std::array<std::uint8_t, kMaxControl> out;
  std::string reason(122, 'r');
  reason += "\xc3\xa9";  // the 123rd and 124th bytes: one character, left out whole
  std::size_t n = putClosePayload(out.data(), 4000, reason);
  EXPECT_EQ(n, 2 + 122u);
  EXPECT_EQ(out[0], 4000 >> 8);
  EXPECT_EQ(out[1], 4000 & 0xff);
  EXPECT_EQ(putClosePayload(out.data(), 4000, std::string(200, 'x')), 2 + kMaxCloseReason);
  EXPECT_EQ(putClosePayload(out.data(), code::kNoStatus, "ignored"), 0u);
}

TEST(WsCodecTest, UTF8InPiecesOfAnySize) {
  const std::string good = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
  for (std::size_t split = 0; split <= good.size(); ++split) {
    UTF8Check c;
    auto p = reinterpret_cast<const std::uint8_t*>(good.data());
    EXPECT_TRUE(c.write(p, split) && c.write(p + split, good.size() - split) && c.finish()) << split;
  }
  for (std::string_view bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", "\xf5\x80\x80\x80", "\xed\xbf\xbf"}) {
    EXPECT_FALSE(validUTF8(bad)) << base::quote(bad);
  }
  EXPECT_TRUE(validUTF8("\xf4\x8f\xbf\xbf"));
  EXPECT_TRUE(validUTF8(std::string(100, 'a')));
}

// The upgrade's own headers: the relay takes only a 16-byte key, and the agent only a 101 that
// answers its key once and agrees to nothing it did not ask for.
TEST(WsCodecTest, UpgradeHeaders) {
  struct KeyCase {
    std::string_view key;
    bool valid;
  };
  for (auto [key, valid] : std::vector<KeyCase>{{"dGhlIHNhbXBsZSBub25jZQ==", true},
                                                {"AAAAAAAAAAAAAAAAAAAAAA==", true},
                                                {"abc", false},
                                                {"", false},
                                                {"dGhlIHNhbXBsZSBub25jZR==", false},  // bits past the 16th byte
                                                {"dGhlIHNhbXBsZSBub25jZQ=", false},
                                                {"dGhlIHNhbXBsZSBub25jZXh4", false},  // 18 bytes
                                                {"dGhlIHNhbXBsZSBub25jZXh4eHg=", false},  // 20 bytes
                                                {"dGhlIHNhbXBsZSBub25jZ!==", false}}) {
    EXPECT_EQ(validKey(key), valid) << key;
  }
  const std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(acceptFor(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string right = acceptFor(key);
  const std::string_view wrong = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto check = [&](std::vector<std::string_view> accept, bool ext, bool proto, unsigned version = 11,
                   std::string_view conn = "Upgrade", std::string_view up = "websocket") {
    UpgradeAnswer a;
    a.version = version;
    a.connection = conn;
    a.upgrade = up;
    a.accept = accept;
    a.extensions = ext;
    a.protocol = proto;
    return checkAnswer(a, key);
  };
  EXPECT_EQ(check({right}, false, false), "");
  EXPECT_EQ(check({right}, false, false, 11, "keep-alive, upgrade", "WebSocket"), "");
  EXPECT_NE(check({}, false, false), "");
  EXPECT_NE(check({wrong}, false, false), "");
  EXPECT_NE(check({right, wrong}, false, false), "");
  EXPECT_NE(check({wrong, right}, false, false), "");
  EXPECT_NE(check({right}, true, false).find("extension"), std::string::npos);
  EXPECT_NE(check({right}, false, true).find("subprotocol"), std::string::npos);
  EXPECT_NE(check({right}, false, false, 10), "");
  EXPECT_NE(check({right}, false, false, 11, "close"), "");
  EXPECT_NE(check({right}, false, false, 11, "Upgrade", "h2c"), "");
}

}  // namespace
}  // namespace tolvane::ws
