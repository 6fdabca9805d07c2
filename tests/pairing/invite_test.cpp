/*
 * Covers the pairing code in both directions: an Invite is written as a URI with an exact
 * spelling, and ParseURI reads it back or names the first fault. Most tests start from sample()
 * and change one field, while the error cases build their text with uri(), which lets them put in
 * values that a real Invite would not produce. The last test swaps the filler key for a generated
 * one, to tie the ID read from an invite to the identity it came from.
 */
#include <cctype>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "identity/identity.h"
#include "pairing/window.h"

namespace tolvane::pairing {
namespace {

Bytes bytes(std::initializer_list<int> l) {
  Bytes b;
  for (int v : l) b.push_back(std::uint8_t(v));
  return b;
}

Invite sample() {
  Invite inv;
  inv.Relay = "wss://relay.example.net:8443/base";
  // As long as a real P-256 public key but only filler, so a round trip shows that ParseURI does
  // not check that the bytes form a key. In base64, repeated 0xfb gives "-_v7", which brings in
  // both characters special to the URL alphabet.
  inv.AgentKey = Bytes(91, 0xfb);
  inv.Secret = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255});
  inv.Name = "Office PC";
  inv.Proto = "rdp";
  return inv;
}

// A query with the five keys, each value given already escaped.
std::string uri(std::string k, std::string s, std::string r = "wss%3A%2F%2Fr", std::string p = "rdp",
                std::string n = "") {
  // Nothing is escaped here, so a bad escape or a stray "+" given by a case reaches the parser as
  // it stands.
  return "tolvane-pair:1?k=" + k + "&n=" + n + "&p=" + p + "&r=" + r + "&s=" + s;
}

// Three bytes are enough for a key to be accepted; it is the secret that must have exactly 16.
const std::string goodKey = "AQID";                      // 3 bytes
const std::string goodSecret = "AARBQzMONluMUJxQMD0THd";  // 16 bytes

TEST(Invite, URIExactForm) {
  Invite inv;
  // The bits of fb ff fe split into 62, 63, 63, 62, which the URL alphabet writes as "-__-". The
  // 16 bytes of the secret are 128 bits: 21 full characters, then two bits padded with zeros to
  // 110000, which is "w".
  inv.AgentKey = bytes({0xfb, 0xff, 0xfe});
  inv.Secret = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  inv.Relay = "wss://relay.example:8443/x y";
  inv.Name = "Bob's PC ~ Büro/1+1=2 & 100%";
  inv.Proto = "vnc";
  EXPECT_EQ(inv.URI(),
            "tolvane-pair:1?k=-__-"
            "&n=Bob%27s+PC+~+B%C3%BCro%2F1%2B1%3D2+%26+100%25"
            "&p=vnc"
            "&r=wss%3A%2F%2Frelay.example%3A8443%2Fx+y"
            "&s=_____________________w");
}

TEST(Invite, EmptyNameIsStillWritten) {
  Invite inv = sample();
  inv.Name.clear();
  EXPECT_NE(inv.URI().find("&n=&p=rdp&"), std::string::npos) << inv.URI();
}

TEST(Invite, QueryEscapeKeepsOnlyUnreserved) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += char(c);
  std::string escaped = queryEscape(all);
  std::string expected;
  for (int c = 0; c < 256; ++c) {
    // The bound of 128 keeps the expectation to ASCII, since isalnum may also accept higher bytes
    // under some locales.
    bool keep = std::isalnum(c) && c < 128;
    if (keep || c == '-' || c == '_' || c == '.' || c == '~') expected += char(c);
    else if (c == ' ') expected += '+';
    else expected += fmt::format("%{:02X}", c);
  }
  EXPECT_EQ(escaped, expected);
}

TEST(Invite, ParseURIRoundTripsAnyName) {
  // Names that look like query syntax must come back untouched. "%41%zz" shows that decoding
  // happens once: a second pass would turn %41 into "A" and fail on %zz.
  const char* names[] = {"",           "Office PC",  "a&b=c",         "1+1",        "100%",      "%41%zz",
                         "Büro-Rechner", "日本語のPC", "tab\there",     "semi;colon", "#frag?q=1", "  spaced  ",
                         "\xf0\x9f\x96\xa5 desk", "line\nfeed",  "quote\"back\\slash"};
  for (const char* name : names) {
    Invite inv = sample();
    inv.Name = name;
    auto got = ParseURI(inv.URI());
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().text();
    EXPECT_EQ(got->Name, inv.Name);
    EXPECT_EQ(got->Relay, inv.Relay);
    EXPECT_EQ(got->AgentKey, inv.AgentKey);
    EXPECT_EQ(got->Secret, inv.Secret);
    EXPECT_EQ(got->Proto, inv.Proto);
  }
}

TEST(Invite, ParseURIErrorsInOrder) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::string prefix = "tolvane-pair:1?";
  // The cases follow the order of the checks: the exact prefix with its "?", the query syntax, the
  // key, the secret, then relay and protocol. A semicolon is reported over a bad escape whichever
  // comes first, while of two bad escapes the first is named. Cases with several faults hold this
  // order in place.
  const Case cases[] = {
      {"", "not a Tolvane pairing code"},
      {"tolvane-pair:1", "not a Tolvane pairing code"},
      {"tolvane-pair:2?k=" + goodKey, "not a Tolvane pairing code"},
      {"TOLVANE-PAIR:1?k=" + goodKey, "not a Tolvane pairing code"},
      {" " + uri(goodKey, goodSecret), "not a Tolvane pairing code"},
      // The query parser's own errors come before any field is looked at.
      {prefix + "k=%zz", "invalid URL escape \"%zz\""},
      {prefix + "k=AQ%4", "invalid URL escape \"%4\""},
      {prefix + "k=AQ%", "invalid URL escape \"%\""},
      {prefix + "k%G1=1&s=" + goodSecret, "invalid URL escape \"%G1\""},
      {prefix + "a=%zz&b=%yy", "invalid URL escape \"%zz\""},
      {uri(goodKey, goodSecret) + ";x=1", "invalid semicolon separator in query"},
      {prefix + "k=%zz&a;b", "invalid semicolon separator in query"},
      {prefix + "a;b&k=%zz", "invalid semicolon separator in query"},
      {prefix, "pairing code has no valid key"},
      {uri("", goodSecret), "pairing code has no valid key"},
      {uri("AQ%2BD", goodSecret), "pairing code has no valid key"},      // "+" of standard base64
      {uri("AQ%2FD", goodSecret), "pairing code has no valid key"},      // "/"
      {uri("AQI%3D", goodSecret), "pairing code has no valid key"},      // "=" padding
      {uri("AQ+D", goodSecret), "pairing code has no valid key"},        // "+" reads as a space
      {uri("A", "", ""), "pairing code has no valid key"},               // several faults: the first
      {uri(goodKey, ""), "pairing code has no valid secret"},
      {uri(goodKey, "AAXJHhBBTgyDSWcUGS6I"), "pairing code has no valid secret"},    // 15 bytes
      {uri(goodKey, "AAQDSkMKMhyREZcQXA5CQhP"), "pairing code has no valid secret"},  // 17 bytes
      {uri(goodKey, "AARBQzMONluMUJxQMD0THd%3D%3D"), "pairing code has no valid secret"},
      {uri(goodKey, "AAXJHhBBTgyDSWcUGS6ID%2F"), "pairing code has no valid secret"},
      {uri(goodKey, "AARBQzMONluMUJxQMD0THd", ""), "pairing code is incomplete"},  // no relay
      {uri(goodKey, goodSecret, "wss%3A%2F%2Fr", "RDP"), "pairing code is incomplete"},
      {uri(goodKey, goodSecret, "wss%3A%2F%2Fr", ""), "pairing code is incomplete"},
      {uri(goodKey, goodSecret, "wss%3A%2F%2Fr", "ssh"), "pairing code is incomplete"},
      {prefix + "k=" + goodKey + "&s=" + goodSecret + "&p=vnc", "pairing code is incomplete"},
  };
  for (const Case& c : cases) {
    auto got = ParseURI(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.err) << c.text;
  }
}

TEST(Invite, ParseURIToleratesExtrasAndRepeats) {
  // Unknown keys are ignored, the first of repeated keys counts, keys may come in any order
  // and an empty name is accepted.
  auto got = ParseURI("tolvane-pair:1?x=1&p=vnc&s=" + goodSecret + "&&p=RDP&r=wss%3A%2F%2Fr&k=" + goodKey +
                      "&k=AAAA&flag");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The later p=RDP would be refused on its own, so a repeated key is not even checked. The empty
  // pair in "&&" and the bare "flag" do no harm either.
  EXPECT_EQ(got->Proto, "vnc");
  EXPECT_EQ(got->Relay, "wss://r");
  EXPECT_EQ(got->AgentKey, bytes({1, 2, 3}));
  EXPECT_EQ(got->Name, "");
  EXPECT_EQ(got->Secret.size(), 16u);
}

TEST(Invite, RealAgentKeyAndID) {
  auto id = identity::Generate();
  ASSERT_TRUE(id.has_value()) << id.error().text();
  Invite inv = sample();
  inv.AgentKey = (*id)->PublicKey();
  std::string text = inv.URI();
  auto k = text.find("k="), n = text.find("&n=");
  // The 2 skips "k=". 91 bytes are 30 groups of three, 120 characters, and one byte left over that
  // takes 2 more without padding.
  EXPECT_EQ(n - k - 2, 122u);  // a 91-byte P-256 key
  auto got = ParseURI(text);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->AgentID(), (*id)->ID());
}

}  // namespace
}  // namespace tolvane::pairing
