// A table written to a device that is full.
#include <gtest/gtest.h>

#include <cstdio>
#include <system_error>

#include "base/tabwriter.h"

namespace tolvane::base {
namespace {

TEST(TabWriter, FlushReportsAFullDevice) {
  std::FILE* f = std::fopen("/dev/full", "w");
  if (f == nullptr) GTEST_SKIP() << "no /dev/full here";
  TabWriter w(f);
  ASSERT_TRUE(w.write("NAME\tID\nphone\tabc\n"));
  auto r = w.flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasCode(std::make_error_code(std::errc::no_space_on_device))) << r.error().text();
  std::fclose(f);
}

}  // namespace
}  // namespace tolvane::base
