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

// Why an agent's Authorization value was not accepted.
enum class AgentAuth {
  Ok,
  Missing,       // no Authorization header, or another scheme
  Malformed,     // not key.millis.signature in the expected encodings, or not a P-256 key
  WrongKey,      // the key's ID is not the ID in the path
  BadSignature,  // the signature does not verify over this path and time stamp
  ClockSkew,     // signed too far from the relay's clock
};

// The body of the 401 answer for a refused agent; "unauthorized: clock skew" for ClockSkew.
std::string_view refusalText(AgentAuth a);

// Checks "TolvaneAgent <b64url SPKI>.<millis>.<b64url r||s>" for a request to path (the request
// target as sent, without its query) made by the agent agentID, at the relay's time now.
// The signature must be over SHA-256("tolvane-agent-auth-v1\n" + path + "\n" + millis).
AgentAuth checkAgentAuth(std::string_view authorization, std::string_view path, std::string_view agentID,
                         base::Time now, base::Duration skew);

// The ID of a public key: SHA-256 of its DER SubjectPublicKeyInfo, first 16 bytes, lower-case base32.
std::string idOf(std::span<const std::uint8_t> spki);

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

// An HTTP date in the IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(base::Time t);

}  // namespace tolvane::relay
