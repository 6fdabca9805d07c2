/*
 * Pins the JSON that the pairing request and response are written as, then feeds the decoders both
 * loose and broken input. Encoders are compared byte for byte, decoders by the fields they fill,
 * and a round trip ties the two response functions together.
 */
#include "pairing/exchange.h"

#include <gtest/gtest.h>

namespace tolvane::pairing {
namespace {

TEST(Exchange, EncodeRequest) {
  EXPECT_EQ(encodeRequest({"AAECAwQFBgcICQoLDA0ODw", "Ann's <phone> & co"}),
            R"({"secret":"AAECAwQFBgcICQoLDA0ODw","name":"Ann's \u003cphone\u003e \u0026 co"})");
  EXPECT_EQ(encodeRequest({}), R"({"secret":"","name":""})");
}

// Unlike a request, which writes its empty fields, a response leaves out an empty name, proto or
// error; ok is written even when false.
TEST(Exchange, EncodeResponse) {
  EXPECT_EQ(encodeResponse({true, "Office PC", "rdp", ""}), R"({"ok":true,"name":"Office PC","proto":"rdp"})");
  EXPECT_EQ(encodeResponse({true, "", "vnc", ""}), R"({"ok":true,"proto":"vnc"})");
  EXPECT_EQ(encodeResponse({false, "", "", "malformed pairing request"}),
            R"({"ok":false,"error":"malformed pairing request"})");
  EXPECT_EQ(encodeResponse({}), R"({"ok":false})");
}

TEST(Exchange, DecodeRequest) {
  auto r = decodeRequest("{\"SECRET\":\"abc\",\"Name\":\"n\\u00e4me\",\"extra\":[1,2]}\n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Secret, "abc");
  EXPECT_EQ(r->Name, "n\xc3\xa4me");

  for (const char* empty : {"null\n", "{}\n", R"({"secret":null,"name":null})"}) {
    auto e = decodeRequest(empty);
    ASSERT_TRUE(e.has_value()) << empty;
    EXPECT_EQ(e->Secret, "") << empty;
    EXPECT_EQ(e->Name, "") << empty;
  }
}

TEST(Exchange, DecodeRequestRejectsOtherForms) {
  // Besides wrong types and cut-off text, anything but white space after the first value is
  // refused, even a second valid object.
  for (const char* bad : {"", "\n", "[]\n", "\"secret\"\n", "1\n", R"({"secret":5})", R"({"name":true})",
                          R"({"secret":"a"} {"secret":"b"})", R"({"secret":"a"}x)", R"({"secret":"a")"}) {
    EXPECT_FALSE(decodeRequest(bad).has_value()) << bad;
  }
}

TEST(Exchange, ResponseRoundTrip) {
  for (const Response& r : {Response{true, "PC \"1\"", "rdp", ""}, Response{false, "", "", "no <way>"}}) {
    auto got = decodeResponse(encodeResponse(r) + "\n");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->OK, r.OK);
    EXPECT_EQ(got->Name, r.Name);
    EXPECT_EQ(got->Proto, r.Proto);
    EXPECT_EQ(got->Error, r.Error);
  }
  EXPECT_FALSE(decodeResponse(R"({"ok":"true"})").has_value());
}

}  // namespace
}  // namespace tolvane::pairing
