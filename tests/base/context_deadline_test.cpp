/*
 * Checks that a context reports the earliest deadline set anywhere between it and the root,
 * whether it was made with a timeout of its own or only with a cancel.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/context.h"

namespace tolvane::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ContextDeadline, TheEarliestDeadlineOnThePathFromTheRoot) {
  boost::asio::io_context io;
  Context root = Context::background(io.get_executor());
  EXPECT_FALSE(root.deadline().has_value());
  EXPECT_FALSE(root.withCancel().deadline().has_value());

  // The clock is read on both sides of the call, so the deadline is pinned between before + 1h and
  // after + 1h without knowing the exact instant it was taken from.
  auto before = Clock::now();
  Context hour = root.withTimeout(1h);
  auto after = Clock::now();
  ASSERT_TRUE(hour.deadline().has_value());
  EXPECT_GE(*hour.deadline(), before + 1h);
  EXPECT_LE(*hour.deadline(), after + 1h);

  // Children keep it; a later one of their own does not replace it, an earlier one does.
  EXPECT_EQ(hour.withCancel().deadline(), hour.deadline());
  EXPECT_EQ(hour.withTimeout(2h).deadline(), hour.deadline());
  Context minute = hour.withTimeout(1min);
  ASSERT_TRUE(minute.deadline().has_value());
  EXPECT_LT(*minute.deadline(), *hour.deadline());
  EXPECT_EQ(minute.withCancel().withTimeout(1h).deadline(), minute.deadline());
}

}  // namespace
}  // namespace tolvane::base
