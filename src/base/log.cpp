/*
 * Turns log messages into lines and writes them to a stream. A Logger gets its form once, at
 * construction: logLine puts the local time in front, while journalLine puts a priority in front
 * of each line. That priority comes from the wording alone, through the tables in logPriority, so
 * rewording a message can change it.
 */
#include "base/log.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <ctime>

namespace tolvane::base {

std::string logLine(std::string_view msg, Time t) {
  // to_time_t may round a fraction up, so the time is first floored to the second it lies in.
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(msg);
  // A message that brings its own final line break gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

Priority logPriority(std::string_view msg) {
  // The lines after which the program (or a part of it) no longer works.
  static constexpr std::array<std::string_view, 6> errors = {
      "cannot start", "agent stopped", "internal error", "tolvane-relay: ", "control channel stopped",
      "cannot listen"};
  // Trouble that it works around or retries.
  static constexpr std::array<std::string_view, 12> warnings = {
      "relay control connection lost", "could not ", "there is no group", "nothing answers on", "open-file limit",
      "hangup: keeping", "pairing refused", "pairing: ", "unpaired device refused", "dropping ", "the tray app",
      "refusals in the last "};
  static constexpr std::array<std::string_view, 4> warningsWithin = {
      ": cannot reach ", "agent connection failed", " did not answer within ", "internal error"};
  // The order decides: a message that begins with "internal error" is an Error, one that has it
  // further on a Warning.
  for (auto p : errors) {
    if (msg.starts_with(p)) return Priority::Error;
  }
  for (auto p : warnings) {
    if (msg.starts_with(p)) return Priority::Warning;
  }
  for (auto p : warningsWithin) {
    if (msg.find(p) != std::string_view::npos) return Priority::Warning;
  }
  return Priority::Info;
}

std::string journalLine(std::string_view msg) {
  const std::string prefix = fmt::format("<{}>", int(logPriority(msg)));
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string out = prefix;
  for (char c : msg) {
    out += c;
    if (c == '\n') out += prefix;  // every line of the message is an entry of its own
  }
  out += '\n';
  return out;
}

bool isJournalStream(int fd) {
#ifdef _WIN32
  (void)fd;
  return false;
#else
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr || *v == '\0') return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(v, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The variable is inherited, so a child process with a redirected stream still sees it; the
  // numbers must match fd as well.
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
#endif
}

void Logger::print(std::string_view msg) {
  std::string line = journal_ ? journalLine(msg) : logLine(msg, std::chrono::system_clock::now());
  // The line is built before the lock is taken; one locked write keeps the lines of several
  // threads apart.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

Logger& stderrLogger() {
  static Logger logger(stderr, isJournalStream(2));
  return logger;
}

}  // namespace tolvane::base
