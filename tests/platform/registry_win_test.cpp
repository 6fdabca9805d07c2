// The real registry's local machine hive, on a key of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "platform/win.h"

namespace tolvane::platform {
namespace {

// Each test gets a key named after the process id, so that test programs running side by side do
// not share one. The name is outside ASCII to cover the conversion to UTF-16. Creating it under
// the local machine hive normally needs administrator rights.
class WinRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    path = "SOFTWARE\\TolvaneTest\\k" + std::to_string(::GetCurrentProcessId()) + " Zürich";
    HKEY k = nullptr;
    // The flag picks the 64-bit view even in a 32-bit program. TearDown has to name the same view,
    // or it would look for the key elsewhere.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
  }
  void TearDown() override { ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, widen(path).c_str(), KEY_WOW64_64KEY, 0); }
  std::string path;
};

TEST_F(WinRegistry, SetReadBackAndDelete) {
  auto reg = localMachine();
  auto w = reg->openKey(path, KeyAccess::SetValue);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  ASSERT_TRUE((*w)->setDWORD("fDenyTSConnections", 1).has_value());
  ASSERT_TRUE((*w)->setString("EditionID", "Professionnel é").has_value());

  // A second handle, open beside the writing one: it sees the values just set, and later also that
  // one was deleted.
  auto r = reg->openKey(path, KeyAccess::Read);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ((*r)->readDWORD("fDenyTSConnections").value(), 1u);
  EXPECT_EQ((*r)->readString("EditionID").value(), "Professionnel é");
  auto wrongType = (*r)->readString("fDenyTSConnections");
  EXPECT_FALSE(wrongType.has_value());
  EXPECT_FALSE((*r)->readDWORD("EditionID").has_value());

  ASSERT_TRUE((*w)->deleteValue("fDenyTSConnections").has_value());
  auto gone = (*r)->readDWORD("fDenyTSConnections");
  ASSERT_FALSE(gone.has_value());
  // The system's own code has to compare equal to the portable one, so callers can test for a
  // missing value the same way on each platform.
  EXPECT_EQ(gone.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(WinRegistry, MissingKeyIsNotFound) {
  auto k = localMachine()->openKey(path + "\\absent", KeyAccess::Read);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().code(), std::errc::no_such_file_or_directory);
}

TEST(WinErrors, CarryTheSystemsText) {
  base::Error e = winError(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(e.text().empty());
  EXPECT_EQ(e.text().find("Unknown error"), std::string::npos) << e.text();
  EXPECT_TRUE(e.hasCode(winCode(ERROR_ACCESS_DENIED)));
  // UTF-8 to UTF-16 and back must lose nothing.
  EXPECT_EQ(narrow(widen("Zürich 東京")), "Zürich 東京");
}

}  // namespace
}  // namespace tolvane::platform
