// WebSocket frame pieces the relay writes and unmasks itself on session connections.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvane::relay {

namespace frame {

enum Op : std::uint8_t { Cont = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// XORs the mask key into p[0, n), starting at byte `phase` of the key; returns the phase after.
inline std::size_t unmask(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 4>& key, std::size_t phase) {
  std::array<std::uint8_t, 8> k8;
  for (std::size_t i = 0; i < 8; ++i) k8[i] = key[(phase + i) & 3];
  std::uint64_t k;
  std::memcpy(&k, k8.data(), 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] ^= k8[i & 7];
  return (phase + n) & 3;
}

// The size of an unmasked frame header for a payload of n bytes.
inline std::size_t headerSize(std::size_t n) { return n < 126 ? 2 : n < 65536 ? 4 : 10; }

inline void putHeader(std::uint8_t* h, bool fin, std::uint8_t op, std::size_t n) {
  h[0] = std::uint8_t((fin ? 0x80 : 0) | op);
  if (n < 126) {
    h[1] = std::uint8_t(n);
  } else if (n < 65536) {
    h[1] = 126;
    h[2] = std::uint8_t(n >> 8);
    h[3] = std::uint8_t(n);
  } else {
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = std::uint8_t(std::uint64_t(n) >> (56 - 8 * i));
  }
}

}  // namespace frame

}  // namespace tolvane::relay
