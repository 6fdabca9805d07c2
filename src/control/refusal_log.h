// How the agent notes callers it turns away: a line each for the first few of an interval, and
// one summary line with the count for the rest, so that a local program that connects over and
// over cannot fill the agent's log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/log.h"
#include "base/text.h"

namespace tolvane::control {

// Refused callers logged one by one per interval; the rest go into the interval's summary.
inline constexpr std::size_t refusalLines = 20;
// Callers the summary keeps apart (to name the one refused most).
inline constexpr std::size_t maxRefusedCallers = 1024;

class RefusalLog {
 public:
  // interval: from the first refusal noted to its summary line.
  RefusalLog(boost::asio::any_io_executor ex, base::Logf logf,
             base::Duration interval = std::chrono::seconds(10));
  // Logs the summary of what is counted so far.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // One refused caller: `line` is logged while the interval's lines last, else the refusal is
  // counted under `who` (such as "uid 1001").
  void refused(const std::string& who, std::string line);
  // Logs the summary now (if anything is counted) and stops the interval.
  void flush();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tolvane::control
