#include "wire/ws_codec.h"

#include <algorithm>

#include <boost/beast/websocket/error.hpp>

namespace tolvane::ws {

bool validCloseCode(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

std::uint16_t closeCodeOf(Fault f) {
  switch (f) {
    case Fault::None:
      return code::kNormal;
    case Fault::TooBig:
      return code::kTooBig;
    case Fault::BadUTF8:
    case Fault::BadCloseReason:
      return code::kBadPayload;
    default:
      return code::kProtocolError;
  }
}

boost::system::error_code errorOf(Fault f) {
  using E = boost::beast::websocket::error;
  switch (f) {
    case Fault::None:
      return {};
    case Fault::ReservedBits:
      return E::bad_reserved_bits;
    case Fault::BadOpcode:
      return E::bad_opcode;
    case Fault::DataInMessage:
      return E::bad_data_frame;
    case Fault::BadContinuation:
      return E::bad_continuation;
    case Fault::FragmentedControl:
      return E::bad_control_fragment;
    case Fault::LongControl:
      return E::bad_control_size;
    case Fault::Unmasked:
      return E::bad_unmasked_frame;
    case Fault::Masked:
      return E::bad_masked_frame;
    case Fault::LongLengthForm:
    case Fault::LengthTopBit:
      return E::bad_size;
    case Fault::TooBig:
      return E::message_too_big;
    case Fault::BadUTF8:
      return E::bad_frame_payload;
    case Fault::BadCloseSize:
      return E::bad_close_size;
    case Fault::BadCloseCode:
      return E::bad_close_code;
    case Fault::BadCloseReason:
      return E::bad_close_payload;
  }
  return E::bad_opcode;
}

bool UTF8Check::write(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (need_ == 0) {
      // Runs of ASCII eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (v & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i == n) break;
      const std::uint8_t c = p[i++];
      if (c < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xbf;
      if (c < 0xc2) return false;  // a continuation byte, or an overlong 2-byte form
      if (c < 0xe0) {
        need_ = 1;
      } else if (c < 0xf0) {
        need_ = 2;
        if (c == 0xe0) lo_ = 0xa0;  // overlong
        if (c == 0xed) hi_ = 0x9f;  // surrogates
      } else if (c < 0xf5) {
        need_ = 3;
        if (c == 0xf0) lo_ = 0x90;  // overlong
        if (c == 0xf4) hi_ = 0x8f;  // past U+10FFFF
      } else {
        return false;
      }
    } else {
      const std::uint8_t c = p[i++];
      if (c < lo_ || c > hi_) return false;
      lo_ = 0x80;
      hi_ = 0xbf;
      --need_;
    }
  }
  return true;
}

bool validUTF8(std::string_view s) {
  UTF8Check c;
  return c.write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) && c.finish();
}

std::size_t putControl(std::uint8_t* out, Role role, std::uint8_t op, std::span<const std::uint8_t> payload,
                       const std::array<std::uint8_t, 4>& key) {
  const std::size_t n = std::min(payload.size(), kMaxControl);
  std::size_t hs = role == Role::Client ? putMaskedHeader(out, true, op, n, key) : putHeader(out, true, op, n);
  if (n) std::memcpy(out + hs, payload.data(), n);
  if (role == Role::Client) unmask(out + hs, n, key, 0);
  return hs + n;
}

std::size_t putClosePayload(std::uint8_t* out, std::uint16_t c, std::string_view reason) {
  if (c == code::kNoStatus) return 0;
  out[0] = std::uint8_t(c >> 8);
  out[1] = std::uint8_t(c);
  std::size_t n = std::min(reason.size(), kMaxCloseReason);
  // Back to the start of a sequence when the cut falls inside one.
  if (n < reason.size()) {
    while (n > 0 && (std::uint8_t(reason[n]) & 0xc0) == 0x80) --n;
  }
  if (n) std::memcpy(out + 2, reason.data(), n);
  return 2 + n;
}

Decoder::Frame Decoder::look(const std::uint8_t* p, std::size_t n) const {
  Frame f;
  auto bad = [&](Fault why) {
    f.kind = Frame::Bad;
    f.fault = why;
    return f;
  };
  f.need = 2;
  if (n < 1) return f;
  // What the first byte tells.
  f.fin = p[0] & 0x80;
  f.op = p[0] & 0x0f;
  const bool control = f.op & 0x08;
  switch (f.op) {
    case Text:
    case Binary:
      if (inMessage_) return bad(Fault::DataInMessage);
      break;
    case Cont:
      if (!inMessage_) return bad(Fault::BadContinuation);
      break;
    case Close:
    case Ping:
    case Pong:
      if (!f.fin) return bad(Fault::FragmentedControl);
      break;
    default:
      return bad(Fault::BadOpcode);
  }
  if (p[0] & 0x70) return bad(Fault::ReservedBits);
  if (n < 2) return f;
  // The second: the mask bit and the length, or its form.
  f.masked = p[1] & 0x80;
  if (f.masked != (role_ == Role::Server)) return bad(role_ == Role::Server ? Fault::Unmasked : Fault::Masked);
  const std::uint8_t len7 = p[1] & 0x7f;
  if (control && len7 > kMaxControl) return bad(Fault::LongControl);
  std::size_t at = 2;
  if (len7 == 126) {
    f.need = 4;
    if (n < 4) return f;
    f.len = std::uint64_t(p[2]) << 8 | p[3];
    if (f.len < 126) return bad(Fault::LongLengthForm);
    at = 4;
  } else if (len7 == 127) {
    f.need = 10;
    if (n < 10) return f;
    if (p[2] & 0x80) return bad(Fault::LengthTopBit);
    for (int i = 0; i < 8; ++i) f.len = f.len << 8 | p[2 + i];
    if (f.len < 65536) return bad(Fault::LongLengthForm);
    at = 10;
  } else {
    f.len = len7;
  }
  if (!control && maxMessage_) {
    const std::uint64_t before = f.op == Cont ? msgSize_ : 0;
    if (f.len > maxMessage_ || before > maxMessage_ - f.len) return bad(Fault::TooBig);
  }
  if (f.masked) {
    f.need = at + 4;
    if (n < f.need) return f;
    std::memcpy(f.key.data(), p + at, 4);
    at += 4;
  }

  if (!control) {
    f.need = at;
    f.size = at;
    f.kind = Frame::Data;
    return f;
  }

  // A control frame is taken whole.
  f.need = at + std::size_t(f.len);
  if (n < f.need) return f;
  const std::size_t len = std::size_t(f.len);
  f.payload = std::span<const std::uint8_t>(p + at, len);
  if (f.op == Close) {
    if (len == 1) return bad(Fault::BadCloseSize);
    f.closeCode = code::kNoStatus;
    if (len >= 2) {
      std::array<std::uint8_t, kMaxControl> pl;
      std::memcpy(pl.data(), p + at, len);
      if (f.masked) unmask(pl.data(), len, f.key, 0);
      f.closeCode = std::uint16_t(pl[0] << 8 | pl[1]);
      if (!validCloseCode(f.closeCode)) return bad(Fault::BadCloseCode);
      if (!validUTF8(std::string_view(reinterpret_cast<const char*>(pl.data() + 2), len - 2))) {
        return bad(Fault::BadCloseReason);
      }
    }
  }
  f.size = f.need;
  f.kind = Frame::Control;
  return f;
}

void Decoder::take(const Frame& f) {
  if (f.kind != Frame::Data) return;
  if (f.op != Cont) {
    inMessage_ = true;
    text_ = f.op == Text;
    utf8_.reset();
    msgSize_ = 0;
  }
  msgSize_ += f.len;
  remain_ = f.len;
  key_ = f.key;
  phase_ = 0;
  masked_ = f.masked;
  frameFin_ = f.fin;
  inFrame_ = true;
}

Decoder::Frame Decoder::next(std::uint8_t* p, std::size_t n) {
  Frame f = look(p, n);
  if (f.kind == Frame::Data) take(f);
  if (f.kind == Frame::Control) {
    // The payload unmasked in place; a close's reason read from there.
    std::uint8_t* pl = p + (f.size - f.payload.size());
    if (f.masked) unmask(pl, f.payload.size(), f.key, 0);
    f.payload = std::span<const std::uint8_t>(pl, f.payload.size());
    if (f.op == Close && f.payload.size() >= 2) {
      f.closeReason = std::string_view(reinterpret_cast<const char*>(pl + 2), f.payload.size() - 2);
    }
  }
  return f;
}

Decoder::Piece Decoder::payload(std::uint8_t* p, std::size_t n) {
  Piece r;
  if (!inFrame_) return r;
  if (n > remain_) n = std::size_t(remain_);
  if (masked_) phase_ = unmask(p, n, key_, phase_);
  remain_ -= n;
  if (remain_ == 0) inFrame_ = false;
  r.ended = remain_ == 0 && frameFin_;
  if (text_ && (!utf8_.write(p, n) || (r.ended && !utf8_.finish()))) {
    r.fault = Fault::BadUTF8;
    r.ended = false;
    return r;
  }
  if (r.ended) inMessage_ = false;
  return r;
}

}  // namespace tolvane::ws
