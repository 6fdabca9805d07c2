// The relay's side of agent authentication: checks a "TolvaneAgent key.time.signature"
// Authorization value against the request path and the relay's clock.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace tolvane::identity {

// The value is well formed and correctly signed, but its time is too far from ours.
extern const base::Error ErrClockSkew;  // "clock skew"
// Every other failure wraps this one: malformed value, wrong scheme, a key that is not
// P-256, or a signature that does not match the path and time.
extern const base::Error ErrBadRelayAuth;  // "invalid agent authorization"

// Verifies value (the whole Authorization header) for the request path as received, with
// now as the relay's time and skew as the largest difference allowed either way.
// Returns the ID of the signing key. The signature is checked before the time, so a
// clock-skew failure always comes from the key's holder.
base::Result<std::string> verifyRelayAuth(std::string_view value, std::string_view path, base::Time now,
                                          base::Duration skew);

}  // namespace tolvane::identity
