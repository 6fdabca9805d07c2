// The PROXY header from load balancers: its parser, the balancer list, and the relay taking
// the client's address from a listed balancer only.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "relay/proxy_protocol.h"
#include "relay_harness.h"

namespace relaytest {
namespace {

using tolvane::relay::parsePrefix;
using tolvane::relay::parsePrefixes;
using tolvane::relay::parseProxyHeader;
using tolvane::relay::ProxyParse;

// The length is given because the signature holds a NUL as its fifth byte: built from the bare
// literal, the string would stop there and keep 4 bytes instead of 12.
const std::string kV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: PROXY (or LOCAL) over TCP from src:sport to dst:dport, with extra bytes
// of TLVs after the addresses.
std::string proxyV2(std::string_view src, std::uint16_t sport, std::string_view dst, std::uint16_t dport,
                    bool local = false, std::string tlvs = "") {
  auto s = asio::ip::make_address(std::string(src));
  auto d = asio::ip::make_address(std::string(dst));
  // Gathers all that follows the 16-byte fixed part, so that its size can go into the length field
  // once it is complete.
  std::string addrs;
  auto put = [&](const asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      addrs.append(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      addrs.append(b.begin(), b.end());
    }
  };
  put(s);
  put(d);
  // Both ports follow both addresses, high byte first: 5555 is 0x15B3, so it goes out as 0x15,
  // 0xB3.
  for (auto p : {sport, dport}) {
    addrs += char(p >> 8);
    addrs += char(p & 0xFF);
  }
  addrs += tlvs;
  std::string h = kV2Sig;
  // The high half of the byte is the version, 2, and the low half the command: 0 for LOCAL, 1 for
  // PROXY.
  h += char(local ? 0x20 : 0x21);
  h += char(s.is_v4() ? 0x11 : 0x21);
  // The length, high byte first, leaves out the 16 bytes before it. Two IPv4 addresses and two
  // ports make 12, a header of 28 bytes; with IPv6 it is 36 and 52. TLVs add to both.
  h += char(addrs.size() >> 8);
  h += char(addrs.size() & 0xFF);
  return h + addrs;
}

// Only a view: the string must outlive the span. A temporary lasts to the end of the full
// expression, which is enough for a parse call made in that expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces the byte after version and command. The header is taken by value, so the caller's copy
// stays as it was, and the length field still says what it said before.
std::string withFamilyByte(std::string h, char family) {
  h[13] = family;
  return h;
}

TEST(ProxyHeaderTest, Cases) {
  std::string v4 = proxyV2("203.0.113.7", 5555, "192.0.2.1", 80);
  std::string badVersion = v4;
  badVersion[12] = 0x11;
  std::string badCommand = v4;
  badCommand[12] = 0x22;
  // The declared 0x0258 bytes are really there, so the parser has to refuse the size itself and
  // cannot answer that it needs more.
  std::string tooLong = kV2Sig + "\x21\x11" + std::string("\x02\x58", 2) + std::string(600, 'x');  // 600 bytes
  // Declares 8 bytes, all present, where two IPv4 addresses and ports take 12. The explicit 4
  // keeps the NUL in the length field.
  std::string shortINET = kV2Sig + std::string("\x21\x11\x00\x08", 4) + std::string(8, '\0');
  struct Case {
    std::string name;
    std::string data;
    ProxyParse::State state;
    std::size_t size;      // need (NeedMore) or used (Done)
    std::string source;    // Done: the client, empty when none
  };
  using S = ProxyParse::State;
  // In the first row the line with its CRLF is 42 bytes and the GET behind it is not counted as
  // used. A version 1 line has no length, so 16 bytes without an end ask for 17; a version 2
  // header asks for its 16 fixed bytes first, then for the 28 its length field gives. Done with an
  // empty source means a valid header that names no client.
  std::vector<Case> cases = {
      {"v1 tcp4", "PROXY TCP4 203.0.113.7 192.0.2.1 5555 80\r\nGET", S::Done, 42, "203.0.113.7:5555"},
      {"v1 tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 5555 80\r\n", S::Done, 44, "[2001:db8::7]:5555"},
      {"v1 unknown", "PROXY UNKNOWN whatever follows\r\n", S::Done, 32, ""},
      {"v1 in progress", "PROXY TCP4 203.0", S::NeedMore, 17, ""},
      {"v1 without end of line", "PROXY TCP4 " + std::string(120, '1'), S::Bad, 0, ""},
      {"v1 port out of range", "PROXY TCP4 203.0.113.7 192.0.2.1 70000 80\r\n", S::Bad, 0, ""},
      {"v1 family mismatch", "PROXY TCP4 2001:db8::7 192.0.2.1 5555 80\r\n", S::Bad, 0, ""},
      {"v1 bad address", "PROXY TCP4 203.0.113 192.0.2.1 5555 80\r\n", S::Bad, 0, ""},
      {"v1 extra field", "PROXY TCP4 203.0.113.7 192.0.2.1 5555 80 x\r\n", S::Bad, 0, ""},
      {"v1 lone carriage return", "PROXY TCP4 1.2.3.4\rX", S::Bad, 0, ""},
      // Read step by step, the line ends at its first carriage return: what follows it cannot
      // make the line good again.
      {"v1 unknown with a stray carriage return", "PROXY UNKNOWN\rX\r\n", S::Bad, 0, ""},
      {"v1 line end past the longest header", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", S::Bad, 0, ""},
      {"v2 inet", v4 + "\x16\x03", S::Done, 28, "203.0.113.7:5555"},
      {"v2 inet6", proxyV2("2001:db8::7", 5555, "2001:db8::1", 80), S::Done, 52, "[2001:db8::7]:5555"},
      {"v2 mapped address", proxyV2("::ffff:203.0.113.7", 5555, "::1", 80), S::Done, 52, "203.0.113.7:5555"},
      {"v2 local", proxyV2("127.0.0.1", 1, "127.0.0.1", 2, true), S::Done, 28, ""},
      {"v2 with tlvs", proxyV2("203.0.113.7", 5555, "192.0.2.1", 80, false, std::string("\x04\x00\x02" "ab", 5)),
       S::Done, 33, "203.0.113.7:5555"},
      {"v2 unspecified family", withFamilyByte(v4, 0x00), S::Done, 28, ""},
      {"v2 unknown family", withFamilyByte(v4, 0x41), S::Bad, 0, ""},
      {"v2 signature start", v4.substr(0, 6), S::NeedMore, 16, ""},
      {"v2 fixed part", v4.substr(0, 16), S::NeedMore, 28, ""},
      {"v2 version 1 in the byte", badVersion, S::Bad, 0, ""},
      {"v2 unknown command", badCommand, S::Bad, 0, ""},
      {"v2 over the size limit", tooLong, S::Bad, 0, ""},
      {"v2 too short for inet", shortINET, S::Bad, 0, ""},
      {"v2 broken signature", kV2Sig.substr(0, 7) + "X" + v4.substr(8), S::Bad, 0, ""},
      {"no header", "GET / HTTP/1.1\r\n", S::Bad, 0, ""},
      {"tls hello", std::string("\x16\x03\x01\x02\x00\x01", 6), S::Bad, 0, ""},
      {"too little to tell", "PRO", S::NeedMore, 6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseProxyHeader(bytes(c.data));
    // A wrong state ends the whole test here, since the size and source checks below depend on it.
    ASSERT_EQ(p.state, c.state) << p.error;
    if (c.state == S::NeedMore) {
      EXPECT_EQ(p.need, c.size);
    }
    if (c.state == S::Done) {
      EXPECT_EQ(p.used, c.size);
      std::string src;
      // No source leaves src empty, which is what the LOCAL, UNKNOWN and unspecified-family rows
      // expect.
      if (p.source) {
        auto a = p.source->address();
        src = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(p.source->port());
      }
      EXPECT_EQ(src, c.source);
    }
    if (c.state == S::Bad) {
      EXPECT_FALSE(p.error.empty());
    }
  }
}

// A reader that asks for what the parser needs never reads past the header: every strict start
// of a valid header asks for more, and never for more than the whole header.
TEST(ProxyHeaderTest, NeverAsksPastTheHeader) {
  for (const std::string& h : {std::string("PROXY TCP4 203.0.113.7 192.0.2.1 5555 80\r\n"),
                               std::string("PROXY UNKNOWN\r\n"), proxyV2("203.0.113.7", 1, "192.0.2.1", 2),
                               proxyV2("2001:db8::7", 1, "2001:db8::1", 2, false, std::string(40, 'x'))}) {
    // Plays the reader from an empty buffer: each round holds exactly the bytes the last answer
    // asked for.
    std::size_t have = 0;
    int steps = 0;
    while (true) {
      auto p = parseProxyHeader(bytes(h.substr(0, have)));
      if (p.state == ProxyParse::State::Done) {
        EXPECT_EQ(p.used, h.size());
        break;
      }
      ASSERT_EQ(p.state, ProxyParse::State::NeedMore) << p.error;
      // Asking for no more than it has would leave a reader stuck on the same bytes.
      ASSERT_GT(p.need, have);
      // Bytes past the header belong to the HTTP request behind it: a reader sent too far would
      // swallow them, or wait for bytes the client has no reason to send.
      ASSERT_LE(p.need, h.size()) << "asked past the header after " << have << " bytes";
      have = p.need;
      ASSERT_LT(++steps, 200);
    }
  }
}

TEST(AddressPrefixTest, ParsesAndMatches) {
  struct Case {
    std::string prefix, address;
    bool contains;
  };
  std::vector<Case> cases = {
      {"10.0.0.0/8", "10.200.3.4", true},         {"10.0.0.0/8", "11.0.0.1", false},
      {"127.0.0.2", "127.0.0.2", true},           {"127.0.0.2", "127.0.0.3", false},
      {"192.168.0.0/23", "192.168.1.200", true},  {"192.168.0.0/23", "192.168.2.1", false},
      {"0.0.0.0/0", "198.51.100.1", true},        {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},  {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe00::1", false},             {"fd00::/8", "10.0.0.1", false},
      {"0.0.0.0/0", "::1", false},
  };
  for (const auto& c : cases) {
    auto p = parsePrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(p->contains(asio::ip::make_address(c.address)), c.contains) << c.prefix << " " << c.address;
  }
  // Lengths beyond 32 or 128 bits, an empty or non-numeric length, and host names are all refused.
  for (std::string bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "1.2.3.4/x", "relay.example.net", ""}) {
    EXPECT_FALSE(parsePrefix(bad)) << bad;
  }
  // Spaces around entries are dropped. An empty text is a valid, empty list, while an empty entry
  // between commas fails the list as a whole.
  auto list = parsePrefixes(" 127.0.0.1, 10.0.0.0/8 ");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].text(), "10.0.0.0/8");
  EXPECT_TRUE(parsePrefixes("")->empty());
  EXPECT_FALSE(parsePrefixes("127.0.0.1,,"));
}

class ProxyTest : public RelayTest {
 protected:
  tolvane::relay::Config config() {
    auto c = RelayTest::config();
    c.ProxyFrom = {*parsePrefix("127.0.0.2")};
    return c;
  }
};

// Agents behind a listed balancer are known by the client address its header names: in the
// logs and under the per-address cap.
TEST_F(ProxyTest, ClientAddressFromAListedBalancer) {
  auto c = config();
  c.MaxAgentsPerSource = 1;
  start(c);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate(), b = Key::generate(), d = Key::generate();
    // Every agent dials from the balancer's address, so only the header can tell their sources
    // apart.
    auto online = [&](const Key& k, std::string header) {
      return dial(k.controlPath(), k.auth(k.controlPath(), now()), "127.0.0.2", header);
    };
    // Kept until the end of the test: it holds the single place its client address has under the
    // cap, and its connection is used again below.
    auto first = co_await online(a, proxyV2("203.0.113.7", 40000, "192.0.2.1", 80));
    EXPECT_EQ(first.status, 101);
    EXPECT_TRUE(logged("agent " + a.id + " online from 203.0.113.7:40000"));
    // The same client address again: over its cap, although the balancer's address is shared.
    auto second = co_await online(b, "PROXY TCP4 203.0.113.7 192.0.2.1 40001 80\r\n");
    EXPECT_EQ(second.status, 503);
    // Another client address through the same balancer gets in, this time with a version 1 header
    // over IPv6.
    auto third = co_await online(d, "PROXY TCP6 2001:db8::9 2001:db8::1 40002 80\r\n");
    EXPECT_EQ(third.status, 101);
    EXPECT_TRUE(logged("agent " + d.id + " online from [2001:db8::9]:40002"));
    // The balancer's own health check (a LOCAL header) is answered like any other.
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    s.open(asio::ip::tcp::v4());
    // Bound before connecting, so that the relay sees the listed balancer as the peer; port 0 lets
    // the system choose one.
    s.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), use);
    // Header and request go out in one write, so the relay must take the header off and still find
    // the whole request after it.
    std::string req = proxyV2("127.0.0.2", 1, "127.0.0.1", 2, true) + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), use);
    std::string got;
    // Reads until the relay closes the connection, so eof is the expected end.
    auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), use);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    // The first agent is still there.
    auto pair = co_await openSession(*first.ws, a);
    co_await sendMsg(*pair.client, false, "still here");
    EXPECT_EQ((co_await readMsg(*pair.agent)).data, "still here");
  });
}

// A header from an address that is not listed is refused; a malformed or missing one ends that
// connection only.
TEST_F(ProxyTest, RefusesHeadersFromOthersAndBadHeaders) {
  auto c = config();
  // Keeps the stalled header at the end short. The log check there spells out 700ms, so the two
  // change together.
  c.HandshakeLimit = std::chrono::milliseconds(700);
  start(c);
  run([&]() -> asio::awaitable<void> {
    Key a = Key::generate();
    auto agent = co_await dial(a.controlPath(), a.auth(a.controlPath(), now()), "127.0.0.2",
                               proxyV2("203.0.113.7", 40000, "192.0.2.1", 80));
    // Thrown because the ASSERT macros return from the function, which a coroutine does not allow.
    if (agent.status != 101) throw std::runtime_error("agent refused: " + std::to_string(agent.status));

    struct Case {
      std::string name, from, preamble, logLine;
    };
    // The log lines stop at the colon since the client's port differs from run to run. In the last
    // row the HTTP request itself arrives where the listed balancer's header is due.
    std::vector<Case> cases = {
        {"v2 from an unlisted address", "127.0.0.1", proxyV2("198.51.100.1", 1, "192.0.2.1", 80),
         "refused a PROXY header from 127.0.0.1:"},
        {"v1 from an unlisted address", "127.0.0.3", "PROXY TCP4 198.51.100.1 192.0.2.1 1 80\r\n",
         "refused a PROXY header from 127.0.0.3:"},
        {"malformed", "127.0.0.2", "PROXY TCP4 198.51.100.1 nowhere 1 80\r\n", "bad PROXY header from 127.0.0.2:"},
        {"none at all", "127.0.0.2", "", "bad PROXY header from 127.0.0.2:"},
    };
    for (const auto& cs : cases) {
      Key k = Key::generate();
      // A refusal may come as an HTTP status other than 101 or as a connection that ends with no
      // answer, which dial reports by throwing; both count.
      bool refused = false;
      try {
        auto d = co_await dial(k.controlPath(), k.auth(k.controlPath(), now()), cs.from, cs.preamble);
        refused = d.status != 101;
        EXPECT_NE(d.status, 101) << cs.name;
      } catch (const std::runtime_error&) {
        refused = true;  // the connection ended without an HTTP answer
      }
      EXPECT_TRUE(refused) << cs.name;
      EXPECT_TRUE(logged(cs.logLine)) << cs.name;
    }
    // A header that stops coming ends within the handshake limit.
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    s.open(asio::ip::tcp::v4());
    s.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), use);
    // A good start of a header with no line end, so the relay has to go on waiting until the limit
    // passes.
    co_await asio::async_write(s, asio::buffer(std::string_view("PROXY TCP4 1")), use);
    char byte;
    // The read must end in an error: a byte received would mean the relay answered instead of just
    // closing.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), use);
    EXPECT_TRUE(ec) << "the relay sent something";
    EXPECT_TRUE(logged("bad PROXY header from 127.0.0.2:")) ;
    EXPECT_TRUE(logged("none within 700ms"));
    // The listed agent's connection is untouched.
    auto pair = co_await openSession(*agent.ws, a);
    co_await sendMsg(*pair.agent, true, "fine");
    EXPECT_EQ((co_await readMsg(*pair.client)).data, "fine");
  });
}

}  // namespace
}  // namespace relaytest
