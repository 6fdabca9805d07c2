/*
 * Writes JSON through chained calls and reads parsed JSON into typed variables. The writer appends
 * to one string and keeps a stack of open containers with their element counts, from which
 * beforeValue works out commas and line breaks. Calls must nest properly, with a key before each
 * value in an object. For reading, parseJSON gives a tree, asObject and asArray narrow a value,
 * and readMember copies a member out. An absent or null member counts as success and leaves the
 * target unchanged, as does a failed read. Pointers handed out refer into the tree, so it must
 * outlive them.
 */
#include "base/json.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace tolvane::base {

namespace json = boost::json;

void JsonWriter::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Runs before each key and value. In an object the key does the comma, line break and counting, so
// the value after it merely clears the flag; {"a":1,"b":2} thus counts 2.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value has no container to separate it from.
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count > 0) out_ += ',';
  if (indent_) newline(stack_.size());
  ++l.count;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // Needs an open container. Popping first puts the closing brace at the parent's depth, and an
  // empty object stays "{}" on one line.
  Level l = stack_.back();
  stack_.pop_back();
  if (indent_ && l.count > 0) newline(stack_.size());
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  Level l = stack_.back();
  stack_.pop_back();
  if (indent_ && l.count > 0) newline(stack_.size());
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  out_ += jsonQuote(k);
  out_ += indent_ ? ": " : ":";
  // Set after beforeValue, which would otherwise take this key for a value and skip its comma.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  out_ += jsonQuote(s);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

std::string jsonQuote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy valid UTF-8, replace invalid bytes with U+FFFD, escape U+2028/9.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    std::uint32_t r = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      r = (r << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 AF decode to
      // 0x2F, below the two-byte minimum 0x80, so they are invalid.
      std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      valid = r >= min && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    }
    if (!valid) {
      out += "\\ufffd";
      // Steps over one byte only, so a valid character after a broken sequence survives: E2 82 41
      // gives two replacements and then "A".
      ++i;
      continue;
    }
    // JSON allows these two raw, but older JavaScript treats them as line ends inside a string
    // literal.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

Result<json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    // Blank and truncated input share one message; other parse failures keep their code reachable
    // through the wrapped cause.
    if (trimSpace(text).empty() || ec == json::error::incomplete) {
      return Error::make("unexpected end of JSON input");
    }
    return Error::wrap("invalid JSON: ", Error::from(ec));
  }
  return v;
}

namespace {
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

Error typeError(const json::value& v, std::string_view name, std::string_view want) {
  return Error::make(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", jsonKind(v), name, want));
}
}  // namespace

std::string_view jsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

const json::value* findMember(const json::object& o, std::string_view name) {
  // An exact name wins over one that differs in case. Without it, the first case-insensitive match
  // in the object's order is taken, so "ID" can answer for "id".
  if (auto it = o.find(name); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (equalFoldASCII(kv.key(), name)) return &kv.value();
  }
  return nullptr;
}

Result<void> readMember(const json::object& o, std::string_view name, std::string& out) {
  const json::value* v = findMember(o, name);
  // Callers can preset a default in out and can't tell an absent member from a null one.
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return typeError(*v, name, "string");
  out = std::string(v->get_string());
  return ok();
}

Result<void> readMember(const json::object& o, std::string_view name, bool& out) {
  const json::value* v = findMember(o, name);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_bool()) return typeError(*v, name, "bool");
  out = v->get_bool();
  return ok();
}

Result<void> readMember(const json::object& o, std::string_view name, std::int64_t& out) {
  const json::value* v = findMember(o, name);
  if (v == nullptr || v->is_null()) return ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return ok();
  }
  // The bound keeps the conversion from wrapping to a negative number. Doubles are refused even
  // when whole, so 1.0 and 1e3 end in the type error.
  if (v->is_uint64() && v->get_uint64() <= std::uint64_t(INT64_MAX)) {
    out = std::int64_t(v->get_uint64());
    return ok();
  }
  return typeError(*v, name, "int64");
}

Result<void> readMember(const json::object& o, std::string_view name, Bytes& out) {
  const json::value* v = findMember(o, name);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return typeError(*v, name, "[]byte");
  auto decoded = decodeBase64Std(std::string_view(v->get_string()));
  if (!decoded) return Error::make(fmt::format("json: field \"{}\": illegal base64 data", name));
  // Decoding goes to a temporary, so bad base64 leaves out untouched. Padding is required: "aGk="
  // gives the two bytes of "hi".
  out = std::move(*decoded);
  return ok();
}

Result<void> readMember(const json::object& o, std::string_view name, Time& out) {
  const json::value* v = findMember(o, name);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return typeError(*v, name, "time");
  auto t = parseRFC3339(std::string_view(v->get_string()));
  // The message quotes the refused text through jsonQuote, so control characters in it appear
  // escaped.
  if (!t) {
    return Error::make(
        fmt::format("json: field \"{}\": cannot parse {} as an RFC 3339 time", name, jsonQuote(v->get_string())));
  }
  out = *t;
  return ok();
}

Result<const json::object*> asObject(const json::value& v, std::string_view what) {
  // Null succeeds with a null pointer, so callers must test the pointer as well as the result.
  if (v.is_null()) return static_cast<const json::object*>(nullptr);
  if (!v.is_object()) return Error::make(fmt::format("json: cannot unmarshal {} into {}", jsonKind(v), what));
  return &v.get_object();
}

Result<const json::array*> asArray(const json::value& v, std::string_view what) {
  // As in asObject, null is a success without an array, which differs from an empty array.
  if (v.is_null()) return static_cast<const json::array*>(nullptr);
  if (!v.is_array()) return Error::make(fmt::format("json: cannot unmarshal {} into {}", jsonKind(v), what));
  return &v.get_array();
}

}  // namespace tolvane::base
