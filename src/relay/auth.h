// How the relay decides who may connect: agents prove their key with a signed, time-stamped
// Authorization value; clients present a relay access token.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tolvane::relay {

using base::Error;
using base::Result;

// Whether an agent's Authorization value was accepted, and if not, why.
struct AgentAuth {
  enum class Kind {
    Ok,
    Missing,    // no Authorization header, or another scheme
    Invalid,    // malformed, not a P-256 key, or a signature that does not verify
    WrongKey,   // correctly signed, but the key's ID is not the ID in the path
    ClockSkew,  // correctly signed, too far from the relay's clock
  };
  Kind kind = Kind::Ok;
  std::string detail;  // for Invalid: what was wrong with it

  bool ok() const { return kind == Kind::Ok; }
  // The body of the 401 answer: "unauthorized: clock skew" for ClockSkew.
  std::string refusal() const;
};

// Checks "TolvaneAgent <b64url SPKI>.<millis>.<b64url r||s>" for a request to path (the request
// target as sent, without its query) made in the name of agentID, at the relay's time now.
AgentAuth checkAgentAuth(std::string_view authorization, std::string_view path, std::string_view agentID,
                         base::Time now, base::Duration skew);

// Whether text has the form of an agent ID: 26 characters from a to z and 2 to 7.
bool isAgentID(std::string_view text);

// The accepted relay access tokens. Only their SHA-256 digests are kept, and a presented token
// is compared with every one of them in constant time.
class TokenSet {
 public:
  TokenSet() = default;
  explicit TokenSet(const std::vector<std::string>& tokens);
  bool contains(std::string_view token) const;
  std::size_t size() const { return digests_.size(); }
  bool empty() const { return digests_.empty(); }

 private:
  std::vector<std::array<std::uint8_t, 32>> digests_;
};

// The token of a "Bearer TOKEN" value (scheme matched without regard to case), or empty.
std::string_view bearerToken(std::string_view authorization);

// Reads a token file: one token per line; surrounding white space is dropped, and blank lines
// and lines starting with "#" are ignored.
Result<std::vector<std::string>> loadTokens(const std::string& path);
// The same rules applied to text.
std::vector<std::string> parseTokens(std::string_view text);

// An HTTP date in the IMF-fixdate form, to the nearest second: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(base::Time t);

}  // namespace tolvane::relay
