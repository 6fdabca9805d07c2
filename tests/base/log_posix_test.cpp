// The log line's local time, under time zones set through TZ.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/log.h"

namespace tolvane::base {
namespace {

using namespace std::chrono_literals;

// Runs the test under a fixed local time zone and puts the old one back.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    had_ = std::getenv("TZ") != nullptr;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

Time at(int y, unsigned mo, unsigned d, std::chrono::seconds s) {
  return Time(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + s;
}

TEST_F(LocalZone, LineIsLocalDateTimeAndMessage) {
  use("UTC0");
  EXPECT_EQ(logLine("agent started", at(2030, 1, 2, 3h + 4min + 5s) + 999ms), "2030/01/02 03:04:05 agent started\n");
  EXPECT_EQ(logLine("already ends\n", at(2030, 1, 2, 0s)), "2030/01/02 00:00:00 already ends\n");
  EXPECT_EQ(logLine("", at(2030, 12, 31, 23h + 59min + 59s)), "2030/12/31 23:59:59 \n");
  use("XST-2");  // two hours east of UTC
  EXPECT_EQ(logLine("east", at(2030, 12, 31, 23h)), "2031/01/01 01:00:00 east\n");
  use("YST5");  // five hours west of UTC
  EXPECT_EQ(logLine("west", at(2030, 1, 1, 1h)), "2029/12/31 20:00:00 west\n");
}

}  // namespace
}  // namespace tolvane::base
