// One writer at a time, for coroutines on one thread: lock() waits in line (first come, first
// served), and the Held it returns hands the lock to the next in line when it goes, however
// its holder leaves (return, exception, cancellation). close() turns away every waiter and
// every later lock(); a holder keeps its turn.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/wait_queue.h"

namespace tolvane::base {

class WriteLock {
 public:
  // The lock while it is held; empty when lock() was turned away.
  class [[nodiscard]] Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Held& operator=(Held&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

    explicit operator bool() const { return lock_ != nullptr; }
    // Hands the lock on before the end of the scope.
    void release() {
      if (auto* l = std::exchange(lock_, nullptr)) l->handOver();
    }

   private:
    friend class WriteLock;
    explicit Held(WriteLock* l) : lock_(l) {}
    WriteLock* lock_ = nullptr;
  };

  explicit WriteLock(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // Moves a lock that nobody holds or waits for.
  WriteLock(WriteLock&& o) noexcept : ex_(o.ex_), closed_(o.closed_) {}
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // The lock, once those before have had it; empty when closed (before or while waiting) or
  // when the wait was cancelled.
  boost::asio::awaitable<Held> lock() {
    if (closed_) co_return Held{};
    if (!locked_) {
      locked_ = true;
      co_return Held{this};
    }
    detail::WaitQueue::Waiter w(line_, ex_);
    // A turn handed over to a waiter that goes before it takes it passes on.
    struct Pass {
      WriteLock* l;
      const detail::WaitQueue::Waiter& w;
      bool taken = false;
      ~Pass() {
        if (w.woken() && !taken) l->handOver();
      }
    } pass{this, w};
    co_await w.park();
    if (!w.woken()) co_return Held{};
    pass.taken = true;
    co_return Held{this};
  }

  void close() {
    closed_ = true;
    line_.wakeAll(false);
  }

  bool locked() const { return locked_; }

 private:
  void handOver() {
    if (!line_.wakeFirst()) locked_ = false;  // else it stays locked, for the one woken
  }

  boost::asio::any_io_executor ex_;
  detail::WaitQueue line_;
  bool locked_ = false;
  bool closed_ = false;
};

}  // namespace tolvane::base
