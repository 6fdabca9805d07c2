// The WebSocket wire format (RFC 6455) without any I/O: frame headers read and written, the
// payload unmasked in place, and every rule a peer must keep checked, each broken rule with the
// close code the connection is failed with. The relay and the tunnel read and write the bytes;
// this decides what they mean.
//
// Frames are read from the caller's own buffer: Decoder::next looks at the bytes at a frame
// boundary and takes a whole header (and a control frame's payload with it); the payload of a
// data frame goes through Decoder::payload in pieces of any size, wherever the caller keeps it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace tolvane::ws {

enum Op : std::uint8_t { Cont = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Whose side of a connection a codec is on: a server reads masked frames and writes unmasked
// ones, a client the other way round.
enum class Role : std::uint8_t { Server, Client };

// The largest frame header: 2 bytes, 8 of length and 4 of mask key.
inline constexpr std::size_t kMaxHeader = 14;
// The largest control frame payload, and the longest close reason (after the 2-byte code).
inline constexpr std::size_t kMaxControl = 125;
inline constexpr std::size_t kMaxCloseReason = kMaxControl - 2;
// Bytes at a frame boundary that always suffice for Decoder::next to decide.
inline constexpr std::size_t kMaxControlFrame = kMaxHeader + kMaxControl;

// Close codes this system sends or names.
namespace code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kNoStatus = 1005;  // a close frame without a code, never sent
inline constexpr std::uint16_t kBadPayload = 1007;
inline constexpr std::uint16_t kPolicy = 1008;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kInternalError = 1011;
}  // namespace code

// Whether a close frame may carry code: the registered codes 1000-1003 and 1007-1014, and
// 3000-4999 (registered and private use). 1004-1006 and 1015 are reserved, never sent.
bool validCloseCode(std::uint16_t c);

// What is wrong with the bytes a peer sent.
enum class Fault : std::uint8_t {
  None,
  ReservedBits,      // an RSV bit set (no extension is ever agreed)
  BadOpcode,         // 3-7, 11-15
  DataInMessage,     // a text or binary frame while a message is still open
  BadContinuation,   // a continuation frame with no message open
  FragmentedControl, // a control frame without FIN
  LongControl,       // a control frame over 125 bytes (also any with a 126/127 length form)
  Unmasked,          // a client's frame without a mask (read by a server)
  Masked,            // a server's frame with a mask (read by a client)
  LongLengthForm,    // a length in a longer form than it needs
  LengthTopBit,      // a 64-bit length with its top bit set
  TooBig,            // a message over the limit
  BadUTF8,           // text that is not UTF-8
  BadCloseSize,      // a close frame of one byte
  BadCloseCode,      // a close frame with a code that may not be sent
  BadCloseReason,    // a close reason that is not UTF-8
};

// The close code a connection is failed with for f.
std::uint16_t closeCodeOf(Fault f);
// f as an error in Beast's WebSocket category, whose texts the callers' messages use.
boost::system::error_code errorOf(Fault f);

// Checks UTF-8 given in pieces: no overlong forms, surrogates or code points past U+10FFFF. A
// failure is reported at the first byte that cannot continue a valid text.
class UTF8Check {
 public:
  bool write(const std::uint8_t* p, std::size_t n);
  // Whether the text may end here (no sequence left open).
  bool finish() const { return need_ == 0; }
  void reset() { need_ = 0; }

 private:
  std::uint8_t need_ = 0;  // continuation bytes still to come
  std::uint8_t lo_ = 0x80, hi_ = 0xbf;  // the range of the next one
};

bool validUTF8(std::string_view s);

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

// The size of a frame header for a payload of n bytes, with a mask key when masked.
inline std::size_t headerSize(std::size_t n, bool masked = false) {
  return (n < 126 ? 2 : n < 65536 ? 4 : 10) + (masked ? 4 : 0);
}

// Writes the header of an unmasked frame (a server's) at h; returns its size.
inline std::size_t putHeader(std::uint8_t* h, bool fin, std::uint8_t op, std::size_t n) {
  h[0] = std::uint8_t((fin ? 0x80 : 0) | op);
  if (n < 126) {
    h[1] = std::uint8_t(n);
    return 2;
  }
  if (n < 65536) {
    h[1] = 126;
    h[2] = std::uint8_t(n >> 8);
    h[3] = std::uint8_t(n);
    return 4;
  }
  h[1] = 127;
  for (int i = 0; i < 8; ++i) h[2 + i] = std::uint8_t(std::uint64_t(n) >> (56 - 8 * i));
  return 10;
}

// Writes the header of a masked frame (a client's) at h, key included; returns its size.
inline std::size_t putMaskedHeader(std::uint8_t* h, bool fin, std::uint8_t op, std::size_t n,
                                   const std::array<std::uint8_t, 4>& key) {
  std::size_t s = putHeader(h, fin, op, n);
  h[1] |= 0x80;
  std::memcpy(h + s, key.data(), 4);
  return s + 4;
}

// A whole control frame for role to send, written at out (room for kMaxControlFrame bytes);
// the payload is cut to 125 bytes and masked with key when role is Client. Returns its size.
std::size_t putControl(std::uint8_t* out, Role role, std::uint8_t op, std::span<const std::uint8_t> payload,
                       const std::array<std::uint8_t, 4>& key = {});
// A close frame's payload: the code, then the reason cut to 123 bytes without splitting a
// UTF-8 sequence; nothing at all for code kNoStatus. Returns its size; out has 125 bytes.
std::size_t putClosePayload(std::uint8_t* out, std::uint16_t code, std::string_view reason);

// Reads the frames of one direction of a connection.
class Decoder {
 public:
  // maxMessage: the longest data message accepted (0: no limit).
  Decoder(Role role, std::uint64_t maxMessage) : role_(role), maxMessage_(maxMessage) {}

  // What the bytes at a frame boundary hold.
  struct Frame {
    enum Kind : std::uint8_t {
      Partial,  // not enough bytes to decide: `need` bytes from the boundary are needed
      Data,     // a data frame's header, `size` bytes; its payload follows (Decoder::payload)
      Control,  // a whole control frame, `size` bytes, its payload unmasked in place
      Bad,      // a broken rule: fail the connection with closeCodeOf(fault)
    };
    Kind kind = Partial;
    Fault fault = Fault::None;
    std::uint8_t op = 0;
    bool fin = false;
    std::size_t need = 0;
    std::size_t size = 0;
    std::uint64_t len = 0;  // the frame's payload length
    std::span<const std::uint8_t> payload;  // Control
    std::uint16_t closeCode = 0;            // Close: the code, or code::kNoStatus without one
    std::string_view closeReason;           // Close
    bool masked = false;
    std::array<std::uint8_t, 4> key{};
  };

  // Looks at p[0, n), which starts at a frame boundary (payloadLeft() == 0). A fault shows
  // as soon as the bytes that break a rule are there. A Data or Control result takes the
  // header (and a control frame) into the decoder's state; the caller skips `size` bytes.
  // A Control frame's payload is unmasked in place, so p is written to.
  Frame next(std::uint8_t* p, std::size_t n);

  // What next would find, without taking anything or writing to p (a control frame's payload
  // stays masked: look at a Control result's payload only after next). take(f) then does what
  // next would have done for a Data result f.
  Frame look(const std::uint8_t* p, std::size_t n) const;
  void take(const Frame& f);

  // The next n bytes of the current data frame's payload (n <= payloadLeft()), unmasked in
  // place; the text of a text message is checked. ended: the message ended with them (also
  // for n == 0 after a header of an empty final frame).
  struct Piece {
    Fault fault = Fault::None;
    bool ended = false;
  };
  Piece payload(std::uint8_t* p, std::size_t n);

  // Payload bytes of the current data frame still to come through payload().
  std::uint64_t payloadLeft() const { return remain_; }
  // Whether the current data frame is the last of its message.
  bool frameFin() const { return frameFin_; }
  // Whether a message is open (some of its frames read, not its end).
  bool inMessage() const { return inMessage_; }
  // Whether the message being read is text.
  bool text() const { return text_; }
  // A data frame header has been taken whose payload (maybe empty) is not yet through payload().
  bool inFrame() const { return inFrame_; }

 private:
  const Role role_;
  const std::uint64_t maxMessage_;
  std::uint64_t remain_ = 0;
  std::uint64_t msgSize_ = 0;
  std::array<std::uint8_t, 4> key_{};
  std::size_t phase_ = 0;
  bool masked_ = false;
  bool frameFin_ = false;
  bool inFrame_ = false;
  bool inMessage_ = false;
  bool text_ = false;
  UTF8Check utf8_;
};

}  // namespace tolvane::ws
