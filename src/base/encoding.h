// The small encoders of RFC 4648 that the system's forms use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::base {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// base64url without "=" padding (section 5): keys, secrets and signatures in URIs and headers.
std::string base64URL(std::span<const std::uint8_t> data);
std::optional<Bytes> decodeBase64URL(std::string_view text);  // rejects padding and stray bytes

// Standard base64 with padding (section 4): byte strings inside JSON.
std::string base64Std(std::span<const std::uint8_t> data);
std::optional<Bytes> decodeBase64Std(std::string_view text);  // padding required

// Base32 with the standard alphabet, without padding, in lower case (section 6).
std::string base32Lower(std::span<const std::uint8_t> data);

}  // namespace tolvane::base
