// The key file on Windows: what the system says when the path is not a file.
#include "identity/identity.h"

#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "identity/fixtures.h"
#include "platform/win.h"

namespace tolvane::identity {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Windows does not open a folder as a file: the error names the path and keeps the system's code.
TEST(LoadOrCreate, FolderAsTheKeyFile) {
  TempDir dir;
  std::string path = dir / "identity.pem";
  fs::create_directory(path);
  auto r = LoadOrCreate(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("open " + path + ": ")) << r.error().text();
  EXPECT_TRUE(r.error().hasCode(platform::winCode(ERROR_ACCESS_DENIED))) << r.error().text();
  EXPECT_TRUE(fs::is_directory(path));
}

// A file where a folder of the path should be.
TEST(LoadOrCreate, FolderThatIsAFile) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  auto r = LoadOrCreate(dir / "plain/identity.pem");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasCode(platform::winCode(ERROR_DIRECTORY))) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("mkdir " + (dir / "plain") + ": ")) << r.error().text();
  EXPECT_EQ(readFile(dir / "plain"), "x");
}

}  // namespace
}  // namespace tolvane::identity
