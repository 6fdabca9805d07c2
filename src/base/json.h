// The JSON forms of our wire messages and files.
// Writing: members in the order written, compact or indented by two spaces as Go indents,
// "<", ">" and "&" as \u003c, \u003e, \u0026, byte strings as standard base64, times as RFC 3339.
// Reading (on Boost.JSON): member names matched without regard to case, unknown members
// ignored, absent members and null leave a field as it is, a wrong type is an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"

namespace tolvane::base {

class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& number(std::int64_t n);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  JsonWriter& bytes(std::span<const std::uint8_t> b) { return string(base64Std(b)); }
  JsonWriter& time(Time t) { return string(formatRFC3339(t)); }

  // Members that Go's "omitempty" leaves out when empty.
  JsonWriter& stringMember(std::string_view k, std::string_view v, bool omitEmpty = false) {
    if (omitEmpty && v.empty()) return *this;
    return key(k).string(v);
  }
  JsonWriter& boolMember(std::string_view k, bool v, bool omitEmpty = false) {
    if (omitEmpty && !v) return *this;
    return key(k).boolean(v);
  }
  JsonWriter& numberMember(std::string_view k, std::int64_t v, bool omitEmpty = false) {
    if (omitEmpty && v == 0) return *this;
    return key(k).number(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(std::size_t depth);
  struct Level {
    bool object;
    std::size_t count;
  };
  bool indent_;
  bool afterKey_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

// A JSON string literal with our escapes.
std::string jsonQuote(std::string_view s);

// Parses exactly one JSON value (surrounding white space allowed).
Result<boost::json::value> parseJSON(std::string_view text);

// The member named name: an exact match first, else the first that matches without regard
// to letter case; nullptr when absent.
const boost::json::value* findMember(const boost::json::object& o, std::string_view name);

// Typed reads of a member into a field. Absent or null leaves the field unchanged.
Result<void> readMember(const boost::json::object& o, std::string_view name, std::string& out);
Result<void> readMember(const boost::json::object& o, std::string_view name, bool& out);
Result<void> readMember(const boost::json::object& o, std::string_view name, std::int64_t& out);
Result<void> readMember(const boost::json::object& o, std::string_view name, Bytes& out);
Result<void> readMember(const boost::json::object& o, std::string_view name, Time& out);

// The value as an object (nullptr for null), or an error naming what it was instead.
Result<const boost::json::object*> asObject(const boost::json::value& v, std::string_view what);
// The value as an array (nullptr for null), or an error naming what it was instead.
Result<const boost::json::array*> asArray(const boost::json::value& v, std::string_view what);

// "string", "number", "object", ... as a type error names them.
std::string_view jsonKind(const boost::json::value& v);

}  // namespace tolvane::base
