// Tables of Unicode properties that the text forms need (generated; see unicode_tables.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace tolvane::base::unicode {

struct Range {
  std::uint32_t lo, hi;
};

// Code points from lo to hi (every stride-th one) fold to code point + delta.
struct FoldRun {
  std::uint32_t lo, hi;
  std::int32_t delta;
  std::uint32_t stride;
};

// Printable code points at or above U+0080, sorted: letters, marks, numbers, punctuation, symbols.
extern const std::span<const Range> kPrintable;
// Control and format characters at or above U+0080, sorted: C1 controls, format characters
// (bidirectional controls, zero-width characters...), line and paragraph separators.
extern const std::span<const Range> kControls;
// Simple case folding to lower case, sorted by lo.
extern const std::span<const FoldRun> kFold;

}  // namespace tolvane::base::unicode
