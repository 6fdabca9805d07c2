/*
 * Checks that verifyRelayAuth accepts a signed value for the path and time it was made for and
 * returns the signer's ID. The fixture signs one good value at a fixed time, and the tests verify
 * it under changed clocks, paths or pieces. split and join take a value apart and rebuild it, so a
 * rejected case differs from the good one in a known way. The error kind matters too: clock skew
 * is kept apart from a bad value.
 */
#include "identity/relay_auth.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "identity/identity.h"

namespace tolvane::identity {
namespace {

using namespace std::chrono_literals;

struct Parts {
  std::string key, stamp, sig;
  std::string join() const { return "TolvaneAgent " + key + "." + stamp + "." + sig; }
};

// Expects a well-formed value: the scheme and its space take 13 characters, then the first two
// dots part the rest, so "K.5.S" gives K, 5 and S.
Parts split(const std::string& v) {
  std::string s = v.substr(13);
  auto d1 = s.find('.'), d2 = s.find('.', d1 + 1);
  return {s.substr(0, d1), s.substr(d1 + 1, d2 - d1 - 1), s.substr(d2 + 1)};
}

class VerifyRelayAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Generate(), b = Generate();
    ASSERT_TRUE(a && b);
    agent = *a;
    other = *b;
    // The path holds the signer's own ID, so each agent needs a path of its own.
    path = "/v1/agent/" + agent->ID();
    auto v = agent->RelayAuth(path, t0);
    ASSERT_TRUE(v);
    good = *v;
  }
  IdentityPtr agent, other;
  std::string path, good;
  base::Time t0 = *base::parseRFC3339("2030-01-02T03:04:05.678Z");
};

TEST_F(VerifyRelayAuth, AcceptsGoodValues) {
  // Exactly 30s either way still passes: the window includes its ends, and the next test fails 1ms
  // beyond them.
  for (auto now : {t0, t0 + 30s, t0 - 30s, t0 + 999us}) {
    auto r = verifyRelayAuth(good, path, now, 30s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, agent->ID());
  }
  // The session path is signed the same way.
  std::string session = path + "/session/abc";
  auto v = agent->RelayAuth(session, t0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(verifyRelayAuth(*v, session, t0, 1s));
}

TEST_F(VerifyRelayAuth, ClockSkewIsItsOwnFailure) {
  for (auto now : {t0 + 30s + 1ms, t0 - 30s - 1ms, t0 + 24h}) {
    auto r = verifyRelayAuth(good, path, now, 30s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrClockSkew));
    EXPECT_FALSE(r.error().is(ErrBadRelayAuth));
  }
  // A bad signature is reported as such even when the time is far off too.
  auto r = verifyRelayAuth(good, path + "x", t0 + 24h, 30s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBadRelayAuth));
}

// Keys are kept once made of their bytes: a kept key decides as a fresh one would, for the
// agent it belongs to only, also once more agents came than are kept.
TEST_F(VerifyRelayAuth, KeptKeysDecideAlike) {
  auto otherValue = other->RelayAuth(path, t0);
  ASSERT_TRUE(otherValue);
  // The second round repeats the same checks after 200 other agents were verified in between.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = verifyRelayAuth(good, path, t0, 30s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, agent->ID());
    EXPECT_FALSE(verifyRelayAuth(good, path + "/session/x", t0, 30s));
    // The other agent's signature under this agent's key.
    Parts mixed = split(good);
    // Path and stamp are the same in both values, so only the key the signature is checked under
    // can refuse this one.
    mixed.sig = split(*otherValue).sig;
    EXPECT_FALSE(verifyRelayAuth(mixed.join(), path, t0, 30s));
    for (int i = 0; i < 200; ++i) {
      auto id = Generate();
      ASSERT_TRUE(id);
      std::string p = "/v1/agent/" + (*id)->ID();
      auto v = (*id)->RelayAuth(p, t0);
      ASSERT_TRUE(v);
      auto ok = verifyRelayAuth(*v, p, t0, 30s);
      ASSERT_TRUE(ok) << ok.error().text();
      EXPECT_EQ(*ok, (*id)->ID());
    }
  }
}

TEST_F(VerifyRelayAuth, RejectsTamperedValues) {
  Parts p = split(good);
  // Always changes the character yet stays in the base64url alphabet, so the text still decodes
  // and the signature check has to fail.
  auto flip = [](std::string s, std::size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  auto otherValue = other->RelayAuth(path, t0);
  ASSERT_TRUE(otherValue);
  Parts o = split(*otherValue);

  auto p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free
  // below.
  int n = i2d_PUBKEY(p384, &der);
  std::string p384Key = base::base64URL({der, std::size_t(n)});
  OPENSSL_free(der);
  EVP_PKEY_free(p384);

  // The agent's own key, written in the other forms a decoder would take: compressed, with
  // a byte more, and with its point moved off the curve.
  base::Bytes spki = agent->PublicKey();
  auto asKey = [](const base::Bytes& b) { return base::base64URL(b); };
  base::Bytes longer = spki;
  // d2i_PUBKEY stops at the end of the structure and does not complain about bytes left over.
  longer.push_back(0);
  base::Bytes offCurve = spki;
  // The last byte belongs to the point's y coordinate; x stays, so the pair no longer fits the
  // curve equation.
  offCurve.back() ^= 1;
  std::string compressed;
  {
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy.
    const unsigned char* in = spki.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &in, long(spki.size()));
    ASSERT_NE(pub, nullptr);
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(pub, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"), 1);
    unsigned char* out = nullptr;
    int len = i2d_PUBKEY(pub, &out);
    ASSERT_GT(len, 0);
    EXPECT_LT(std::size_t(len), spki.size());
    compressed = base::base64URL({out, std::size_t(len)});
    OPENSSL_free(out);
    EVP_PKEY_free(pub);
  }

  struct Case {
    std::string name, value, path;
  };
  // The 84 characters kept of the signature are whole base64 groups, 63 bytes, so it is the length
  // that is wrong, not the encoding.
  const std::vector<Case> cases = {
      {"compressed point", Parts{compressed, p.stamp, p.sig}.join(), path},
      {"a byte after the key", Parts{asKey(longer), p.stamp, p.sig}.join(), path},
      {"point off the curve", Parts{asKey(offCurve), p.stamp, p.sig}.join(), path},
      {"other path", good, path + "/session/x"},
      {"signature flipped", Parts{p.key, p.stamp, flip(p.sig, 10)}.join(), path},
      {"signature of another key", Parts{p.key, p.stamp, o.sig}.join(), path},
      {"key of another agent", Parts{o.key, p.stamp, p.sig}.join(), path},
      {"P-384 key", Parts{p384Key, p.stamp, p.sig}.join(), path},
      {"key not DER", Parts{"AAAA", p.stamp, p.sig}.join(), path},
      {"time stamp changed", Parts{p.key, std::to_string(std::stoll(p.stamp) + 1), p.sig}.join(), path},
      {"leading zero", Parts{p.key, "0" + p.stamp, p.sig}.join(), path},
      {"signed stamp", Parts{p.key, "+" + p.stamp, p.sig}.join(), path},
      {"short signature", Parts{p.key, p.stamp, p.sig.substr(0, 84)}.join(), path},
      {"padded signature", Parts{p.key, p.stamp, p.sig + "=="}.join(), path},
      {"extra dot", good + ".x", path},
      {"bearer", "Bearer " + good.substr(13), path},
      {"scheme only", "TolvaneAgent ", path},
      {"empty", "", path},
  };
  for (const auto& c : cases) {
    // Verified at the signing time itself, so the clock cannot be what refuses the cases that keep
    // their stamp.
    auto r = verifyRelayAuth(c.value, c.path, t0, 30s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrBadRelayAuth)) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace tolvane::identity
