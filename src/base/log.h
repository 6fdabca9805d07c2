// The process logger: "YYYY/MM/DD HH:MM:SS message" in local time, one line per call,
// safe to call from any thread. When standard error is the systemd journal's stream, its lines
// carry no date (the journal dates them) and begin with the priority prefix of sd-daemon
// ("<3>" error, "<4>" warning, "<6>" information), so that journalctl -p picks them out.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace tolvane::base {

// Where an engine's log lines go: a finished message without date or line break.
using Logf = std::function<void(std::string_view)>;

// The line the logger writes for msg at t (with the final line break).
std::string logLine(std::string_view msg, Time t);

// A log message's priority, told from how the message begins.
enum class Priority { Error = 3, Warning = 4, Info = 6 };
Priority logPriority(std::string_view msg);
// The message as lines for the journal: each line with the message's priority prefix.
std::string journalLine(std::string_view msg);
// Whether fd is the stream that JOURNAL_STREAM ("device:inode") names.
bool isJournalStream(int fd);

class Logger {
 public:
  explicit Logger(std::FILE* out, bool journal = false) : out_(out), journal_(journal) {}
  void print(std::string_view msg);
  template <class... A>
  void printf(fmt::format_string<A...> f, A&&... args) {
    print(fmt::format(f, std::forward<A>(args)...));
  }
  // A Logf that writes through this logger.
  Logf sink() {
    return [this](std::string_view m) { print(m); };
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
  bool journal_;
};

// The process logger on standard error (in the journal's form when standard error is the
// journal).
Logger& stderrLogger();

}  // namespace tolvane::base
