// Text forms shared by log lines and messages: durations as Go prints them, %q quoting,
// RFC 3339 times.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// 0s, 250ms, 1.5s, 1m30s, 1h0m0s, -2µs ...
std::string formatDuration(Duration d);
// Accepts what formatDuration writes and Go's other forms ("1.5h", "300ms", "2h45m", "-1s");
// fails on a missing or unknown unit and on values beyond the range of Duration.
std::optional<Duration> parseDuration(std::string_view text);
// Rounds to the nearest multiple of m (halves away from zero), saturating at the ends of
// the range; m <= 0 leaves d as it is.
Duration roundDuration(Duration d, Duration m);

// A text in double quotes with backslash escapes (%q): printable characters stay as they
// are, other code points become \uXXXX, bytes that are not UTF-8 \xXX.
std::string quote(std::string_view s);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped: 2030-01-02T03:04:05.678Z.
std::string formatRFC3339(Time t);
// The same instant as the local time of a zone offset east of UTC: 2030-01-02T05:04:05+02:00.
std::string formatRFC3339(Time t, std::chrono::seconds offset);
// RFC 3339 with any zone offset; fraction digits past the ninth are dropped. Dates that do not
// exist and times that Time cannot hold (before 1678 or after 2262) fail.
std::optional<Time> parseRFC3339(std::string_view text);

// Unicode simple case folding (to lower case), for comparing names.
std::string foldCase(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

// The number of characters (code points) in s; each byte that is not UTF-8 counts as one.
std::size_t runeCount(std::string_view s);

// Whether a code point changes how the text around it shows instead of showing itself: the
// C0 controls, DEL, the C1 controls, format characters (the bidirectional controls, zero-width
// characters and the like) and the line and paragraph separators.
bool controlRune(char32_t r);
// Outside text made safe to print on a terminal, in a log or in a menu: without the characters
// of controlRune, and with each byte that is not UTF-8 replaced by U+FFFD.
std::string safeText(std::string_view s);

// Leading and trailing white space removed (Unicode white space, as Go's strings.TrimSpace).
std::string_view trimSpace(std::string_view s);

}  // namespace tolvane::base
