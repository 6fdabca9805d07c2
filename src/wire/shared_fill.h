// One read of a connection's transport at a time, shared by its reader and its writer. The
// writer of a TLS 1.2 connection needs the peer's bytes while a renegotiation is under way
// (OpenSSL's "wants read" on a write): it then waits for the read the reader has under way
// instead of starting a second one, and reads itself when nobody reads.
#pragma once

#include <cstdint>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/wake_event.h"

namespace tolvane::wire {

class SharedFill {
 public:
  explicit SharedFill(boost::asio::any_io_executor ex) : ended_(std::move(ex)) {}
  // Moves one that nobody waits on.
  SharedFill(SharedFill&& o) noexcept = default;
  SharedFill(const SharedFill&) = delete;
  SharedFill& operator=(const SharedFill&) = delete;

  // A read is under way: wait for it instead of reading.
  bool reading() const { return reading_; }
  // The caller's own read, from begin() to end().
  void begin() { reading_ = true; }
  void end() {
    reading_ = false;
    ++reads_;
    ended_.notify();
  }
  // Until the read under way has ended.
  boost::asio::awaitable<void> waitForRead() {
    const std::uint32_t before = reads_;
    while (reads_ == before) {
      ended_.reset();
      co_await ended_.wait();
    }
  }
  // fill() when no read is under way; else the wait for that one, which gives R() (success).
  template <class R, class F>
  boost::asio::awaitable<R> run(F fill) {
    if (reading_) {
      co_await waitForRead();
      co_return R();
    }
    begin();
    R r = co_await fill();
    end();
    co_return r;
  }

 private:
  bool reading_ = false;
  std::uint32_t reads_ = 0;  // reads ended
  base::WakeEvent ended_;  // notified when a read ends
};

}  // namespace tolvane::wire
