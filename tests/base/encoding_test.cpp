/*
 * Checks the base64 and base32 encoders and the base64 decoders against known vectors, against
 * input that must be refused, and by encoding and decoding random bytes of each length from 0 to
 * 69.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/encoding.h"

namespace tolvane::base {
namespace {

// The test vectors of RFC 4648, section 10.
struct Vector {
  const char* in;
  const char* b64;
  const char* b64url;
  // Lower case and unpadded, unlike the form the RFC prints.
  const char* b32;
};
constexpr Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "my"},
    {"fo", "Zm8=", "Zm8", "mzxq"},
    {"foo", "Zm9v", "Zm9v", "mzxw6"},
    {"foob", "Zm9vYg==", "Zm9vYg", "mzxw6yq"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "mzxw6ytb"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "mzxw6ytboi"},
};

TEST(Encoding, RFC4648Vectors) {
  for (const auto& v : kVectors) {
    Bytes in(asBytes(v.in).begin(), asBytes(v.in).end());
    EXPECT_EQ(base64Std(in), v.b64) << v.in;
    EXPECT_EQ(base64URL(in), v.b64url) << v.in;
    EXPECT_EQ(base32Lower(in), v.b32) << v.in;
    EXPECT_EQ(decodeBase64Std(v.b64), in) << v.in;
    EXPECT_EQ(decodeBase64URL(v.b64url), in) << v.in;
  }
}

TEST(Encoding, AlphabetsDiffer) {
  // These bytes split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  Bytes b{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Std(b), "+/+/");
  EXPECT_EQ(base64URL(b), "-_-_");
  EXPECT_EQ(base64Std(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64URL(Bytes{0xfb, 0xff}), "-_8");
  // A 16-byte key hash gives the 26 characters of an ID.
  Bytes id(16, 0xff);
  // 128 bits make 25 groups of five with three ones left over; filled up to 11100 they are 28, the
  // character 4.
  EXPECT_EQ(base32Lower(id), "77777777777777777777777774");
  EXPECT_EQ(base32Lower(Bytes(16, 0)), std::string(26, 'a'));
}

TEST(Encoding, StrictDecoding) {
  // Standard base64 needs its padding and its own alphabet.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9vYg=", "Zm8=Zm8=", "Zm-_", "Zm9v\n", " Zm9v", "Zh==",
                          "Zm9=", "====", "Z"}) {
    // Zh== has the right shape but is refused: it differs from Zg== only in bits left over after
    // the last byte.
    EXPECT_FALSE(decodeBase64Std(bad)) << bad;
  }
  // base64url takes no padding and no characters of the standard alphabet.
  for (const char* bad : {"Zg==", "Zm8=", "+/8", "a+b", "Z", "Zm9vY", "Zh", "Zm9", "Zm9v\n", "Zm 9v"}) {
    EXPECT_FALSE(decodeBase64URL(bad)) << bad;
  }
  EXPECT_EQ(decodeBase64URL("-_8"), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(decodeBase64Std("+/8="), (Bytes{0xfb, 0xff}));
}

TEST(Encoding, RoundTrips) {
  std::mt19937 rng(42);
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes in(n);
    for (auto& b : in) b = std::uint8_t(rng());
    EXPECT_EQ(decodeBase64Std(base64Std(in)), in) << n;
    EXPECT_EQ(decodeBase64URL(base64URL(in)), in) << n;
    EXPECT_EQ(base64Std(in).size(), (n + 2) / 3 * 4);
    // For n = 4 the sizes are 8 with padding, 6 without, and 7 in base32.
    EXPECT_EQ(base64URL(in).size(), (n * 8 + 5) / 6);
    EXPECT_EQ(base32Lower(in).size(), (n * 8 + 4) / 5);
  }
}

}  // namespace
}  // namespace tolvane::base
