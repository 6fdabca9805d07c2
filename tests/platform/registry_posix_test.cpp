#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/text.h"
#include "file_registry.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::escapeRegistryName;
using testing::FileRegistry;
using testing::unescapeRegistryName;

constexpr std::string_view tsKey = R"(SYSTEM\CurrentControlSet\Control\Terminal Server)";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/tolvane-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "SYSTEM" / "CurrentControlSet" / "Control" / "Terminal Server");
  }
  void TearDown() override { fs::remove_all(root); }

  // p is normally relative to root. An absolute p replaces root when joined, so full paths built
  // from root work too.
  void writeFile(const fs::path& p, std::string_view content) {
    std::ofstream f(root / p, std::ios::binary);
    f << content;
  }
  std::string readFile(const fs::path& p) {
    std::ifstream f(root / p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The registry is a temporary, so the returned key has to keep working without it. A failure is
  // recorded here and gives null, which callers check before using the key.
  std::unique_ptr<RegistryKey> open(std::string_view path, KeyAccess access = KeyAccess::SetValue) {
    auto k = FileRegistry(root).openKey(path, access);
    EXPECT_TRUE(k.has_value()) << k.error().text();
    return k ? std::move(*k) : nullptr;
  }

  fs::path root;
};

// Escapes are % and two upper case hex digits for each UTF-8 byte, so "Ü" takes two. Only a
// leading dot is escaped: ".." becomes "%2E." and "v1.2" stays. The empty name is a lone "%",
// which no other name can produce because a real percent sign becomes "%25".
TEST(RegistryNames, EscapeAndBack) {
  struct Case {
    std::string name, stored;
  };
  std::vector<Case> cases = {
      {"fDenyTSConnections", "fDenyTSConnections"},
      {"Terminal Server", "Terminal Server"},
      {"", "%"},
      {"a/b", "a%2Fb"},
      {"50%", "50%25"},
      {".hidden", "%2Ehidden"},
      {"..", "%2E."},
      {"v1.2", "v1.2"},
      {"Ü", "%C3%9C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeRegistryName(c.name), c.stored) << c.name;
    EXPECT_EQ(unescapeRegistryName(c.stored), c.name) << c.stored;
  }
  // Not stored names: temporary files, stray files, broken escapes.
  for (std::string_view bad : {".tmp-abc123", "%2", "%zz", "a%2fb", "x%", "%41"}) {
    // Only the exact form that escaping writes is accepted: "a%2fb" has lower case hex and "%41"
    // escapes a letter that needs none. Otherwise two files could stand for the same value.
    EXPECT_FALSE(unescapeRegistryName(bad).has_value()) << bad;
  }
}

TEST_F(RegistryTest, ReadsHandWrittenValuesIgnoringCase) {
  fs::create_directories(root / "SOFTWARE" / "Microsoft" / "Windows NT" / "CurrentVersion");
  writeFile("SOFTWARE/Microsoft/Windows NT/CurrentVersion/EditionID", "REG_SZ\nCoreSingleLanguage");
  // Numbers may be decimal or 0x hex, with or without a newline at the end.
  writeFile("SYSTEM/CurrentControlSet/Control/Terminal Server/fDenyTSConnections", "REG_DWORD\n1\n");
  writeFile("SYSTEM/CurrentControlSet/Control/Terminal Server/Hex", "REG_DWORD\n0xFFFFFFFF");

  // Key path and value name both differ in case from what is on disk.
  auto cv = open(R"(software\microsoft\WINDOWS NT\currentversion)", KeyAccess::Read);
  ASSERT_NE(cv, nullptr);
  EXPECT_EQ(cv->readString("editionid").value(), "CoreSingleLanguage");

  auto ts = open(tsKey, KeyAccess::Read);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->readDWORD("fDenyTSConnections").value(), 1u);
  EXPECT_EQ(ts->readDWORD("hex").value(), 0xFFFFFFFFu);
}

TEST_F(RegistryTest, FailuresOfReading) {
  auto dir = root / "SYSTEM/CurrentControlSet/Control/Terminal Server";
  writeFile(dir / "Text", "REG_SZ\n0");
  writeFile(dir / "Number", "REG_DWORD\n7");
  // 4294967296 is 2^32, one past the largest DWORD: it must fail and not wrap to 0, just as -1
  // must not become 4294967295.
  writeFile(dir / "TooBig", "REG_DWORD\n4294967296");
  writeFile(dir / "Negative", "REG_DWORD\n-1");
  writeFile(dir / "Garbage", "REG_DWORD\n12abc");
  writeFile(dir / "Empty", "");
  auto ts = open(tsKey, KeyAccess::Read);
  ASSERT_NE(ts, nullptr);

  auto missing = ts->readDWORD("fDenyTSConnections");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);

  // The content "0" would parse as a number; the type line decides, not the data.
  EXPECT_FALSE(ts->readDWORD("Text").has_value());
  EXPECT_FALSE(ts->readString("Number").has_value());
  for (auto name : {"TooBig", "Negative", "Garbage", "Empty"}) {
    EXPECT_FALSE(ts->readDWORD(name).has_value()) << name;
  }
  // A subkey is not a value.
  EXPECT_FALSE(open("SYSTEM", KeyAccess::Read)->readString("CurrentControlSet").has_value());

  FileRegistry reg(root);
  // The last path leads to a value's file: a value in the place of a key counts as a missing key.
  for (std::string_view path : {"SYSTEM\\Nope", "Nope", "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\Text"}) {
    auto k = reg.openKey(path, KeyAccess::Read);
    ASSERT_FALSE(k.has_value()) << path;
    EXPECT_EQ(k.error().code(), std::errc::no_such_file_or_directory) << path;
  }
  // A backslash at the start, at the end or doubled leaves an empty part in the path, which is
  // refused.
  for (std::string_view path : {"\\SYSTEM", "SYSTEM\\", "SYSTEM\\\\CurrentControlSet"}) {
    EXPECT_FALSE(reg.openKey(path, KeyAccess::Read).has_value()) << path;
  }
}

TEST_F(RegistryTest, NoRootIsAnUnreadableRegistry) {
  FileRegistry none{fs::path()};
  EXPECT_FALSE(none.openKey(tsKey, KeyAccess::Read).has_value());
  EXPECT_FALSE(FileRegistry(root / "absent").openKey(tsKey, KeyAccess::Read).has_value());

  // This system has no registry; a stand-in put in its place is what localMachine gives until
  // it is taken away again.
  auto k = localMachine()->openKey(tsKey, KeyAccess::Read);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().text(), "open registry key " + base::quote(tsKey) + ": there is no registry on this computer");
  {
    testing::ScopedLocalMachine standIn(std::make_shared<FileRegistry>(root));
    EXPECT_TRUE(localMachine()->openKey(tsKey, KeyAccess::Read).has_value());
  }
  EXPECT_FALSE(localMachine()->openKey(tsKey, KeyAccess::Read).has_value());
}

TEST_F(RegistryTest, SetReadBackAndDelete) {
  auto ts = open(tsKey);
  ASSERT_NE(ts, nullptr);
  ASSERT_TRUE(ts->setDWORD("fDenyTSConnections", 0).has_value());
  // The number is written in decimal with no newline after it.
  EXPECT_EQ(readFile("SYSTEM/CurrentControlSet/Control/Terminal Server/fDenyTSConnections"), "REG_DWORD\n0");
  EXPECT_EQ(ts->readDWORD("fDenyTSConnections").value(), 0u);
  // Another spelling must update the same file; a second file would leave the old 0 to be read
  // below.
  ASSERT_TRUE(ts->setDWORD("FDENYTSCONNECTIONS", 0xFFFFFFFF).has_value());  // the same value
  EXPECT_EQ(ts->readDWORD("fDenyTSConnections").value(), 0xFFFFFFFFu);

  // The text itself contains a newline, so only the first newline in the file may end the type.
  std::string odd = "\"C:\\Program Files\\Tolvane\\tolvane-tray.exe\"\nsecond line ü";
  for (std::string_view name : {"Tolvane", "", "a/b%c", ".x"}) {
    ASSERT_TRUE(ts->setString(name, odd).has_value()) << name;
    EXPECT_EQ(ts->readString(name).value(), odd) << name;
  }
  ASSERT_TRUE(ts->setString("Tolvane", "").has_value());
  EXPECT_EQ(ts->readString("Tolvane").value(), "");
  // A value is replaced whole: another type under the same name.
  ASSERT_TRUE(ts->setDWORD("Tolvane", 3).has_value());
  EXPECT_FALSE(ts->readString("Tolvane").has_value());

  // A second handle sees the changes; nothing but values is left in the folder.
  EXPECT_EQ(open(tsKey, KeyAccess::Read)->readDWORD("TOLVANE").value(), 3u);
  for (const auto& e : fs::directory_iterator(root / "SYSTEM/CurrentControlSet/Control/Terminal Server")) {
    // A leftover temporary file with a leading dot would fail to unescape and be caught here.
    EXPECT_TRUE(unescapeRegistryName(e.path().filename().string()).has_value()) << e.path();
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  ASSERT_TRUE(ts->deleteValue("tolvane").has_value());
  auto gone = ts->readDWORD("Tolvane");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), std::errc::no_such_file_or_directory);
  // Deleting a value that is gone is an error with its own code, not a silent success.
  auto again = ts->deleteValue("Tolvane");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(RegistryTest, ReadAccessCannotWrite) {
  auto ts = open(tsKey, KeyAccess::Read);
  ASSERT_NE(ts, nullptr);
  // All three calls run while the list is built, before the first check. "x" does not exist, yet
  // deleting it reports permission denied, so access is checked before the value is looked up.
  for (auto r : {ts->setDWORD("fDenyTSConnections", 0), ts->setString("x", "y"), ts->deleteValue("x")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), std::errc::permission_denied);
  }
  // Refused writes leave nothing behind, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(root / "SYSTEM/CurrentControlSet/Control/Terminal Server"));
}

}  // namespace
}  // namespace tolvane::platform
