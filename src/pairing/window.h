// Pairing codes: the one-time window an agent checks a device's secret against, and the
// invite (relay, agent key, secret, name, protocol) with its "tolvane-pair:1?" URI form.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace tolvane::pairing {

using base::Bytes;
using base::Error;
using base::Result;

// Windows expire on the monotonic clock: setting the computer's clock does not move them.
using Clock = std::chrono::steady_clock;

// "pairing is not open on this computer (show a new QR code)"
extern const Error ErrClosed;
// "this QR code is not valid any more (show a new one)"
extern const Error ErrWrongSecret;

// How long a pairing code can be redeemed.
inline constexpr std::chrono::seconds Lifetime{300};
// Wrong secrets after which a window closes for good.
inline constexpr int MaxFailures = 3;
// Length of a pairing secret in bytes.
inline constexpr std::size_t SecretSize = 16;

// One pairing secret with its expiry, failure count and done flag. Safe for concurrent use:
// each Redeem is one step, so exactly one device can pair through a window.
class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The 16 secret bytes; never change.
  const Bytes& Secret() const { return secret_; }

  // No error when secret is the window's secret; ErrClosed once the window is used up, closed
  // by the third wrong secret, or past its expiry (still open at exactly the expiry);
  // ErrWrongSecret for a wrong secret, which counts towards the failure limit.
  Error Redeem(std::span<const std::uint8_t> secret, Clock::time_point now);

 private:
  friend Result<std::shared_ptr<Window>> NewWindow(Clock::time_point now);
  Window(Bytes secret, Clock::time_point expires) : secret_(std::move(secret)), expires_(expires) {}

  const Bytes secret_;
  const Clock::time_point expires_;
  std::mutex mu_;
  int failures_ = 0;  // guarded by mu_
  bool done_ = false; // guarded by mu_
};

// A window with a fresh random secret that expires Lifetime after now, or the random
// source's error.
Result<std::shared_ptr<Window>> NewWindow(Clock::time_point now);

// What a pairing code carries.
struct Invite {
  std::string Relay;  // the relay URL the agent uses
  Bytes AgentKey;     // the agent's public key, DER SubjectPublicKeyInfo
  Bytes Secret;       // the window's 16-byte secret
  std::string Name;   // the computer's display name; may be empty
  std::string Proto;  // "rdp" or "vnc"

  // "tolvane-pair:1?k=...&n=...&p=...&r=...&s=..." with the values form-escaped.
  std::string URI() const;
  // The ID of AgentKey: how the relay addresses the agent.
  std::string AgentID() const;
};

// The invite in a URI made by URI(). Errors, in the order checked: "not a Tolvane pairing code",
// the query parser's own error, "pairing code has no valid key", "pairing code has no valid
// secret", "pairing code is incomplete".
Result<Invite> ParseURI(std::string_view text);

// The form-style query escaping of invite URIs: ASCII letters, digits and "-_.~" stay,
// a space becomes "+", every other byte becomes "%XX" in upper-case hexadecimal.
std::string queryEscape(std::string_view s);

}  // namespace tolvane::pairing
