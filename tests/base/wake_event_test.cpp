/*
 * Runs coroutines that wait on a WakeEvent and steps the io_context by hand to see when they
 * resume. A wait yields true when notify ends it and false when its deadline or a cancellation
 * does. A notification stays set until reset, so waits that begin later return at once. The
 * results are optionals where the tests must tell a wait that is still pending from one that ended
 * with false.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wake_event.h"

namespace tolvane::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(WakeEventTest, NotifyWakesEveryWaiterThatStartedBefore) {
  asio::io_context io;
  WakeEvent ev(io.get_executor());
  std::vector<bool> woke;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { woke.push_back(co_await ev.wait()); }, asio::detached);
  }
  // poll returns as soon as nothing is ready, which leaves the three coroutines suspended in wait;
  // run would block here.
  io.poll();
  EXPECT_TRUE(woke.empty());  // nothing wakes them but notify
  ev.notify();
  io.run();
  EXPECT_EQ(woke, (std::vector<bool>{true, true, true}));
}

TEST(WakeEventTest, AWaitAfterNotifyReturnsAtOnceUntilReset) {
  asio::io_context io;
  WakeEvent ev(io.get_executor());
  ev.notify();
  std::optional<bool> first, afterReset;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await ev.wait(); }, asio::detached);
  io.run();
  // An io_context that ran out of work is stopped, and without restart the next poll or run would
  // return without running a handler.
  io.restart();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(ev.notified());

  ev.reset();
  EXPECT_FALSE(ev.notified());
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { afterReset = co_await ev.wait(); }, asio::detached);
  io.poll();
  EXPECT_FALSE(afterReset);  // waits for the next notify
  ev.notify();
  io.run();
  ASSERT_TRUE(afterReset);
  EXPECT_TRUE(*afterReset);
}

TEST(WakeEventTest, WaitUntilEndsAtItsDeadlineOrAtNotify) {
  asio::io_context io;
  WakeEvent ev(io.get_executor());
  std::optional<bool> timed, notified;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { timed = co_await ev.waitFor(20ms); }, asio::detached);
  io.run();
  io.restart();
  ASSERT_TRUE(timed);
  EXPECT_FALSE(*timed);
  // Running out of time does not mark the event, so the next waitFor still has something to wait
  // for.
  EXPECT_FALSE(ev.notified());

  asio::co_spawn(io, [&]() -> asio::awaitable<void> { notified = co_await ev.waitFor(1h); }, asio::detached);
  io.poll();
  EXPECT_FALSE(notified);
  ev.notify();
  io.run();
  ASSERT_TRUE(notified);
  EXPECT_TRUE(*notified);
}

TEST(WakeEventTest, ACancelledWaitEndsAloneAndUnnotified) {
  asio::io_context io;
  WakeEvent ev(io.get_executor());
  asio::cancellation_signal cancel;
  std::optional<bool> cancelled, other;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { cancelled = co_await ev.wait(); },
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { other = co_await ev.wait(); }, asio::detached);
  io.poll();
  // Coroutines started by co_spawn react only to terminal cancellation unless they ask for more,
  // so a weaker type would leave the wait pending.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_FALSE(other);  // still waiting
  ev.notify();
  io.run();
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
}

}  // namespace
}  // namespace tolvane::base
