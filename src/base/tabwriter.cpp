#include "base/tabwriter.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace tolvane::base {

namespace {

struct Cell {
  std::string_view text;
  std::size_t width;  // in characters
};

// Lines of cells; the last cell of each line is the text after its last tab.
class Aligner {
 public:
  Aligner(std::string_view text, std::size_t padding) : padding_(padding) {
    for (;;) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      std::vector<Cell>& cells = lines_.emplace_back();
      for (;;) {
        std::size_t tab = line.find('\t');
        std::string_view cell = line.substr(0, tab);
        cells.push_back({cell, runeCount(cell)});
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
      }
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // The columns left of widths_.size() are known for lines [line0, line1); finds the
  // blocks of the next column among them and recurses into each.
  void format(std::size_t line0, std::size_t line1) {
    std::size_t column = widths_.size();
    for (std::size_t at = line0; at < line1; ++at) {
      if (column + 1 >= lines_[at].size()) continue;
      // A block of this column starts here: write the lines before it first.
      writeLines(line0, at);
      line0 = at;
      std::size_t width = 0;
      for (; at < line1 && column + 1 < lines_[at].size(); ++at) {
        width = std::max(width, lines_[at][column].width + padding_);
      }
      widths_.push_back(width);
      format(line0, at);
      widths_.pop_back();
      line0 = at;
      if (at == line1) break;
    }
    writeLines(line0, line1);
  }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const auto& cells = lines_[i];
      for (std::size_t j = 0; j < cells.size(); ++j) {
        out_.append(cells[j].text);
        if (j < widths_.size()) out_.append(widths_[j] - cells[j].width, ' ');
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  std::size_t padding_;
  std::vector<std::vector<Cell>> lines_;
  std::vector<std::size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignColumns(std::string_view text, std::size_t padding) { return Aligner(text, padding).run(); }

TabWriter::TabWriter(std::FILE* out, std::size_t padding) : file_(out), padding_(padding) {
  sink_ = [out](std::string_view s) -> Result<void> {
    if (std::fwrite(s.data(), 1, s.size(), out) != s.size()) {
      return Error::from(std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    return ok();
  };
}

TabWriter::TabWriter(Sink sink, std::size_t padding) : sink_(std::move(sink)), padding_(padding) {}

Result<void> TabWriter::emit() {
  if (err_) return err_;
  if (buf_.empty()) return ok();
  std::string out = alignColumns(buf_, padding_);
  buf_.clear();
  if (auto r = sink_(out); !r) {
    err_ = r.error();
    return err_;
  }
  return ok();
}

Result<void> TabWriter::write(std::string_view text) {
  if (err_) return err_;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      buf_.append(text);
      break;
    }
    buf_.append(text.substr(0, nl + 1));
    text.remove_prefix(nl + 1);
    // A line without tabs ends every block, so all before it can go out now.
    std::string_view done(buf_);
    done.remove_suffix(1);
    std::size_t start = done.rfind('\n');
    std::string_view line = done.substr(start == std::string_view::npos ? 0 : start + 1);
    if (line.find('\t') == std::string_view::npos) {
      if (auto r = emit(); !r) return r;
    }
  }
  return ok();
}

Result<void> TabWriter::flush() {
  if (auto r = emit(); !r) return r;
  if (file_ != nullptr && std::fflush(file_) != 0) {
    err_ = Error::from(std::error_code(errno ? errno : EIO, std::generic_category()));
    return err_;
  }
  return ok();
}

}  // namespace tolvane::base
