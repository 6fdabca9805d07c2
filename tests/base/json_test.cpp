/*
 * Checks JSON in both directions, with the output and escapes of Go's encoding/json as the model.
 * The writer is a chain of calls: containers are opened and closed in matching order, a key comes
 * before each value in an object, and the commas and line breaks are left to the writer. For
 * reading, parseJSON gives a value, readMember finds a member of an object and converts it into a
 * typed field, and asObject and asArray check the kind of a value before handing out a pointer to
 * it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"

namespace tolvane::base {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A record with every kind of member, written as a file or a message would be.
void writeSample(JsonWriter& w) {
  // The same calls feed the compact and the indented test, so the two expected texts differ in
  // white space alone.
  w.beginObject();
  w.numberMember("n", 1);
  w.stringMember("s", "a<b>&c");
  w.key("list").beginArray().number(1).number(-2).endArray();
  w.key("empty").beginObject().endObject();
  w.key("none").beginArray().endArray();
  w.key("null").null();
  // Each call returns the writer, so the nesting has to be closed within the chain: deep is an
  // array holding one empty object.
  w.key("inner").beginObject().boolMember("ok", true).key("deep").beginArray().beginObject().endObject().endArray().endObject();
  w.key("objs").beginArray().beginObject().stringMember("name", "x").endObject().beginObject().endObject().endArray();
  w.endObject();
}

TEST(JsonWriter, CompactForm) {
  JsonWriter w;
  writeSample(w);
  EXPECT_EQ(w.str(),
            R"({"n":1,"s":"a\u003cb\u003e\u0026c","list":[1,-2],"empty":{},"none":[],"null":null,)"
            R"("inner":{"ok":true,"deep":[{}]},"objs":[{"name":"x"},{}]})");
}

TEST(JsonWriter, IndentedFormAsMarshalIndent) {
  JsonWriter w(true);
  writeSample(w);
  // Each level adds two spaces, and a container with nothing in it stays on one line.
  EXPECT_EQ(w.str(), R"({
  "n": 1,
  "s": "a\u003cb\u003e\u0026c",
  "list": [
    1,
    -2
  ],
  "empty": {},
  "none": [],
  "null": null,
  "inner": {
    "ok": true,
    "deep": [
      {}
    ]
  },
  "objs": [
    {
      "name": "x"
    },
    {}
  ]
})");
}

TEST(JsonWriter, TopLevelValuesAndEmptyContainers) {
  EXPECT_EQ(JsonWriter(true).beginArray().endArray().str(), "[]");
  EXPECT_EQ(JsonWriter(true).beginObject().endObject().str(), "{}");
  EXPECT_EQ(JsonWriter(true).null().str(), "null");
  // A document need not be an object or array; a lone string will do.
  EXPECT_EQ(JsonWriter().string("x").str(), R"("x")");
  EXPECT_EQ(JsonWriter(true).beginArray().string("a").endArray().str(), "[\n  \"a\"\n]");
}

TEST(JsonWriter, LeavesOutEmptyOptionalMembers) {
  JsonWriter w;
  // A final true leaves the member out when its value is empty, false or zero, so a, c and e
  // vanish while b, d and f are written. g has a value and stays. Since a is skipped, no comma may
  // appear before b.
  w.beginObject()
      .stringMember("a", "", true)
      .stringMember("b", "")
      .boolMember("c", false, true)
      .boolMember("d", false)
      .numberMember("e", 0, true)
      .numberMember("f", 0)
      .stringMember("g", "x", true)
      .endObject();
  EXPECT_EQ(w.str(), R"({"b":"","d":false,"f":0,"g":"x"})");
}

TEST(JsonWriter, BytesAndTimes) {
  // Seven bytes are two groups of three and one over, which gives the == at the end; the slashes
  // show the standard alphabet.
  Bytes b{0x00, 0x01, 0x02, 0xfd, 0xfe, 0xff, 0x3e};
  // The 600ms come out as .6, without trailing zeros.
  Time t = Time(std::chrono::sys_days(std::chrono::year(2030) / 1 / 2)) + 3h + 4min + 5s + 600ms;
  JsonWriter w;
  w.beginObject().key("key").bytes(b).key("at").time(t).key("nothing").bytes({}).endObject();
  EXPECT_EQ(w.str(), R"({"key":"AAEC/f7/Pg==","at":"2030-01-02T03:04:05.6Z","nothing":""})");
}

TEST(JsonQuote, EscapesAsEncodingJson) {
  struct Case {
    // A view, because the case that starts with a zero byte needs its length given; read as a C
    // string it would be empty.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\x7f", "\"\x7f\""},
      {"caf\u00e9 \u65e5 \U0001F600", "\"caf\u00e9 \u65e5 \U0001F600\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.want) << c.want;
  // Keys are escaped the same way.
  EXPECT_EQ(JsonWriter().beginObject().key("<k>").number(1).endObject().str(), R"({"\u003ck\u003e":1})");
}

TEST(JsonQuote, WhatIsWrittenReadsBack) {
  // The text is valid UTF-8 throughout. Broken bytes would be replaced on writing and could not
  // read back equal.
  std::string text = "mixed <&> \"\\\n\t\x01 caf\u00e9 \u2028";
  auto v = parseJSON(jsonQuote(text));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->as_string(), text);
}

// The text must have an object at its top level. The object is returned by value because v ends
// with the call.
json::object object(std::string_view text) {
  auto v = parseJSON(text);
  EXPECT_TRUE(v) << text;
  return v->as_object();
}

TEST(JsonReader, MatchesMemberNamesWithoutRegardToCasePreferringExact) {
  auto o = object(R"({"Name":"folded","name":"exact","TYPE":"upper","unknown":[1,2,{"x":null}]})");
  std::string name, type, missing = "kept";
  // The exact name comes second in the text, so a search that took the first folded match would
  // give "folded".
  ASSERT_TRUE(readMember(o, "name", name));
  EXPECT_EQ(name, "exact");
  ASSERT_TRUE(readMember(o, "NAME", name));
  EXPECT_EQ(name, "folded");  // no exact match: the first that folds
  ASSERT_TRUE(readMember(o, "type", type));
  EXPECT_EQ(type, "upper");
  ASSERT_TRUE(readMember(o, "other", missing));
  EXPECT_EQ(missing, "kept");
  // The result points into the object itself, so it must not be used after the object is gone.
  EXPECT_EQ(findMember(o, "Unknown"), &o.at("unknown"));
  EXPECT_EQ(findMember(o, "nam"), nullptr);
}

TEST(JsonReader, NullAndAbsentLeaveFields) {
  auto o = object(R"({"s":null,"b":null,"n":null,"k":null,"t":null})");
  std::string s = "s";
  bool b = true;
  std::int64_t n = 7;
  Bytes k{1};
  Time t = Time(5s);
  for (std::string_view prefix : {"", "x"}) {  // present as null, then absent
    // The prefix turns the names into xs, xb and so on, which the object lacks. Null and absent
    // both count as success, so a caller sets its defaults beforehand and cannot tell the two
    // apart from the result.
    ASSERT_TRUE(readMember(o, std::string(prefix) + "s", s));
    ASSERT_TRUE(readMember(o, std::string(prefix) + "b", b));
    ASSERT_TRUE(readMember(o, std::string(prefix) + "n", n));
    ASSERT_TRUE(readMember(o, std::string(prefix) + "k", k));
    ASSERT_TRUE(readMember(o, std::string(prefix) + "t", t));
  }
  EXPECT_EQ(s, "s");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(k, Bytes{1});
  EXPECT_EQ(t, Time(5s));
}

TEST(JsonReader, ReadsEachType) {
  auto o = object(R"({"s":"x\u003cy","b":false,"n":-42,"big":9223372036854775807,"k":"AAEC/f7/Pg==",)"
                  R"("t":"2030-01-02T05:04:05.5+02:00"})");
  std::string s;
  bool b = true;
  std::int64_t n = 0, big = 0;
  Bytes k;
  Time t;
  ASSERT_TRUE(readMember(o, "s", s));
  ASSERT_TRUE(readMember(o, "b", b));
  ASSERT_TRUE(readMember(o, "n", n));
  // A double cannot hold this number exactly, so the equality below shows that it is read as an
  // integer throughout.
  ASSERT_TRUE(readMember(o, "big", big));
  ASSERT_TRUE(readMember(o, "k", k));
  ASSERT_TRUE(readMember(o, "t", t));
  EXPECT_EQ(s, "x<y");
  EXPECT_FALSE(b);
  EXPECT_EQ(n, -42);
  EXPECT_EQ(big, INT64_MAX);
  EXPECT_EQ(k, (Bytes{0x00, 0x01, 0x02, 0xfd, 0xfe, 0xff, 0x3e}));
  // 05:04:05.5 at +02:00 is 03:04:05.5 in UTC.
  EXPECT_EQ(t, Time(std::chrono::sys_days(std::chrono::year(2030) / 1 / 2)) + 3h + 4min + 5s + 500ms);
}

TEST(JsonReader, WrongTypesFail) {
  auto o = object(R"({"s":1,"b":"true","n":"5","f":1.5,"huge":9223372036854775808,"k":5,"t":0,)"
                  R"("badk":"AAEC_f7_","nopad":"AAE","badt":"yesterday"})");
  std::string s = "s";
  bool b = true;
  std::int64_t n = 7;
  Bytes k{1};
  Time t = Time(5s);
  // Nothing is converted between kinds: the strings "true" and "5" are no boolean or number. f has
  // a fraction, and huge is one above INT64_MAX. badk is in the URL alphabet, and nopad lacks the
  // = that its three characters need.
  EXPECT_FALSE(readMember(o, "s", s));
  EXPECT_FALSE(readMember(o, "b", b));
  EXPECT_FALSE(readMember(o, "n", n));
  EXPECT_FALSE(readMember(o, "f", n));
  EXPECT_FALSE(readMember(o, "huge", n));
  EXPECT_FALSE(readMember(o, "k", k));
  EXPECT_FALSE(readMember(o, "badk", k));
  EXPECT_FALSE(readMember(o, "nopad", k));
  EXPECT_FALSE(readMember(o, "t", t));
  EXPECT_FALSE(readMember(o, "badt", t));
  // A failed read leaves the field as it was.
  EXPECT_EQ(s, "s");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(k, Bytes{1});
  EXPECT_EQ(t, Time(5s));
  auto e = readMember(o, "s", s);
  // The message names the kind found, the member and the type wanted.
  EXPECT_EQ(e.error().text(), R"(json: cannot unmarshal number into field "s" of type string)");
}

TEST(JsonReader, ObjectsAndArrays) {
  auto v = parseJSON(R"({"o":{},"a":[],"n":null,"s":"x"})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  // There are three outcomes: a pointer for an object, even an empty one, a null pointer for JSON
  // null, and an error for any other kind. A caller has to check both the result and the pointer
  // before using it.
  auto obj = asObject(o.at("o"), "device");
  ASSERT_TRUE(obj);
  EXPECT_NE(*obj, nullptr);
  auto arr = asArray(o.at("a"), "devices");
  ASSERT_TRUE(arr);
  EXPECT_NE(*arr, nullptr);
  auto nullObj = asObject(o.at("n"), "device");
  ASSERT_TRUE(nullObj);
  EXPECT_EQ(*nullObj, nullptr);
  auto nullArr = asArray(o.at("n"), "devices");
  ASSERT_TRUE(nullArr);
  EXPECT_EQ(*nullArr, nullptr);
  auto bad = asArray(o.at("s"), "devices");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "json: cannot unmarshal string into devices");
  EXPECT_FALSE(asObject(o.at("a"), "device"));
}

TEST(ParseJSON, OneValueOnly) {
  EXPECT_TRUE(parseJSON(" {\"a\":1} \n"));
  EXPECT_TRUE(parseJSON("[]"));
  // Empty and blank input count as ended too soon, with the same message as an object or array
  // left open.
  for (std::string_view bad : {"", "  ", "{", "{\"a\":", "[1,"}) {
    auto r = parseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "unexpected end of JSON input") << bad;
  }
  // Just the failure is checked here, not its text. A second value after the first is refused, as
  // are a comma before the closing bracket and single quotes.
  for (std::string_view bad : {"{} {}", "{}x", "{'a':1}", "[1,]", "nul", "{\"a\" 1}"}) {
    EXPECT_FALSE(parseJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvane::base
