#include "tunnel/http_date.h"

#include <array>
#include <chrono>
#include <span>

namespace tolvane::tunnel {

namespace {

// A small cursor over a date text; every step fails once anything did not match.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && s_.empty(); }

  void literal(std::string_view lit) {
    if (ok_ && s_.substr(0, lit.size()) == lit) {
      s_.remove_prefix(lit.size());
    } else {
      ok_ = false;
    }
  }

  // One of names, compared without regard to ASCII case; returns its index.
  int name(std::span<const std::string_view> names) {
    if (!ok_) return -1;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string_view n = names[i];
      if (s_.size() >= n.size() && equalFoldASCII(s_.substr(0, n.size()), n)) {
        s_.remove_prefix(n.size());
        return int(i);
      }
    }
    ok_ = false;
    return -1;
  }

  // Between minDigits and maxDigits decimal digits.
  int number(std::size_t minDigits, std::size_t maxDigits) {
    if (!ok_) return 0;
    std::size_t n = 0;
    int v = 0;
    while (n < maxDigits && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') v = v * 10 + (s_[n++] - '0');
    if (n < minDigits) {
      ok_ = false;
      return 0;
    }
    s_.remove_prefix(n);
    return v;
  }

  // A zone abbreviation such as GMT: three upper-case letters, or four or five ending in T.
  void zone() {
    if (!ok_) return;
    std::size_t n = 0;
    while (n < s_.size() && n < 6 && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n == 3 || ((n == 4 || n == 5) && s_[n - 1] == 'T')) {
      s_.remove_prefix(n);
    } else {
      ok_ = false;
    }
  }

  void skip(char c) {
    if (ok_ && !s_.empty() && s_.front() == c) s_.remove_prefix(1);
  }

 private:
  static bool equalFoldASCII(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = char(x + 32);
      if (y >= 'A' && y <= 'Z') y = char(y + 32);
      if (x != y) return false;
    }
    return true;
  }

  std::string_view s_;
  bool ok_ = true;
};

constexpr std::array<std::string_view, 7> kShortDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void clock(DateScanner& d, Fields& f) {
  f.hour = d.number(1, 2);
  d.literal(":");
  f.minute = d.number(2, 2);
  d.literal(":");
  f.second = d.number(2, 2);
}

std::optional<base::Time> toTime(const DateScanner& d, const Fields& f) {
  using namespace std::chrono;
  if (!d.atEnd()) return std::nullopt;
  if (f.month < 1 || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  if (f.year < 1678 || f.year > 2261) return std::nullopt;  // beyond what Time holds
  year_month_day ymd{year(f.year), month(unsigned(f.month)), day(unsigned(f.day))};
  if (!ymd.ok()) return std::nullopt;
  return base::Time(sys_days(ymd)) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<base::Time> parseIMFFixdate(std::string_view s) {
  DateScanner d(s);
  Fields f;
  d.name(kShortDays);
  d.literal(", ");
  f.day = d.number(2, 2);
  d.literal(" ");
  f.month = d.name(kMonths) + 1;
  d.literal(" ");
  f.year = d.number(4, 4);
  d.literal(" ");
  clock(d, f);
  d.literal(" GMT");
  return toTime(d, f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 on are 19xx.
std::optional<base::Time> parseRFC850(std::string_view s) {
  DateScanner d(s);
  Fields f;
  d.name(kLongDays);
  d.literal(", ");
  f.day = d.number(2, 2);
  d.literal("-");
  f.month = d.name(kMonths) + 1;
  d.literal("-");
  int yy = d.number(2, 2);
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  d.literal(" ");
  clock(d, f);
  d.literal(" ");
  d.zone();
  return toTime(d, f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<base::Time> parseAsctime(std::string_view s) {
  DateScanner d(s);
  Fields f;
  d.name(kShortDays);
  d.literal(" ");
  f.month = d.name(kMonths) + 1;
  d.literal(" ");
  d.skip(' ');
  f.day = d.number(1, 2);
  d.literal(" ");
  clock(d, f);
  d.literal(" ");
  f.year = d.number(4, 4);
  return toTime(d, f);
}

}  // namespace

std::optional<base::Time> parseHTTPDate(std::string_view text) {
  text = base::trimSpace(text);
  if (auto t = parseIMFFixdate(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

}  // namespace tolvane::tunnel
