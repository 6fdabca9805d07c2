// A wake-up for coroutines on one thread: notify() wakes every waiter, and every wait() that
// starts afterwards returns at once, until reset(). A waiter that must not see an earlier
// notify() resets first; nothing can come between that and its wait on the one thread.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/wait_queue.h"

namespace tolvane::base {

class WakeEvent {
 public:
  using Clock = detail::WaitQueue::Clock;

  explicit WakeEvent(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // Moves an event that nobody waits on.
  WakeEvent(WakeEvent&& o) noexcept : ex_(o.ex_), notified_(o.notified_) {}
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void notify() {
    notified_ = true;
    waiters_.wakeAll(true);
  }
  void reset() { notified_ = false; }
  bool notified() const { return notified_; }

  // Until notified; true then, false when the wait was cancelled.
  boost::asio::awaitable<bool> wait() { co_return co_await waitUntil(Clock::time_point::max()); }

  // Until notified or the deadline; true when notified.
  boost::asio::awaitable<bool> waitUntil(Clock::time_point at) {
    if (notified_) co_return true;
    detail::WaitQueue::Waiter w(waiters_, ex_, at);
    co_await w.park();
    co_return w.woken();
  }

  // Until notified or d from now (a d too long for the clock waits without a deadline).
  template <class Rep, class Period>
  boost::asio::awaitable<bool> waitFor(std::chrono::duration<Rep, Period> d) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - now);
    co_return co_await waitUntil(d >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(d));
  }

 private:
  boost::asio::any_io_executor ex_;
  detail::WaitQueue waiters_;
  bool notified_ = false;
};

}  // namespace tolvane::base
