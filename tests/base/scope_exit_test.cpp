/*
 * Checks that the work given to onExit runs once when its guard goes away, whether the scope ends
 * normally, an exception unwinds it or a suspended coroutine is destroyed.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope_exit.h"

namespace tolvane::base {
namespace {

TEST(ScopeExitTest, RunsOnceOnEveryWayOut) {
  int runs = 0;
  { auto e = onExit([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    auto e = onExit([&] { ++runs; });
    throw std::runtime_error("left early");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
}

// A coroutine destroyed while suspended (its io_context goes) still runs the work.
TEST(ScopeExitTest, RunsWhenASuspendedCoroutineIsDestroyed) {
  namespace asio = boost::asio;
  int runs = 0;
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto e = onExit([&] { ++runs; });
          co_await asio::post(io, asio::use_awaitable);
          resumed = true;
        },
        asio::detached);
    // poll_one runs a single handler, which takes the body to its co_await. The resumption stays
    // queued, so io is destroyed while the coroutine is still suspended.
    io.poll_one();  // up to the post
    EXPECT_EQ(runs, 0);
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tolvane::base
