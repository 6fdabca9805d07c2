/*
 * Runs several coroutines on one io_context that compete for a WriteLock. A successful lock()
 * yields a Held that converts to true and keeps the lock until it is released or destroyed; a
 * cancelled wait or a closed lock yields one that is false. Waiters are served in the order they
 * asked, and a release passes the turn straight to the next one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/write_lock.h"

namespace tolvane::base {
namespace {

namespace asio = boost::asio;

// Lets the other coroutines run for a while.
asio::awaitable<void> yieldTimes(int n) {
  // Each post puts the coroutine behind the handlers that are already queued, so n counts turns
  // and not time.
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(WriteLockTest, OneHolderAtATimeInTheOrderTheyAsked) {
  asio::io_context io;
  WriteLock lock(io.get_executor());
  std::vector<int> order;
  int inside = 0, most = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await yieldTimes(i);  // they ask one after the other
          auto held = co_await lock.lock();
          EXPECT_TRUE(held);
          order.push_back(i);
          most = std::max(most, ++inside);
          // Five turns outlast the three that the last coroutine spends before it asks, so the
          // others are all in line while the first one holds the lock.
          co_await yieldTimes(5);  // the others run meanwhile
          --inside;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(lock.locked());
}

TEST(WriteLockTest, AHolderThatThrowsHandsTheLockOn) {
  asio::io_context io;
  WriteLock lock(io.get_executor());
  bool thrown = false, nextGotIt = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await lock.lock();
        // The second coroutine asks after one turn, so it is already waiting when the exception
        // unwinds this one and destroys held.
        co_await yieldTimes(2);
        throw std::runtime_error("writer failed");
      },
      [&](std::exception_ptr e) { thrown = e != nullptr; });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await yieldTimes(1);
        auto held = co_await lock.lock();
        nextGotIt = bool(held);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(nextGotIt);
  EXPECT_FALSE(lock.locked());
}

TEST(WriteLockTest, ACancelledWaiterLeavesTheLineAndTheNextGetsItsTurn) {
  asio::io_context io;
  WriteLock lock(io.get_executor());
  // The Held is kept outside the coroutine, so the lock stays taken after the coroutine has ended
  // and the test decides when to free it.
  std::optional<WriteLock::Held> first;
  asio::cancellation_signal cancel;
  std::optional<bool> cancelledGot, lastGot;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await lock.lock(); }, asio::detached);
  io.run();
  io.restart();
  ASSERT_TRUE(first && *first);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { cancelledGot = bool(co_await lock.lock()); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { lastGot = bool(co_await lock.lock()); }, asio::detached);
  io.poll();
  // An empty optional means that lock() has not returned; false would mean that it returned
  // without the lock.
  EXPECT_FALSE(cancelledGot);  // both wait
  EXPECT_FALSE(lastGot);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(cancelledGot);
  EXPECT_FALSE(*cancelledGot);
  EXPECT_FALSE(lastGot);  // still the first holder's
  first.reset();
  io.run();
  ASSERT_TRUE(lastGot);
  EXPECT_TRUE(*lastGot);
  // The last coroutine only converts its Held to bool, and that temporary is gone at the end of
  // the statement, so the lock is free again.
  EXPECT_FALSE(lock.locked());
}

TEST(WriteLockTest, CloseTurnsAwayWaitersAndLaterCallersButNotTheHolder) {
  asio::io_context io;
  WriteLock lock(io.get_executor());
  std::optional<WriteLock::Held> holder;
  std::vector<bool> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { holder = co_await lock.lock(); }, asio::detached);
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.push_back(bool(co_await lock.lock())); }, asio::detached);
  }
  io.poll();
  ASSERT_TRUE(holder && *holder);
  EXPECT_TRUE(got.empty());
  lock.close();
  io.poll();
  EXPECT_EQ(got, (std::vector<bool>{false, false}));
  EXPECT_TRUE(*holder);
  EXPECT_TRUE(lock.locked());
  holder->release();
  EXPECT_FALSE(lock.locked());
  // All coroutines have finished by now, so the io_context has stopped and must be restarted
  // before it runs another.
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.push_back(bool(co_await lock.lock())); }, asio::detached);
  io.run();
  // The third false shows that a closed lock refuses callers even when nobody holds it.
  EXPECT_EQ(got, (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(lock.locked());
}

// The turn handed to a waiter whose coroutine is destroyed before it resumes (its
// io_context goes) does not stay taken.
TEST(WriteLockTest, ATurnHandedToAWaiterThatNeverResumesIsNotLost) {
  // The optional lets the test destroy the io_context while the lock is still alive to be asked
  // about its state.
  std::optional<asio::io_context> io(std::in_place);
  WriteLock lock(io->get_executor());
  std::optional<WriteLock::Held> holder;
  bool resumed = false;
  asio::co_spawn(*io, [&]() -> asio::awaitable<void> { holder = co_await lock.lock(); }, asio::detached);
  io->poll();
  io->restart();
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await lock.lock();
        resumed = true;
      },
      asio::detached);
  io->poll();
  holder->release();  // handed over; the waiter would resume on the next run
  // The turn goes directly to the waiter, so the lock counts as taken although no coroutine has
  // resumed with it yet.
  EXPECT_TRUE(lock.locked());
  // This destroys the queued resumption and the suspended coroutine with it, and the turn it was
  // given has to come back on that path.
  io.reset();
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace tolvane::base
