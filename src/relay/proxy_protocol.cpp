/*
 * Reads PROXY headers from bytes the caller has collected, and parses and matches the address
 * prefixes of balancers. parseProxyHeader() picks the version from the first bytes and hands over
 * to parseV1() or parseV2(), which answer through more(), bad() or done(). No state is kept
 * between calls: after NeedMore the caller must come back with the header from its first byte, now
 * at least as long as need says. On the other side parsePrefixes() splits a list for
 * parsePrefix(), and AddressPrefix::contains() tests an address against one result.
 */
#include "relay/proxy_protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace tolvane::relay {

namespace ip = boost::asio::ip;
using base::Error;

namespace {

constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The trailing space belongs to the match: it makes this exactly kProbe bytes long, and parseV1()
// cuts it off before splitting the fields.
constexpr std::string_view kV1Start = "PROXY ";
constexpr std::size_t kProbe = 6;  // enough to tell the versions apart, and shorter than either

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

ProxyParse bad(std::string why) {
  ProxyParse p;
  p.state = ProxyParse::State::Bad;
  p.error = std::move(why);
  return p;
}

// need is the total length counted from the header's first byte, not the number of bytes still
// missing.
ProxyParse more(std::size_t need) {
  ProxyParse p;
  p.need = need;
  return p;
}

ProxyParse done(std::size_t used, std::optional<ip::tcp::endpoint> source) {
  ProxyParse p;
  p.state = ProxyParse::State::Done;
  p.used = used;
  p.source = source;
  return p;
}

// Splits at every single space, so two in a row give an empty field and push the count past the
// five that parseV1() accepts. There is at least one field even for an empty line, which is why
// f[0] may be read unchecked. The views point into the caller's bytes.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    auto sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// Plain decimal without a sign or leading zeros: "0" and "443" pass, "080" and "65536" do not. The
// limit of five digits also keeps the value far from overflowing.
std::optional<std::uint16_t> port(std::string_view s) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return std::uint16_t(v);
}

// Expects data to begin with kV1Start, as parseProxyHeader() has checked. That start holds no
// carriage return, so the one found lies behind it and the subtraction below cannot wrap.
ProxyParse parseV1(std::span<const std::uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The line ends at its first carriage return, which a line feed must follow.
  auto crlf = text.find('\r');
  if (crlf == std::string_view::npos || crlf + 1 == text.size()) {
    // The line does not tell its length, so the caller is sent for one byte at a time, or for just
    // the line feed once the carriage return is last. Asking for more could swallow bytes that
    // follow the header. With 107 bytes and no carriage return, need is 108 and the header is
    // refused.
    std::size_t need = crlf == std::string_view::npos ? text.size() + 1 : crlf + 2;
    if (need > kMaxProxyV1) return bad("version 1 header without an end of line");
    return more(need);
  }
  if (text[crlf + 1] != '\n') return bad("version 1 header with a stray carriage return");
  if (crlf + 2 > kMaxProxyV1) return bad("version 1 header without an end of line");
  std::size_t used = crlf + 2;
  auto f = fields(text.substr(kV1Start.size(), crlf - kV1Start.size()));
  if (f[0] == "UNKNOWN") return done(used, std::nullopt);  // the rest of the line is to be ignored
  if (f.size() != 5 || (f[0] != "TCP4" && f[0] != "TCP6")) return bad("malformed version 1 header");
  boost::system::error_code ec;
  auto src = ip::make_address(std::string(f[1]), ec);
  if (ec) return bad("version 1 header with a bad source address");
  auto dst = ip::make_address(std::string(f[2]), ec);
  if (ec) return bad("version 1 header with a bad destination address");
  bool v4 = f[0] == "TCP4";
  // The destination is not returned, but a line in which either address contradicts the stated
  // family is refused as a whole.
  if (src.is_v4() != v4 || dst.is_v4() != v4) return bad("version 1 header with addresses of another family");
  auto sport = port(f[3]);
  auto dport = port(f[4]);
  if (!sport || !dport) return bad("version 1 header with a bad port");
  return done(used, ip::tcp::endpoint(src, *sport));
}

// Works in two rounds: 16 fixed bytes first, whose last two give the length of the rest, then the
// rest.
ProxyParse parseV2(std::span<const std::uint8_t> data) {
  if (data.size() < 16) return more(16);
  if (!std::equal(kV2Signature.begin(), kV2Signature.end(), data.begin())) return bad("not a PROXY header");
  // Two values share this byte: 0x21 is version 2, command 1.
  unsigned version = data[12] >> 4, command = data[12] & 0x0F;
  if (version != 2) return bad(fmt::format("PROXY header of version {}", version));
  if (command > 1) return bad(fmt::format("version 2 header with command {}", command));
  // High byte first: 0x00 0x0C is 12, for a header of 28 bytes. The limit is checked before more
  // is asked for, so a large stated length does not make the caller wait for or store that much.
  std::size_t len = (std::size_t(data[14]) << 8) | data[15];
  if (len > kMaxProxyV2Body) return bad(fmt::format("version 2 header of {} bytes, over the limit", 16 + len));
  if (data.size() < 16 + len) return more(16 + len);
  std::size_t used = 16 + len;
  if (command == 0) return done(used, std::nullopt);  // LOCAL: the balancer's own connection
  unsigned family = data[13] >> 4;
  const std::uint8_t* body = data.data() + 16;
  switch (family) {
    case 1: {  // INET: source, destination, source port, destination port
      // Two addresses of 4 bytes and two ports of 2 make 12, with the source port at offset 8. A
      // longer body is fine: used covers all of it, so whatever follows the ports is skipped.
      if (len < 12) return bad("version 2 header too short for IPv4 addresses");
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), body, 4);
      std::uint16_t p = std::uint16_t((body[8] << 8) | body[9]);
      return done(used, ip::tcp::endpoint(ip::address_v4(b), p));
    }
    case 2: {  // INET6
      // Two addresses of 16 bytes and two ports of 2 make 36, with the source port at offset 32.
      if (len < 36) return bad("version 2 header too short for IPv6 addresses");
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), body, 16);
      std::uint16_t p = std::uint16_t((body[32] << 8) | body[33]);
      return done(used, ip::tcp::endpoint(plain(ip::address_v6(b)), p));
    }
    case 0:
    case 3:  // unspecified or a local socket: nothing about the client to use
      return done(used, std::nullopt);
    default:
      return bad(fmt::format("version 2 header with address family {}", family));
  }
}

}  // namespace

// Addresses of different families do not match, so "::/0" covers no IPv4 address.
bool AddressPrefix::contains(const ip::address& a) const {
  auto x = plain(a);
  if (x.is_v4() != address.is_v4()) return false;
  auto cmp = [&](const auto& want, const auto& have) {
    unsigned full = bits / 8, rest = bits % 8;
    if (!std::equal(want.begin(), want.begin() + full, have.begin())) return false;
    if (rest == 0) return true;
    std::uint8_t mask = std::uint8_t(0xFF << (8 - rest));
    return (want[full] & mask) == (have[full] & mask);
  };
  if (x.is_v4()) return cmp(address.to_v4().to_bytes(), x.to_v4().to_bytes());
  return cmp(address.to_v6().to_bytes(), x.to_v6().to_bytes());
}

std::string AddressPrefix::text() const {
  unsigned full = address.is_v4() ? 32 : 128;
  if (bits == full) return address.to_string();
  return fmt::format("{}/{}", address.to_string(), bits);
}

base::Result<AddressPrefix> parsePrefix(std::string_view text) {
  auto t = base::trimSpace(text);
  auto slash = t.find('/');
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(t.substr(0, slash)), ec);
  if (ec) return Error::make(fmt::format("{}: not an IP address or network", base::quote(t)));
  unsigned full = a.is_v4() ? 32 : 128;
  unsigned bits = full;
  if (slash != std::string_view::npos) {
    auto b = t.substr(slash + 1);
    auto [end, err] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (b.empty() || err != std::errc() || end != b.data() + b.size() || bits > full) {
      return Error::make(fmt::format("{}: bad prefix length", base::quote(t)));
    }
  }
  // IPv4 addresses mapped into IPv6 are matched as IPv4, so such a network is one too.
  if (a.is_v6() && a.to_v6().is_v4_mapped() && bits >= 96) return AddressPrefix{plain(a), bits - 96};
  return AddressPrefix{a, bits};
}

base::Result<std::vector<AddressPrefix>> parsePrefixes(std::string_view text) {
  std::vector<AddressPrefix> out;
  if (base::trimSpace(text).empty()) return out;
  while (true) {
    auto comma = text.find(',');
    auto p = parsePrefix(text.substr(0, comma));
    if (!p) return p.error();
    out.push_back(*p);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Compares as many bytes as there are, up to the length of each start; no bytes at all is false. A
// lone "P" is already true, so this serves to name a failed request's cause, not to accept a
// header.
bool looksLikeProxyHeader(std::span<const std::uint8_t> data) {
  auto n = std::min(data.size(), kV2Signature.size());
  if (n > 0 && std::equal(data.begin(), data.begin() + n, kV2Signature.begin())) return true;
  n = std::min(data.size(), kV1Start.size());
  return n > 0 && std::equal(data.begin(), data.begin() + n, kV1Start.begin(),
                             [](std::uint8_t a, char b) { return a == std::uint8_t(b); });
}

ProxyParse parseProxyHeader(std::span<const std::uint8_t> data) {
  if (data.size() < kProbe) return more(kProbe);
  if (std::equal(kV1Start.begin(), kV1Start.end(), data.begin(),
                 [](char a, std::uint8_t b) { return std::uint8_t(a) == b; })) {
    return parseV1(data);
  }
  // Six bytes settle which parser to use; parseV2() checks the full signature once it has it.
  if (std::equal(kV2Signature.begin(), kV2Signature.begin() + kProbe, data.begin())) return parseV2(data);
  return bad("no PROXY header");
}

}  // namespace tolvane::relay
