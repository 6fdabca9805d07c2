// How the relay decides who may connect: agents prove their key with a signed, time-stamped
// Authorization value; clients present a relay access token.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
    Replayed,   // a value with this agent ID, path and time stamp was accepted before
  };
  Kind kind = Kind::Ok;
  std::string detail;     // for Invalid: what was wrong with it
  std::int64_t stamp = 0;  // for Ok: the signed time, in milliseconds since the Unix epoch

  bool ok() const { return kind == Kind::Ok; }
  // The body of the 401 answer: "unauthorized: clock skew" for ClockSkew.
  std::string refusal() const;
};

// Checks "TolvaneAgent <b64url SPKI>.<millis>.<b64url r||s>" for a request to path (the request
// target as sent, without its query) made in the name of agentID, at the relay's time now. The
// signed time may be up to skew behind now and up to ahead (at most skew) in front of it.
AgentAuth checkAgentAuth(std::string_view authorization, std::string_view path, std::string_view agentID,
                         base::Time now, base::Duration skew, base::Duration ahead);

// The agent authorizations accepted within the allowed clock skew, so that a captured value
// cannot be used a second time. A value is known by its agent ID, path and time stamp, never by
// its signature: an ECDSA signature can be altered into another valid one for the same message.
// A legitimate agent signs every request afresh and never repeats a time stamp on a path.
//
// An entry is kept only while its time stamp is within the skew of the relay's clock (after
// that the value is refused as clock skew anyway): SHA-256 of the three parts, cut to 16 bytes,
// the time it may be forgotten and the source address it came from. No source may hold more
// than perSource entries, so that one party cannot fill the memory; when capacity entries are
// kept, a new one takes the place of the entry that expires first among those of the source
// holding the most, so agents from other sources keep being admitted.
class RecentAuths {
 public:
  enum class Result {
    New,         // recorded now
    Seen,        // accepted before: a replay
    SourceFull,  // not seen, but its source holds perSource entries already
  };

  RecentAuths(std::size_t capacity, std::size_t perSource) : capacity_(capacity), perSource_(perSource) {}

  // Records the value unless it was accepted before or its source is at its bound; first
  // forgets the entries whose time stamp is more than skew behind now. When a value had to be
  // forgotten early to make room, *forgotFrom (when given) is set to the source it came from.
  Result add(std::string_view agentID, std::string_view path, std::int64_t stampMs, std::string_view source,
             base::Time now, base::Duration skew, std::string* forgotFrom = nullptr);
  std::size_t size() const { return seen_.size(); }
  // Entries of source now.
  std::size_t held(std::string_view source) const;
  // Entries forgotten before their time to make room, since the start.
  std::uint64_t forgottenEarly() const { return forgottenEarly_; }

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  using Expiry = std::pair<std::int64_t, Key>;  // last millisecond the value is acceptable in
  struct Source {
    std::string name;
    std::set<Expiry> entries;
  };
  struct Entry {
    std::int64_t expiry;
    Source* source;
  };

  void forget(const Key& key);
  void resized(Source* s, std::size_t was);

  std::size_t capacity_;
  std::size_t perSource_;
  std::uint64_t forgottenEarly_ = 0;
  std::unordered_map<Key, Entry, KeyHash> seen_;
  std::set<Expiry> expiries_;
  std::unordered_map<std::string, std::unique_ptr<Source>> sources_;
  std::set<std::pair<std::size_t, Source*>> bySize_;  // every source with entries, by their number
};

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
