// The device file on Windows.
#include "pairing/store.h"

#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "pairing/store_fixture.h"
#include "platform/win.h"

namespace tolvane::pairing {

void testing::setZone(const char* tz) {
  ::_putenv_s("TZ", tz ? tz : "");  // an empty value removes it
  ::_tzset();
}

namespace {

namespace fs = std::filesystem;
using namespace testing;

// Windows does not open a folder as a file: the error names the path and keeps the system's code.
TEST_F(StoreTest, FolderAsTheFileKeepsTheSystemsCode) {
  fs::create_directories(path);
  auto list = Store(path).Devices();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().text().starts_with("open " + path + ": ")) << list.error().text();
  EXPECT_TRUE(list.error().hasCode(platform::winCode(ERROR_ACCESS_DENIED))) << list.error().text();
}

}  // namespace
}  // namespace tolvane::pairing
