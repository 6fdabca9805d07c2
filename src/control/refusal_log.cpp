/*
 * Limits refusal logging per interval: refused() passes the first lines straight to the log
 * function and counts the rest by caller, and a one-shot timer or flush() turns the counts into
 * one summary line. With 25 refusals from "uid 1001" in one interval, 20 are logged singly and the
 * summary reports 5 more, most from uid 1001 (5).
 */
#include "control/refusal_log.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace tolvane::control {

namespace asio = boost::asio;

struct RefusalLog::State {
  State(asio::any_io_executor ex, base::Logf f, base::Duration d) : logf(std::move(f)), interval(d), timer(ex) {}

  void summary() {
    // Reset even when nothing was counted, so that the next interval gets its full share of single
    // lines.
    lines = 0;
    if (counted == 0) return;
    auto most = std::max_element(byCaller.begin(), byCaller.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string line = fmt::format("control channel: refused {} more connection(s) in the last {}, not logged one by one",
                                   counted, base::formatDuration(interval));
    // The text must be built before byCaller is cleared, since `most` points into it.
    if (most != byCaller.end()) line += fmt::format("; most from {} ({})", most->first, most->second);
    counted = 0;
    byCaller.clear();
    if (logf) logf(line);
  }

  base::Logf logf;
  base::Duration interval;
  asio::steady_timer timer;
  bool timing = false;
  std::size_t lines = 0;  // logged one by one in this interval
  std::uint64_t counted = 0;
  std::map<std::string, std::uint64_t, std::less<>> byCaller;
};

RefusalLog::RefusalLog(asio::any_io_executor ex, base::Logf logf, base::Duration interval)
    : s_(std::make_shared<State>(std::move(ex), std::move(logf), interval)) {}

RefusalLog::~RefusalLog() { flush(); }

void RefusalLog::refused(const std::string& who, std::string line) {
  State& s = *s_;
  if (!s.logf) return;
  if (s.lines < refusalLines) {
    ++s.lines;
    s.logf(line);
  } else {
    ++s.counted;
    if (auto it = s.byCaller.find(who); it != s.byCaller.end()) {
      // Once the map is full, a new caller still raises `counted`, so the total stays exact
      // although that caller cannot be named.
      ++it->second;
    } else if (s.byCaller.size() < maxRefusedCallers) {
      s.byCaller.emplace(who, 1);
    }
  }
  if (s.timing) return;
  // The interval runs from its first refusal; its summary comes when it ends.
  s.timing = true;
  s.timer.expires_after(s.interval);
  // The handler holds its own reference to the state, which therefore outlives the RefusalLog if
  // the handler runs later.
  s.timer.async_wait([st = s_](boost::system::error_code ec) {
    if (ec || !st->timing) return;
    st->timing = false;
    st->summary();
  });
}

void RefusalLog::flush() {
  State& s = *s_;
  // Cancelling cannot recall a handler already queued with success; the cleared flag makes that
  // one return without a summary.
  s.timing = false;
  s.timer.cancel();
  s.summary();
}

}  // namespace tolvane::control
