/*
 * Builds a dated line in local time from a message and writes it to a C stream, flushed at once.
 */
#include "base/log.h"

#include <ctime>

namespace tolvane::base {

std::string logLine(std::string_view msg, Time t) {
  // Floor, not truncation, keeps a fractional time before 1970 in its own second.
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Logger::print(std::string_view msg) {
  std::string line = logLine(msg, std::chrono::system_clock::now());
  // The line is built before locking, so only the write and flush wait.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

Logger& stderrLogger() {
  static Logger logger(stderr);
  return logger;
}

}  // namespace tolvane::base
