// The process logger: "YYYY/MM/DD HH:MM:SS message" in local time, one line per call,
// safe to call from any thread.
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

class Logger {
 public:
  explicit Logger(std::FILE* out) : out_(out) {}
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
};

// The process logger on standard error.
Logger& stderrLogger();

}  // namespace tolvane::base
