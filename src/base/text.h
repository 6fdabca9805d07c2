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
// Accepts what formatDuration writes and Go's other forms ("1.5h", "300ms", "2h45m", "-1s").
std::optional<Duration> parseDuration(std::string_view text);
// Rounds to the nearest multiple of m (halves away from zero).
Duration roundDuration(Duration d, Duration m);

// A text in double quotes with backslash escapes (%q).
std::string quote(std::string_view s);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped: 2030-01-02T03:04:05.678Z.
std::string formatRFC3339(Time t);
// RFC 3339 with any zone offset and up to nine fraction digits.
std::optional<Time> parseRFC3339(std::string_view text);

// Unicode simple case folding, good enough for comparing names (ASCII and the common
// Latin, Greek and Cyrillic ranges).
std::string foldCase(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

// Leading and trailing white space removed.
std::string_view trimSpace(std::string_view s);

}  // namespace tolvane::base
