// Checks of agent authorizations, tokens and the relay's small text forms, without a network.
#include <gtest/gtest.h>

#include "identity/identity.h"
#include "relay/auth.h"
#include "relay_harness.h"

using namespace tolvane;
using namespace relaytest;
using Kind = relay::AgentAuth::Kind;

namespace {

// The agent ID in "/v1/agent/ID..." paths.
std::string idIn(const std::string& path) { return path.substr(10, 26); }

// Keeps the value up to and including its last dot and puts sig in place of what follows, so the
// key and time stamp stay as they were.
std::string withSignature(const std::string& auth, std::string_view sig) {
  return auth.substr(0, auth.rfind('.') + 1) + std::string(sig);
}

TEST(AgentAuthTest, Cases) {
  Key k = Key::generate();
  Key other = Key::generate();
  Key p384 = Key::generateP384();
  Time t = now();
  std::string path = k.controlPath();
  std::string good = k.auth(path, t);
  // A valid signature with one bit of s changed.
  std::string sig = good.substr(good.rfind('.') + 1);
  auto rs = *base::decodeBase64URL(sig);
  rs[63] ^= 1;
  std::string flipped = withSignature(good, base::base64URL(rs));
  std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());

  struct Case {
    const char* name;
    std::string auth;
    std::string path;
    Kind want;
  };
  std::vector<Case> cases = {
      {"valid", good, path, Kind::Ok},
      {"scheme in other case", "tolvaneagent " + good.substr(13), path, Kind::Ok},
      {"session path", k.auth(k.sessionPath("abc"), t), k.sessionPath("abc"), Kind::Ok},
      {"no header", "", path, Kind::Missing},
      {"bearer", "Bearer " + kToken, path, Kind::Missing},
      {"scheme without value", "TolvaneAgent", path, Kind::Missing},
      {"two pieces", "TolvaneAgent " + base::base64URL(k.spki) + "." + stamp, path, Kind::Invalid},
      {"four pieces", good + ".x", path, Kind::Invalid},
      {"padded key", "TolvaneAgent " + base::base64URL(k.spki) + "==" + good.substr(good.find('.')), path,
       Kind::Invalid},
      {"short signature", withSignature(good, sig.substr(0, 80)), path, Kind::Invalid},
      {"time with leading zero", "TolvaneAgent " + base::base64URL(k.spki) + ".0" + stamp + "." + sig, path,
       Kind::Invalid},
      {"time not a number", "TolvaneAgent " + base::base64URL(k.spki) + ".12x4." + sig, path, Kind::Invalid},
      {"not an SPKI", "TolvaneAgent " + base::base64URL(base::asBytes("abc")) + "." + stamp + "." + sig, path,
       Kind::Invalid},
      {"P-384 key", p384.auth(p384.controlPath(), t), p384.controlPath(), Kind::Invalid},
      {"key of another agent", other.auth(path, t), path, Kind::WrongKey},
      {"signed over another path", k.auth(k.controlPath() + "/session/x", t), path, Kind::Invalid},
      {"flipped signature bit", flipped, path, Kind::Invalid},
      {"signature of another time", "TolvaneAgent " + base::base64URL(k.spki) + "." + std::to_string(std::stoll(stamp) + 1) +
                                        "." + sig, path, Kind::Invalid},
      {"29s ahead", k.auth(path, t + std::chrono::seconds(29)), path, Kind::Ok},
      // Ahead, only what an agent needs after learning the relay's time: a value signed
      // minutes ahead would stay acceptable, and be remembered, for twice the skew.
      {"31s ahead", k.auth(path, t + std::chrono::seconds(31)), path, Kind::ClockSkew},
      {"4m59s ahead", k.auth(path, t + std::chrono::seconds(299)), path, Kind::ClockSkew},
      {"4m59s behind", k.auth(path, t - std::chrono::seconds(299)), path, Kind::Ok},
      {"5m1s behind", k.auth(path, t - std::chrono::seconds(301)), path, Kind::ClockSkew},
      {"10m behind", k.auth(path, t - std::chrono::minutes(10)), path, Kind::ClockSkew},
  };
  for (const auto& c : cases) {
    auto got = relay::checkAgentAuth(c.auth, c.path, idIn(c.path), t, std::chrono::minutes(5), std::chrono::seconds(30));
    EXPECT_EQ(got.kind, c.want) << c.name << ": " << got.refusal();
  }
  EXPECT_EQ((relay::AgentAuth{Kind::ClockSkew, ""}).refusal(), "unauthorized: clock skew");
}

TEST(AgentAuthTest, SignedByTheIdentityPackage) {
  // What agents send, made by the code agents use, is what the relay accepts.
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  std::string path = "/v1/agent/" + (*id)->ID();
  Time t = now();
  auto value = (*id)->RelayAuth(path, t);
  ASSERT_TRUE(value);
  EXPECT_TRUE(relay::checkAgentAuth(*value, path, (*id)->ID(), t, std::chrono::minutes(5), std::chrono::seconds(30)).ok());
  auto session = (*id)->RelayAuth(path + "/session/abc", t);
  EXPECT_TRUE(relay::checkAgentAuth(*session, path + "/session/abc", (*id)->ID(), t, std::chrono::minutes(5), std::chrono::seconds(30)).ok());
  EXPECT_EQ(relay::checkAgentAuth(*value, path, Key::generate().id, t, std::chrono::minutes(5), std::chrono::seconds(30)).kind, Kind::WrongKey);
}

TEST(RecentAuthsTest, NoSourceFillsTheMemory) {
  using R = relay::RecentAuths::Result;
  const auto skew = std::chrono::minutes(5);
  Time t = now();
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  relay::RecentAuths recent(10, 6);
  auto add = [&](std::string id, std::int64_t stamp, std::string source, Time at, std::string* forgot = nullptr) {
    return recent.add(id, "/v1/agent/" + id, stamp, source, at, skew, forgot);
  };
  // One address is held to its bound, whatever keys it signs with.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(add("a" + std::to_string(i), ms + i, "10.0.0.1", t), R::New) << i;
  EXPECT_EQ(add("a6", ms, "10.0.0.1", t), R::SourceFull);
  EXPECT_EQ(recent.held("10.0.0.1"), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(add("b" + std::to_string(i), ms, "10.0.0.2", t), R::New) << i;
  EXPECT_EQ(recent.size(), 10u);

  // Full: a new agent is still admitted, in place of the oldest entry of the address that
  // holds the most.
  std::string forgot;
  EXPECT_EQ(add("c0", ms, "10.0.0.3", t, &forgot), R::New);
  EXPECT_EQ(forgot, "10.0.0.1");
  EXPECT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.held("10.0.0.1"), 5u);
  EXPECT_EQ(recent.forgottenEarly(), 1u);
  // Replays are refused, also from another address; only the forgotten value is new again.
  EXPECT_EQ(add("a5", ms + 5, "10.0.0.9", t), R::Seen);
  EXPECT_EQ(add("b3", ms, "10.0.0.2", t), R::Seen);
  EXPECT_EQ(add("c0", ms, "10.0.0.3", t), R::Seen);
  forgot.clear();
  EXPECT_EQ(add("a0", ms, "10.0.0.4", t, &forgot), R::New);
  EXPECT_EQ(forgot, "10.0.0.1");

  // Each is forgotten once its time stamp is more than the skew behind, and its address with it.
  EXPECT_EQ(add("d0", ms + 6 * 60 * 1000, "10.0.0.1", t + std::chrono::minutes(6)), R::New);
  EXPECT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.held("10.0.0.2"), 0u);
  EXPECT_EQ(recent.held("10.0.0.1"), 1u);
}

TEST(AgentAuthTest, AgentIDForm) {
  Key k = Key::generate();
  EXPECT_TRUE(relay::isAgentID(k.id));
  EXPECT_FALSE(relay::isAgentID("xj4bnp4pahh6uqkbidpf3lrce"));    // 25 characters
  EXPECT_FALSE(relay::isAgentID("Xj4bnp4pahh6uqkbidpf3lrcem"));   // upper case
  EXPECT_FALSE(relay::isAgentID("xj4bnp4pahh6uqkbidpf3lrce1"));   // not base32
}

TEST(TokenTest, SetAndBearer) {
  relay::TokenSet set({kToken, "second"});
  EXPECT_TRUE(set.contains(kToken));
  EXPECT_TRUE(set.contains("second"));
  // The whole token has to match: one character less or more is refused. The empty string must be
  // refused too, because bearerToken returns it for a header that carries no bearer token.
  EXPECT_FALSE(set.contains(kToken.substr(0, kToken.size() - 1)));
  EXPECT_FALSE(set.contains(kToken + "x"));
  EXPECT_FALSE(set.contains(""));

  EXPECT_EQ(relay::bearerToken("Bearer abc"), "abc");
  // The scheme is matched in either case and blanks around the token are dropped, but a blank has
  // to part the two, so "Bearerabc" yields nothing.
  EXPECT_EQ(relay::bearerToken("bearer   abc  "), "abc");
  EXPECT_EQ(relay::bearerToken("Bearer"), "");
  EXPECT_EQ(relay::bearerToken("Basic abc"), "");
  EXPECT_EQ(relay::bearerToken("Bearerabc"), "");
}

TEST(TokenTest, FileLines) {
  // Seven lines give three tokens. Carriage returns and outer blanks are trimmed, and a # opens a
  // comment at the head of a line but is part of the token further in.
  auto tokens = relay::parseTokens("# relay tokens\n\nfirst\r\n  second  \n\t\n#third\nfourth # not a comment");
  EXPECT_EQ(tokens, (std::vector<std::string>{"first", "second", "fourth # not a comment"}));
  EXPECT_TRUE(relay::parseTokens("# only a comment\n\n").empty());

  auto missing = relay::loadTokens("/nonexistent/tokens");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("/nonexistent/tokens"), std::string::npos);
}

TEST(HTTPDateTest, IMFFixdate) {
  auto t = base::parseRFC3339("1994-11-06T08:49:37.4Z");
  ASSERT_TRUE(t);
  // Fractions are rounded to the nearest second, not cut: 37.4 stays 37, 36.5 goes up to 37, and
  // 59.7 on New Year's Eve carries through to the next year, weekday included.
  EXPECT_EQ(relay::httpDate(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(relay::httpDate(*base::parseRFC3339("1994-11-06T08:49:36.5Z")), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(relay::httpDate(*base::parseRFC3339("1999-12-31T23:59:59.7Z")), "Sat, 01 Jan 2000 00:00:00 GMT");
  auto u = base::parseRFC3339("2030-01-02T03:04:05Z");
  EXPECT_EQ(relay::httpDate(*u), "Wed, 02 Jan 2030 03:04:05 GMT");
}

}  // namespace
