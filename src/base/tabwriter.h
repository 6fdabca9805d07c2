// An elastic column writer for console tables. Cells end with '\t' and lines with '\n'.
// Within a block of consecutive lines that have a given column, the column is as wide as
// its widest cell (counted in characters) plus the padding, filled with spaces. The text
// after the last tab of a line is not part of any column and is never padded, so a line
// without tabs ends every block.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace tolvane::base {

class TabWriter {
 public:
  // Receives the aligned text; an error there is kept and returned from then on.
  using Sink = std::function<Result<void>(std::string_view)>;

  explicit TabWriter(std::FILE* out, std::size_t padding = 2);
  explicit TabWriter(Sink sink, std::size_t padding = 2);

  // Buffers text; whole blocks go out as soon as a line without tabs ends them.
  Result<void> write(std::string_view text);
  template <class... A>
  Result<void> printf(fmt::format_string<A...> f, A&&... args) {
    return write(fmt::format(f, std::forward<A>(args)...));
  }
  // Writes everything buffered (a last line without '\n' stays without it) and flushes the
  // output; returns the first error of the output, if any.
  Result<void> flush();

 private:
  Result<void> emit();
  Sink sink_;
  std::FILE* file_ = nullptr;
  std::size_t padding_;
  std::string buf_;
  Error err_;
};

// The aligned form of a whole text, as TabWriter writes it.
std::string alignColumns(std::string_view text, std::size_t padding = 2);

}  // namespace tolvane::base
