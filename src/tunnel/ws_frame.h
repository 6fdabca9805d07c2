// WebSocket frame pieces for the session data path, where the relay and the tunnel read and
// write frames themselves: masking with wide operations and frame headers written in front of
// a payload that is already in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/beast/websocket/error.hpp>

namespace tolvane::frame {

enum Op : std::uint8_t { Cont = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The largest frame header: 2 bytes, 8 of length and 4 of mask key.
inline constexpr std::size_t kMaxHeader = 14;

// XORs the mask key into p[0, n), starting at byte `phase` of the key; returns the phase after.
// Masking and unmasking are the same operation.
inline std::size_t unmask(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 4>& key, std::size_t phase) {
  // 32 bytes per step; the compiler uses the widest vector registers the target has.
  using V = std::uint8_t __attribute__((vector_size(32)));
  std::array<std::uint8_t, 32> k32;
  for (std::size_t i = 0; i < 32; ++i) k32[i] = key[(phase + i) & 3];
  V k;
  std::memcpy(&k, k32.data(), 32);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    V v;
    std::memcpy(&v, p + i, 32);
    v ^= k;
    std::memcpy(p + i, &v, 32);
  }
  for (; i < n; ++i) p[i] ^= k32[i & 31];
  return (phase + n) & 3;
}

// What is wrong with a frame header, in Beast's terms, or nothing: messages not interleaved,
// control frames whole and short, no reserved bits, masked exactly when a client sent it.
inline boost::beast::websocket::error check(bool fin, std::uint8_t op, bool rsv, bool masked, std::uint64_t len,
                                            bool inMessage, bool fromClient) {
  using E = boost::beast::websocket::error;
  switch (op) {
    case Text:
    case Binary:
      if (inMessage) return E::bad_data_frame;
      break;
    case Cont:
      if (!inMessage) return E::bad_continuation;
      break;
    case Close:
    case Ping:
    case Pong:
      if (!fin) return E::bad_control_fragment;
      if (len > 125) return E::bad_control_size;
      break;
    default:
      return E::bad_opcode;
  }
  if (rsv) return E::bad_reserved_bits;
  if (masked != fromClient) return fromClient ? E::bad_unmasked_frame : E::bad_masked_frame;
  return E{};
}

// The size of a frame header for a payload of n bytes, with a mask key when masked.
inline std::size_t headerSize(std::size_t n, bool masked = false) {
  return (n < 126 ? 2 : n < 65536 ? 4 : 10) + (masked ? 4 : 0);
}

// Writes the header of an unmasked frame (a server's) at h.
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

// Writes the header of a masked frame (a client's) at h, key included.
inline void putMaskedHeader(std::uint8_t* h, bool fin, std::uint8_t op, std::size_t n,
                            const std::array<std::uint8_t, 4>& key) {
  putHeader(h, fin, op, n);
  h[1] |= 0x80;
  std::memcpy(h + headerSize(n), key.data(), 4);
}

}  // namespace tolvane::frame
