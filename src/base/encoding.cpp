/*
 * Converts bytes to base64 or base32 text, and base64 text back to bytes. The public base64
 * functions pick an alphabet and a padding rule for the shared encode64 and decode64, while
 * base32Lower runs its own bit accumulator. No state is kept between calls, and malformed text
 * gives nullopt, not a partial result.
 */
#include "base/encoding.h"

#include <array>

namespace tolvane::base {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One byte fills two characters, the second padded with zero bits: 0xFF gives indexes 63 and 48,
  // so "/w==" in kStd and "_w" in kURL without padding.
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<Bytes> decode64(std::string_view text, std::string_view alphabet, bool pad) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) rev[static_cast<unsigned char>(alphabet[i])] = int(i);
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t n = 0;
    // At most two "=" are stripped; a third stays in the text and fails the lookup below.
    while (n < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++n;
    }
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc, since at most the low 12 are still needed.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, as a strict decoder demands.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64URL(std::span<const std::uint8_t> data) { return encode64(data, kURL, false); }
std::optional<Bytes> decodeBase64URL(std::string_view text) { return decode64(text, kURL, false); }
std::string base64Std(std::span<const std::uint8_t> data) { return encode64(data, kStd, true); }
std::optional<Bytes> decodeBase64Std(std::string_view text) { return decode64(text, kStd, true); }

std::string base32Lower(std::span<const std::uint8_t> data) {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // The remainder moves to the top of a 5-bit group: 0xFF gives 31, then 111 becomes 11100 (28),
  // so "74".
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace tolvane::base
