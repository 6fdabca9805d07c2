/*
 * Exercises contexts against one io_context per test: cancels, timeouts, registered callbacks and
 * the coroutine calls that wait on them. A context's own state can be read right after a cancel,
 * while timers and callbacks already registered need the loop to run. The single-threaded tests
 * therefore make their changes first, then call run and check what was delivered. Two tests run
 * the loop on a second thread, with a work guard to keep it from returning while idle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.h"

namespace tolvane::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ContextTest : public ::testing::Test {
 protected:
  // io stands before root because root is built from its executor; members are destroyed in
  // reverse order, so root also goes before the loop.
  asio::io_context io;
  Context root = Context::background(io.get_executor());
};

TEST_F(ContextTest, CancelEndsTheContextAndRunsCallbacksOnce) {
  Context ctx = root.withCancel();
  int calls = 0;
  auto reg = ctx.onCancel([&] { ++calls; });
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.err());
  ctx.cancel();
  ctx.cancel();
  EXPECT_TRUE(ctx.done());  // at once, even off the io thread
  EXPECT_TRUE(ctx.err().is(ErrCanceled));
  EXPECT_EQ(calls, 0);  // callbacks wait for the io thread
  io.run();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(root.done());
}

TEST_F(ContextTest, ChildrenEndWithTheirParentButNotTheOtherWay) {
  Context parent = root.withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = parent.withCancel();
  int calls = 0;
  auto r1 = child.onCancel([&] { ++calls; });
  auto r2 = grandchild.onCancel([&] { ++calls; });

  // sibling and child share a parent, so a cancel that climbed to the parent and came down again
  // would show in child.
  sibling.cancel();
  EXPECT_TRUE(sibling.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(child.done());

  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().is(ErrCanceled));
  io.run();  // returns: the grandchild's timer went away with it
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(root.done());

  Context late = parent.withCancel();  // born after its parent ended
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(late.err().is(ErrCanceled));
}

TEST_F(ContextTest, DeadlineGivesDeadlineExceeded) {
  Context ctx = root.withTimeout(5ms);
  // The child sets no timeout itself, so its error has to come down from the parent with the
  // deadline as the reason, not as a plain cancel.
  Context child = ctx.withCancel();
  bool ran = false;
  auto reg = child.onCancel([&] { ran = true; });
  EXPECT_FALSE(ctx.done());
  io.run();
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().is(ErrDeadlineExceeded));
  EXPECT_TRUE(child.err().is(ErrDeadlineExceeded));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ctx.err().is(ErrCanceled));

  // A cancel before the deadline wins, and the deadline changes nothing afterwards.
  Context early = root.withTimeout(5ms);
  early.cancel();
  // The run above ended for lack of work and left the io_context stopped. Without restart the next
  // run would return at once, and the check would say nothing about the 5ms timer.
  io.restart();
  io.run();
  EXPECT_TRUE(early.err().is(ErrCanceled));

  // A timeout of zero or less has already passed, so the context is done before the loop runs.
  EXPECT_TRUE(root.withTimeout(0ns).err().is(ErrDeadlineExceeded));
  // Adding the largest duration to the present would overflow a time_point, so the deadline is
  // expected to stop at the maximum.
  Context forever = root.withTimeout(std::chrono::nanoseconds::max());  // no overflow anywhere
  EXPECT_FALSE(forever.done());
  EXPECT_EQ(forever.deadline(), std::chrono::steady_clock::time_point::max());
  EXPECT_TRUE(root.withTimeout(-1s).done());
}

TEST_F(ContextTest, AChildKeepsTheDeadlineOfAParentItOutlives) {
  Context child = root.withTimeout(5ms).withCancel();  // the timed parent is a temporary
  io.run();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(ErrDeadlineExceeded));
}

TEST_F(ContextTest, ReleasedRegistrationsNeverRun) {
  Context ctx = root.withCancel();
  int calls = 0;
  {
    // This registration ends with the scope, which withdraws its callback before the cancel.
    auto reg = ctx.onCancel([&] { ++calls; });
  }
  auto released = ctx.onCancel([&] { ++calls; });
  released.release();
  // A callback that releases a later one while the context is firing.
  Context::Registration second;
  // first is registered ahead of second, so it runs first and withdraws second in time. second is
  // declared earlier still so that the lambda can capture it.
  auto first = ctx.onCancel([&] {
    ++calls;
    second.release();
  });
  second = ctx.onCancel([&] { calls += 100; });
  // Moving a registration keeps it alive; the moved-from one releases nothing.
  auto moved = ctx.onCancel([&] { calls += 10; });
  Context::Registration kept = std::move(moved);
  moved.release();
  ctx.cancel();
  io.run();
  // 1 comes from first and 10 from the moved registration. The scoped and released callbacks would
  // each have added 1, and second 100.
  EXPECT_EQ(calls, 11);
}

TEST_F(ContextTest, OnCancelOfAnEndedContextRunsAtOnce) {
  Context ctx = root.withCancel();
  ctx.cancel();
  int calls = 0;
  // The callback runs inside onCancel, before reg is even assigned, so a callback must not count
  // on its own registration being in place.
  auto reg = ctx.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  io.run();
  EXPECT_EQ(calls, 1);
}

TEST_F(ContextTest, CancelFromAnotherThreadIsDeliveredOnTheIoThread) {
  auto guard = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  Context ctx = root.withCancel();
  std::promise<std::thread::id> where;
  auto reg = ctx.onCancel([&] { where.set_value(std::this_thread::get_id()); });
  std::atomic<bool> doneAfterCancel{false};
  std::thread other([&] {
    ctx.cancel();
    doneAfterCancel = ctx.done();
  });
  other.join();
  EXPECT_TRUE(doneAfterCancel);
  // get blocks until the callback has run. The id is read before join, because a joined thread
  // reports an empty one.
  EXPECT_EQ(where.get_future().get(), ioThread.get_id());
  // Without this reset run would never return and join would hang.
  guard.reset();
  ioThread.join();
}

TEST_F(ContextTest, SleepIsCutShortByCancel) {
  Context ctx = root.withCancel();
  std::optional<Result<void>> slept;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { slept = co_await sleep(ctx, 1h); }, asio::detached);
  asio::steady_timer t(io, 5ms);
  t.async_wait([&](boost::system::error_code) { ctx.cancel(); });
  io.run();  // would take an hour if the sleep were not cut short
  ASSERT_TRUE(slept.has_value());
  ASSERT_FALSE(*slept);
  EXPECT_TRUE(slept->error().is(ErrCanceled));
}

TEST_F(ContextTest, SleepAndWaitEndAsTheyShould) {
  std::optional<Result<void>> full, ended;
  std::optional<Error> waited, waitedEnded;
  Context timed = root.withTimeout(5ms);
  Context gone = root.withCancel();
  gone.cancel();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The steps follow one another: a sleep that runs its full 1ms, one that returns early
        // because gone has ended, a wait for the 5ms deadline, and a wait on a context that ended
        // beforehand.
        full = co_await sleep(root, 1ms);
        ended = co_await sleep(gone, 1h);
        waited = co_await timed.wait();
        waitedEnded = co_await gone.wait();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(full && ended && waited && waitedEnded);
  EXPECT_TRUE(*full);
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(ended->error().is(ErrCanceled));
  EXPECT_TRUE(waited->is(ErrDeadlineExceeded));
  EXPECT_TRUE(waitedEnded->is(ErrCanceled));
}

TEST_F(ContextTest, WaitSeesACancelFromAnotherThread) {
  auto guard = asio::make_work_guard(io);
  Context ctx = root.withCancel();
  std::promise<Error> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.set_value(co_await ctx.wait()); }, asio::detached);
  std::thread ioThread([&] { io.run(); });
  // The cancel may land before or after the coroutine starts to wait; either order has to give
  // ErrCanceled.
  std::thread([&] { ctx.cancel(); }).join();
  EXPECT_TRUE(got.get_future().get().is(ErrCanceled));
  guard.reset();
  ioThread.join();
}

}  // namespace
}  // namespace tolvane::base
