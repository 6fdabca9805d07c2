/*
 * Checks the text helpers against tables of inputs and expected results: durations and RFC 3339
 * times in both directions, quoting, case folding, trimming, counting and cleaning of text.
 * Durations and times are 64-bit nanosecond counts, so many cases sit on the last value that fits
 * or one step beyond it. Parsers answer with an empty result for bad input, which is why the loops
 * assert a value before reading it. Other cases feed bytes that are not UTF-8, which each helper
 * must handle without losing its place.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/text.h"

namespace tolvane::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

constexpr Duration kMax = Duration::max();
// The negative end reaches one nanosecond further than the positive one, so -kMin does not fit in
// a Duration. Code that strips the sign first has to work on an unsigned magnitude.
constexpr Duration kMin = Duration::min();

// Below one second the largest fitting unit is used with a decimal fraction, so 1500us is 1.5ms.
// From one second up the form is hours, minutes and seconds, where leading zero units are dropped
// but lower ones stay: 1h gives 1h0m0s. Trailing zeros of a fraction are cut.
TEST(Duration, FormatsAsGoDoes) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {100ms + 1ns, "100.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {5min, "5m0s"},
      {10min, "10m0s"},
      {2h + 45min + 30s + 500ms, "2h45m30.5s"},
      {-1500ms, "-1.5s"},
      {-2us, "-2\u00b5s"},
      {-1ns, "-1ns"},
      {-90s, "-1m30s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

// Units may come in any order, and one sign at the front covers the whole sum. 9007199254740993 is
// 2^53 + 1, which a double cannot hold, so whole numbers must stay integers. Fractions finer than
// a nanosecond are cut: 0.8301034832854775807h is 2988.3725398277 s and ends in 827 ns, not 828.
// Yet 0.3333333333333333333h must give exactly 20 minutes, where exact arithmetic with a cut would
// give one nanosecond less.
TEST(Duration, ParsesGoForms) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", Duration((std::int64_t(1) << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"1m30s", 90s},
      {"1h0m0s", 1h},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

// Apart from zero a number needs a unit, a lone point is no number, and a sign is allowed only at
// the front. Range is checked on the sum as well as on its parts: 9223372036854775807ns fits, but
// adding 1ns does not. 3000000h is over the limit of about 2562047h.
TEST(Duration, RejectsMalformedAndOutOfRange) {
  // The literals are split after \xff because a hex escape takes in every hex digit that follows,
  // and the letters ff would become part of it.
  for (const char* in : {"", "3", "-", "s", ".", "-.", ".s", "+.s", "1d", "1.5", "5s ", " 5s", "1h-5m", "\x85\x85",
                         "\xff" "ff", "hello \xff" "ff world", "9223372036854775808ns", "9223372036854775.808us",
                         "-9223372036854775809ns", "9223372036854775807ns1ns", "3000000h",
                         "99999999999999999999999s"}) {
    EXPECT_FALSE(parseDuration(in).has_value()) << in;
  }
}

TEST(Duration, FormatAndParseRoundTrip) {
  for (Duration d : std::initializer_list<Duration>{0ns, 1ns, 1234567ns, 59s, 61s + 7ns, 25h + 1ns, -3h - 4us, kMax, kMin}) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

// Ties go away from zero: 6 lies midway between 4 and 8 and gives 8, and -6 gives -8. A step of
// zero or less returns the value unchanged. kMax is 1h47m past a multiple of 2h, so it would round
// up beyond the range and stays at kMax instead. With kMax as the step, 2^62 - 1 is just under
// half and gives 0, while 2^62 is just over half and gives kMax; doubling that remainder would
// overflow a signed 64-bit integer.
TEST(Duration, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    Duration d, m, want;
  } cases[] = {
      {7ns, 2ns, 8ns},
      {-7ns, 2ns, -8ns},
      {6ns, 4ns, 8ns},
      {5ns, 4ns, 4ns},
      {-5ns, 4ns, -4ns},
      {-6ns, 4ns, -8ns},
      {1h + 30min, 1h, 2h},
      {1h + 29min, 1h, 1h},
      {1234567ns, 1ms, 1ms},
      {1500us, 1ms, 2ms},
      {9ns, 0ns, 9ns},
      {9ns, -1ns, 9ns},
      {kMax, 2h, kMax},
      {kMin, 2h, kMin},
      {kMax, kMax, kMax},
      {kMax - 1ns, kMax, kMax},
      {Duration(std::numeric_limits<std::int64_t>::max() / 2), kMax, 0ns},
      {Duration(std::numeric_limits<std::int64_t>::max() / 2 + 1), kMax, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundDuration(c.d, c.m).count(), c.want.count()) << c.d.count() << " by " << c.m.count();
  }
}

TEST(Quote, EscapesAsStrconvQuote) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string_view("nul\0", 4), R"("nul\x00")"},
      {"\x04", R"("\x04")"},
      {"\x7f", R"("\x7f")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // cut-off sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong
      {"caf\u00e9 \u65e5\u672c \u263a", "\"caf\u00e9 \u65e5\u672c \u263a\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\u0085", R"("\u0085")"},  // C1 control
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u200b\u202e\ufeff", R"("\u200b\u202e\ufeff")"},  // invisible format characters
      {"\u2028", R"("\u2028")"},
      {"\ue000", R"("\ue000")"},        // private use
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0001", R"("\U000e0001")"},  // language tag
      {"\ufffd", "\"\ufffd\""},           // a real replacement character stays
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, Duration frac = 0ns) {
  return Time(sys_days(year(y) / mo / d)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + frac;
}

// Times before 1970 round down to the second, so -500ms is 23:59:59 plus .5 and not a negative
// fraction of 00:00:00. The smallest time falls at 00:12:43, and midnight of that day is already
// below the nanosecond range, so the start of the day cannot be held as a Time.
TEST(RFC3339, FormatsWithTrimmedFraction) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {at(2030, 1, 2, 3, 4, 5), "2030-01-02T03:04:05Z"},
      {at(2030, 1, 2, 3, 4, 5, 678ms), "2030-01-02T03:04:05.678Z"},
      {at(2030, 1, 2, 3, 4, 5, 100ms), "2030-01-02T03:04:05.1Z"},
      {at(2030, 1, 2, 3, 4, 5, 1ns), "2030-01-02T03:04:05.000000001Z"},
      {at(2030, 1, 2, 3, 4, 5, 123456789ns), "2030-01-02T03:04:05.123456789Z"},
      {at(2030, 1, 2, 3, 4, 5, 120us), "2030-01-02T03:04:05.00012Z"},
      {Time(-500ms), "1969-12-31T23:59:59.5Z"},
      {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
      {Time(Duration::max()), "2262-04-11T23:47:16.854775807Z"},
      {Time(Duration::min()), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.t), c.want);
}

// The offset moves the clock that is shown, not the instant: 03:04:05 less 5h30m is 21:34:05 on
// the day before, and parsing that text gives t back. A zero offset is written as Z.
TEST(RFC3339, FormatsWithOffset) {
  Time t = at(2030, 1, 2, 3, 4, 5, 250ms);
  EXPECT_EQ(formatRFC3339(t, std::chrono::hours(2)), "2030-01-02T05:04:05.25+02:00");
  EXPECT_EQ(formatRFC3339(t, -std::chrono::minutes(5 * 60 + 30)), "2030-01-01T21:34:05.25-05:30");
  EXPECT_EQ(formatRFC3339(t, std::chrono::seconds(0)), "2030-01-02T03:04:05.25Z");
  auto back = parseRFC3339(formatRFC3339(t, -std::chrono::minutes(5 * 60 + 30)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

// The offset is subtracted to reach UTC, so 05:04:05+02:00 is 03:04:05Z. Digits after the ninth
// are cut, not rounded: .123456789999 ends in 789 ns. The last two cases are the outermost times
// that fit.
TEST(RFC3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* in;
    Time want;
  } cases[] = {
      {"2030-01-02T03:04:05Z", at(2030, 1, 2, 3, 4, 5)},
      {"2030-01-02T05:04:05+02:00", at(2030, 1, 2, 3, 4, 5)},
      {"2030-01-01T21:34:05-05:30", at(2030, 1, 2, 3, 4, 5)},
      {"2030-01-02T03:04:05-00:00", at(2030, 1, 2, 3, 4, 5)},
      {"2030-01-02T03:04:05.5Z", at(2030, 1, 2, 3, 4, 5, 500ms)},
      {"2030-01-02T03:04:05.123456789Z", at(2030, 1, 2, 3, 4, 5, 123456789ns)},
      {"2030-01-02T03:04:05.123456789999Z", at(2030, 1, 2, 3, 4, 5, 123456789ns)},
      {"2030-01-02T03:04:05.000000001+01:00", at(2030, 1, 2, 2, 4, 5, 1ns)},
      {"2030-01-02t03:04:05z", at(2030, 1, 2, 3, 4, 5)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2000-02-29T00:00:00Z", at(2000, 2, 29, 0, 0, 0)},
      {"1969-12-31T23:59:59.5Z", Time(-500ms)},
      {"2262-04-11T23:47:16.854775807Z", Time(Duration::max())},
      {"1677-09-21T00:12:43.145224192Z", Time(Duration::min())},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
  }
}

// Dates are checked against the calendar, so 1900 has no 29 February although 2000 has one. Second
// 60 is refused, also as a leap second. The limits are exact to the nanosecond: one step past
// either end of the range fails, as do years that are well formed but too far away.
TEST(RFC3339, RejectsMalformedImpossibleAndUnrepresentable) {
  for (const char* in : {
           "", "2030-01-02", "2030-01-02T03:04:05", "2030-01-02 03:04:05Z", "2030-01-02T03:04:05.Z",
           "2030-01-02T03:04:05ZZ", "2030-01-02T03:04:05+0200", "2030-01-02T03:04:05+2:00",
           "2030-01-02T03:04:05+24:00", "2030-01-02T03:04:05+02:60", "2030-01-02T3:04:05Z", "2030-1-02T03:04:05Z",
           "2030-13-02T03:04:05Z", "2030-00-02T03:04:05Z", "2030-01-00T03:04:05Z", "2030-01-32T03:04:05Z",
           "2030-02-30T03:04:05Z", "2031-02-29T03:04:05Z", "1900-02-29T03:04:05Z", "2030-04-31T00:00:00Z",
           "2030-01-02T24:00:00Z", "2030-01-02T03:60:00Z", "2030-01-02T03:04:60Z", "+030-01-02T03:04:05Z",
           "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z", "2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z",
           "9999-12-31T23:59:59Z", "2030-01-02T03:04:05.1234x"}) {
    EXPECT_FALSE(parseRFC3339(in).has_value()) << in;
  }
}

TEST(Fold, MatchesNamesWithoutRegardToCase) {
  EXPECT_TRUE(equalFold("Phone", "pHONE"));
  EXPECT_TRUE(equalFold("\u00c9MILIE", "\u00e9milie"));                 // É / é
  EXPECT_TRUE(equalFold("\u0178", "\u00ff"));                           // Ÿ / ÿ
  EXPECT_TRUE(equalFold("\u0179\u017b", "\u017a\u017c"));               // Ź Ż / ź ż
  EXPECT_TRUE(equalFold("\u0141\u00f3d\u017a", "\u0142\u00d3D\u0179")); // Łódź
  // Capital sigma has two small forms, and the one at the end of a word is a separate character.
  // All three must fold to the same one for these to match.
  EXPECT_TRUE(equalFold("\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3",
                        "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2"));  // ΟΔΥΣΣΕΥΣ / οδυσσευς
  EXPECT_TRUE(equalFold("\u0386\u0388", "\u03ac\u03ad"));               // Greek with tonos
  EXPECT_TRUE(equalFold("\u0401\u0416\u0418\u041a", "\u0451\u0436\u0438\u043a"));  // ЁЖИК
  // The small letter is one above the capital in each pair here, but U+04C1 is odd while U+0460
  // and U+0510 are even, so a single parity rule for the whole Cyrillic range would fail.
  EXPECT_TRUE(equalFold("\u0460\u04c1\u0510", "\u0461\u04c2\u0511"));
  // The Kelvin sign takes three bytes and k takes one, so names of different byte length can still
  // be equal.
  EXPECT_TRUE(equalFold("\u212a", "k"));  // Kelvin sign
  EXPECT_TRUE(equalFold("\u1e9e", "\u00df"));  // capital sharp s
  EXPECT_FALSE(equalFold("phone", "phones"));
  // U+0178 pairs with U+00FF, not with its neighbour U+0179, which belongs to U+017A.
  EXPECT_FALSE(equalFold("\u0178", "\u0179"));
  EXPECT_FALSE(equalFold("a", "\u00e0"));
  EXPECT_EQ(foldCase("AbC \xff"), "abc \xff");  // bytes that are not UTF-8 stay
}

TEST(Text, CountsCharactersAndTrimsSpace) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("abc"), 3u);
  EXPECT_EQ(runeCount("caf\u00e9 \u65e5\U0001F600"), 7u);
  // Each byte that is not part of valid UTF-8 counts as one character: a, FF, E2 and 82 make four.
  EXPECT_EQ(runeCount("a\xff\xe2\x82"), 4u);
  EXPECT_EQ(trimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace("\u00a0\u3000 caf\u00e9\u2003\u0085"), "caf\u00e9");
  EXPECT_EQ(trimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  // E2 80 is how several Unicode spaces begin, but without the third byte it is not one of them.
  EXPECT_EQ(trimSpace(" \xff \xe2\x80 "), "\xff \xe2\x80");  // bytes that are not UTF-8 stay
  EXPECT_EQ(trimSpace("x\xa0"), "x\xa0");                   // a lone continuation byte is no space
}

}  // namespace
}  // namespace tolvane::base

namespace tolvane::base {
namespace {

// Text from outside, made safe to print: controls, format and bidirectional characters and
// line separators go, bytes that are not UTF-8 become U+FFFD, everything else stays.
TEST(SafeText, KeepsWhatShowsItself) {
  // Only the control character itself goes, not the sequence it starts: after ESC is dropped,
  // "[31m" stays as plain text. Each bad byte gets its own U+FFFD, so FF C3 gives two.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"Ann's phone \xF0\x9F\x93\xB1 Zürich 東京", "Ann's phone \xF0\x9F\x93\xB1 Zürich 東京"},
      {"a\tb\nc\rd\x1b[31me\x7f", "abcd[31me"},                      // C0 and DEL
      {"x\xC2\x85y\xC2\x9Bz", "xyz"},                                   // C1: NEL, CSI
      {"evil\xE2\x80\xAEgpj.exe", "evilgpj.exe"},                      // RIGHT-TO-LEFT OVERRIDE
      {"\xE2\x81\xA6iso\xE2\x81\xA9 \xE2\x80\x8Flrm\xE2\x80\x8E", "iso lrm"},  // isolates, marks
      {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF", "zerowidth"},              // ZWSP, BOM
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", "linesep"},                   // U+2028, U+2029
      {"soft\xC2\xADhyphen", "softhyphen"},                             // U+00AD (a format character)
      {"tag\xF3\xA0\x80\x81", "tag"},                                   // U+E0001
      {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},                   // not UTF-8
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},                                 // spaces stay
  };
  for (const auto& c : cases) EXPECT_EQ(safeText(c.in), c.want) << quote(c.in);
  for (char32_t r : {U'\0', U'\x1f', U'\x7f', U'\x80', U'\x9f', U'\u200e', U'\u202e', U'\u2066', U'\u2028'}) {
    // The cast makes a failure print the code point as a number, since C++20 has no stream output
    // for char32_t.
    EXPECT_TRUE(controlRune(r)) << std::uint32_t(r);
  }
  // U+05D0 is a letter written from right to left. It stays, because only the characters that
  // steer direction count as controls.
  for (char32_t r : {U' ', U'~', U'\xa0', U'é', U'\u05d0', U'\U0001F4F1'}) EXPECT_FALSE(controlRune(r)) << std::uint32_t(r);
}

}  // namespace
}  // namespace tolvane::base
