// Coroutines parked in line on one thread, each on a timer of its own (in its own frame) that
// is cancelled to wake it. The building block of WriteLock and WakeEvent; use those.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::base::detail {

class WaitQueue {
 public:
  using Clock = boost::asio::steady_timer::clock_type;

  // One parked coroutine; it leaves the line when it goes, however it goes (woken, at its
  // deadline, cancelled, or with its frame destroyed).
  class Waiter {
   public:
    Waiter(WaitQueue& q, const boost::asio::any_io_executor& ex, Clock::time_point until = Clock::time_point::max())
        : q_(q), timer_(ex, until) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { q_.unlink(this); }

    // Waits in line until woken, the deadline, or the cancellation of the wait.
    auto park() {
      q_.append(this);
      return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Whether wakeFirst or wakeAll(true) woke it (rather than its deadline, a cancellation or
    // wakeAll(false)).
    bool woken() const { return woken_; }

   private:
    friend class WaitQueue;
    WaitQueue& q_;
    boost::asio::steady_timer timer_;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    bool queued_ = false;
    bool woken_ = false;
  };

  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Wakes the first in line, marked woken; false when none waits.
  bool wakeFirst() {
    if (head_ == nullptr) return false;
    wake(head_, true);
    return true;
  }

  // Wakes every waiter, marked woken or not.
  void wakeAll(bool woken) {
    while (head_ != nullptr) wake(head_, woken);
  }

 private:
  void append(Waiter* w) {
    w->prev_ = tail_;
    w->next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = w;
    tail_ = w;
    w->queued_ = true;
  }

  void unlink(Waiter* w) {
    if (!w->queued_) return;
    (w->prev_ != nullptr ? w->prev_->next_ : head_) = w->next_;
    (w->next_ != nullptr ? w->next_->prev_ : tail_) = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->queued_ = false;
  }

  void wake(Waiter* w, bool woken) {
    unlink(w);
    w->woken_ = woken;
    w->timer_.cancel();
  }

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace tolvane::base::detail
