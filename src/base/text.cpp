/*
 * Converts durations and RFC 3339 times to and from text, and quotes, folds, filters, counts and
 * trims UTF-8. Durations are worked on as an unsigned magnitude with the sign kept apart, because
 * the smallest int64 has no positive counterpart. The text functions step through their input with
 * decodeRune, which moves on by at least one byte even on invalid input, so their loops end.
 * Character classes and case folding come from range tables found by binary search, which must be
 * sorted by lo. Nothing is kept between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "base/unicode_tables.h"

namespace tolvane::base {

namespace {

// The text is written from the end of a fixed buffer towards its start.
struct Backwards {
  char buf[32];  // "-2562047h47m16.854775808s" is the longest
  // Index of the first byte in use; it starts one past the end, when nothing is written yet.
  std::size_t w = sizeof buf;
  // There is no bounds check, so what is written in total must fit buf.
  void put(char c) { buf[--w] = c; }
  void put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) put(*it);
  }
  std::string str() const { return std::string(buf + w, sizeof buf - w); }
};

// Writes the fraction of v / 10^prec (".12345") without trailing zeros; returns v / 10^prec.
std::uint64_t fmtFrac(Backwards& out, std::uint64_t v, int prec) {
  // Turns true at the first digit from the right that is not 0. For v = 1500 and prec = 3 the two
  // zeros are skipped, ".5" is written and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) out.put(char('0' + digit));
    v /= 10;
  }
  if (print) out.put('.');
  return v;
}

void fmtInt(Backwards& out, std::uint64_t v) {
  // Runs at least once, so that 0 is written as "0", as in "1h0m0s".
  do {
    out.put(char('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

// Writes the parts from last to first: unit, fraction, whole number, then the sign.
std::string formatDuration(Duration d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Subtracting as unsigned gives 2^63 for the smallest duration, where a signed negation would
  // overflow.
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
  Backwards out;
  // Below a second a smaller unit is used, so 1500 ns becomes "1.5µs".
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      out.put("ns");
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out.put("\xC2\xB5s");
    } else {
      prec = 6;
      out.put("ms");
    }
    u = fmtFrac(out, u, prec);
    fmtInt(out, u);
  } else {
    out.put('s');
    // For 3661.5 seconds this writes ".5" and leaves 3661; the steps below then take 1 second, 1
    // minute and 1 hour, giving "1h1m1.5s".
    u = fmtFrac(out, u, 9);
    fmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.put('m');
      fmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.put('h');
        fmtInt(out, u);
      }
    }
  }
  if (neg) out.put('-');
  return out.str();
}

namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t(1) << 63;  // |min int64|

// Consumes leading digits; false when the number does not fit in 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  // Without any digit x is 0 and the result true; the caller compares lengths to notice that.
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying, so that x * 10 plus a digit cannot wrap around in 64 bits.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + std::uint64_t(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; digits that no longer fit are skipped.
// scale is 10 to the power of the digits kept.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits that are dropped are still consumed, so that s ends up at the unit.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + std::uint64_t(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows in step with x, so x / scale is the fraction: ".25" gives 25 and 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // U+00B5 or U+03BC
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  // No unit is 0 ns long, so 0 tells parseDuration that the name is unknown.
  return 0;
}

}  // namespace

// Adds up number and unit pairs: "1h30m" is 3.6e12 + 1.8e12 = 5.4e12 ns. Text that does not fit
// the form or the range gives nullopt.
std::optional<Duration> parseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone may stand without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, v)) return std::nullopt;
    bool pre = s.size() != before;
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return std::nullopt;  // "." or ".s"
    // The unit reaches to the next digit or dot, which begins the next pair.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;  // a number without its unit
    std::uint64_t unit = unitNanos(s.substr(0, i));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(i);
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > kMaxMagnitude / unit) return std::nullopt;
    v *= unit;
    // For "1.5h" v is 3.6e12, f is 5 and scale is 10, which adds 1.8e12.
    if (f > 0) {
      // A double is exact enough here: the fraction of an hour is below 3.6e12 ns.
      v += std::uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxMagnitude) return std::nullopt;
    }
    total += v;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (neg) return Duration(std::int64_t(std::uint64_t(0) - total));
  // A magnitude of 2^63 is valid only for a negative duration, which has returned above.
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return Duration(std::int64_t(total));
}

// Rounds to the nearest multiple of m, with halves away from zero: for m = 10, 25 becomes 30 and
// -25 becomes -30. A result out of range is held at the smallest or largest Duration, and an m of
// zero or less returns d unchanged.
Duration roundDuration(Duration d, Duration m) {
  if (m <= Duration::zero()) return d;
  auto lessThanHalf = [](Duration x, Duration y) {
    // Doubling as unsigned cannot overflow, since a non-negative int64 is below 2^63.
    return std::uint64_t(x.count()) + std::uint64_t(x.count()) < std::uint64_t(y.count());
  };
  Duration r = d % m;
  if (d < Duration::zero()) {
    // The remainder takes the sign of d, so it is made positive for the comparison.
    r = -r;
    if (lessThanHalf(r, m)) return d + r;
    // d - m + r without overflow: d - m may leave the range although the sum does not.
    if (d.count() >= Duration::min().count() + (m - r).count()) return d - (m - r);
    return Duration::min();
  }
  if (lessThanHalf(r, m)) return d - r;
  // Compares with the limit less the step, because d + (m - r) itself could overflow.
  if (d.count() <= Duration::max().count() - (m - r).count()) return d + (m - r);
  return Duration::max();
}

namespace {

// Decodes one UTF-8 sequence; returns the rune and its length, or -1 and 1 when invalid.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  // char may be signed; without the cast, bytes from 0x80 up could come out negative and pass as
  // ASCII.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  std::int32_t r;
  std::int32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    r = c & 0x1F;
    // The smallest rune that needs this length. It exposes overlong forms: C0 80 decodes to 0,
    // which is below 0x80.
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: E2 82 AC gives 0x20AC.
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Also refuses surrogates, which are not characters of their own in UTF-8.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

void appendRune(std::string& out, std::int32_t r) {
  // r must not be negative: -1 would pass this test and be written as a byte. foldCase keeps
  // invalid bytes away from here.
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool printableRune(std::int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto& t = unicode::kPrintable;
  // Finds the first range that starts after r, so only the one before it can contain r. At begin
  // there is none.
  auto it = std::upper_bound(t.begin(), t.end(), std::uint32_t(r),
                             [](std::uint32_t v, const unicode::Range& g) { return v < g.lo; });
  return it != t.begin() && std::uint32_t(r) <= std::prev(it)->hi;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r < 0) {
      // Only the one bad byte is escaped; decoding resumes at the next.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // Tested before printableRune, since both characters are printable but would break the quoted
    // form.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (printableRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
          else out += fmt::format("\\U{:08x}", r);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string formatRFC3339(Time t) { return formatRFC3339(t, std::chrono::seconds(0)); }

std::string formatRFC3339(Time t, std::chrono::seconds offset) {
  using namespace std::chrono;
  // Whole seconds and the fraction, without a multiplication that could leave the range.
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 leave a negative fraction. One
  // nanosecond before 1970 becomes second -1 with 999999999, shown as 23:59:59.999999999 of the
  // day before.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  secs += offset.count();
  std::int64_t dayNumber = secs / 86400, rest = secs % 86400;
  // The same borrowing for days, so that the time of day is not negative.
  if (rest < 0) {
    rest += 86400;
    dayNumber -= 1;
  }
  year_month_day ymd{sys_days(days(dayNumber))};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), rest / 3600, rest / 60 % 60, rest % 60);
  if (frac > 0) {
    // The leading zeros carry the value: 5 ms is "005000000" and ends as ".005".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  auto off = offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

std::optional<Time> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // Reads len digits at pos into v, which must lie within [lo, hi].
  auto num = [&](std::size_t pos, std::size_t len, int lo, int hi, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (std::size_t k = pos; k < pos + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    return v >= lo && v <= hi;
  };
  int Y, M, D, h, m, sec;
  // The shortest valid form has 20 characters, as in "2000-01-01T00:00:00Z". Testing the size
  // first makes the fixed indexes below valid. A second of 60 is refused.
  if (s.size() < 20 || !num(0, 4, 0, 9999, Y) || s[4] != '-' || !num(5, 2, 1, 12, M) || s[7] != '-' ||
      !num(8, 2, 1, 31, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, 0, 23, h) || s[13] != ':' ||
      !num(14, 2, 0, 59, m) || s[16] != ':' || !num(17, 2, 0, 59, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{Y}, month{unsigned(M)}, day{unsigned(D)}};
  if (!ymd.ok()) return std::nullopt;  // February 30th and the like
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {  // digits past the ninth are dropped
        nanos = nanos * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  // The zone is required.
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, 0, 23, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, 0, 59, om)) {
      return std::nullopt;
    }
    // Local time is ahead of UTC for "+", so the offset is subtracted below: 12:00:00+02:00 is
    // 10:00:00Z.
    offset = std::int64_t(oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::int64_t secs = std::int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + m * 60 + sec -
                      offset;
  // Time counts nanoseconds in 64 bits: from 1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z.
  constexpr std::int64_t minSecs = -9'223'372'037, maxSecs = 9'223'372'036;
  // The first and last seconds are only partly in range, so their nanoseconds are tested too.
  if (secs < minSecs || secs > maxSecs || (secs == minSecs && nanos < 145'224'192) ||
      (secs == maxSecs && nanos > 854'775'807)) {
    return std::nullopt;
  }
  // Near the lower limit secs * 1e9 alone would overflow. Moving one second into the nanoseconds
  // keeps both terms and their sum in range.
  if (secs < 0) return Time(nanoseconds((secs + 1) * 1'000'000'000 + (nanos - 1'000'000'000)));
  return Time(nanoseconds(secs * 1'000'000'000 + nanos));
}

namespace {
std::int32_t foldRune(std::int32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto& t = unicode::kFold;
  auto it = std::upper_bound(t.begin(), t.end(), std::uint32_t(r),
                             [](std::uint32_t v, const unicode::FoldRun& g) { return v < g.lo; });
  if (it == t.begin()) return r;
  const auto& g = *std::prev(it);
  // A run covers only the runes that are a multiple of stride away from lo; those between stay as
  // they are.
  if (std::uint32_t(r) > g.hi || (std::uint32_t(r) - g.lo) % g.stride != 0) return r;
  return r + g.delta;
}
}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    // Invalid bytes are copied unchanged, so equalFold matches them only with the same bytes.
    if (r < 0) out += s[i];
    else appendRune(out, foldRune(r));
    i += len;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

bool controlRune(char32_t r) {
  if (r < 0x80) return r < 0x20 || r == 0x7F;
  const auto& t = unicode::kControls;
  auto it = std::upper_bound(t.begin(), t.end(), std::uint32_t(r),
                             [](std::uint32_t v, const unicode::Range& g) { return v < g.lo; });
  return it != t.begin() && std::uint32_t(r) <= std::prev(it)->hi;
}

std::string safeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else if (!controlRune(char32_t(r))) {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // An invalid byte counts as one character.
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).second;
  return n;
}

namespace {
// White space as Go's unicode.IsSpace counts it.
bool spaceRune(std::int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The -1 of an invalid byte ends up here and is no space, so it stops the trimming.
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

// The result points into the bytes of s and is valid only as long as they are.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, len] = decodeRune(s, 0);
    if (!spaceRune(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The start of the last character: at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, len] = decodeRune(s, start);
    // A sequence that does not reach the end means that the last bytes are invalid, and trimming
    // stops there.
    if (start + len != s.size() || !spaceRune(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace tolvane::base
