// The invite URI: a fixed prefix and an HTML-form query (application/x-www-form-urlencoded).

#include <map>
#include <optional>
#include <vector>

#include "base/text.h"
#include "identity/identity.h"
#include "pairing/window.h"

namespace tolvane::pairing {

namespace {

constexpr std::string_view uriPrefix = "tolvane-pair:1?";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space and "%XX" a byte; a "%" without two hexadecimal digits is an error naming
// the bad escape (at most three characters from the "%").
Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return Error::make("invalid URL escape " + base::quote(s.substr(i, 3)));
      }
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Pairs separated by "&", key and value split at the first "=". A pair that cannot be
// unescaped is skipped and the first such error kept; a ";" in a pair skips it too and
// its error takes precedence over any other.
Result<Values> parseQuery(std::string_view query) {
  Values values;
  Error err;
  while (!query.empty()) {
    std::string_view pair = query;
    if (auto amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    if (pair.find(';') != std::string_view::npos) {
      err = Error::make("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = queryUnescape(key);
    if (!k) {
      if (!err) err = k.error();
      continue;
    }
    auto v = queryUnescape(value);
    if (!v) {
      if (!err) err = v.error();
      continue;
    }
    values[*k].push_back(std::move(*v));
  }
  if (err) return err;
  return values;
}

std::string first(const Values& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Invite::URI() const {
  // The keys in ascending order, as a form encoder writes them.
  std::string out(uriPrefix);
  out += "k=" + queryEscape(base::base64URL(AgentKey));
  out += "&n=" + queryEscape(Name);
  out += "&p=" + queryEscape(Proto);
  out += "&r=" + queryEscape(Relay);
  out += "&s=" + queryEscape(base::base64URL(Secret));
  return out;
}

std::string Invite::AgentID() const { return identity::IDOf(AgentKey); }

Result<Invite> ParseURI(std::string_view text) {
  if (!text.starts_with(uriPrefix)) return Error::make("not a Tolvane pairing code");
  auto values = parseQuery(text.substr(uriPrefix.size()));
  if (!values) return values.error();

  auto key = base::decodeBase64URL(first(*values, "k"));
  if (!key || key->empty()) return Error::make("pairing code has no valid key");
  auto secret = base::decodeBase64URL(first(*values, "s"));
  if (!secret || secret->size() != SecretSize) return Error::make("pairing code has no valid secret");

  Invite inv;
  inv.Relay = first(*values, "r");
  inv.Name = first(*values, "n");
  inv.Proto = first(*values, "p");
  if (inv.Relay.empty() || (inv.Proto != "rdp" && inv.Proto != "vnc")) {
    return Error::make("pairing code is incomplete");
  }
  inv.AgentKey = std::move(*key);
  inv.Secret = std::move(*secret);
  return inv;
}

}  // namespace tolvane::pairing
