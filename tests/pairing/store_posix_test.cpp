// The device file on POSIX systems: time zones through TZ, file modes, links, size limits.
#include "pairing/store.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "pairing/store_fixture.h"

namespace tolvane::pairing {

void testing::setZone(const char* tz) {
  if (tz) ::setenv("TZ", tz, 1);
  else ::unsetenv("TZ");
  ::tzset();
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using namespace testing;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(StoreTest, PairingTimesCarryTheLocalOffsetOfTheirInstant) {
  struct Case {
    const char* tz;
    base::Time t;
    const char* text;
  };
  const Case cases[] = {
      {"XST-5:30", at(2024, 3, 5, 6h + 7min + 8s + 120ms), "2024-03-05T11:37:08.12+05:30"},
      {"YST3", at(2024, 3, 5, 1h), "2024-03-04T22:00:00-03:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 1, 15, 12h), "2024-01-15T13:00:00+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 7, 15, 12h), "2024-07-15T14:00:00+02:00"},
      // The ends of what a time holds: the offset must not push the instant past them.
      {"XST-5:30", base::Time::max(), "2262-04-12T05:17:16.854775807+05:30"},
      {"YST3", base::Time::min(), "1677-09-20T21:12:43.145224192-03:00"},
  };
  for (const Case& c : cases) {
    ZoneGuard z(c.tz);
    std::string text = encodeDevices({{"d", {1}, c.t}});
    EXPECT_NE(text.find(std::string("\"paired\": \"") + c.text + "\""), std::string::npos) << c.tz << "\n" << text;
    auto back = decodeDevices(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ((*back)[0].Paired, c.t) << c.tz;
  }
}

// The folders and the file are private whatever the umask, when made and when replaced.
TEST_F(StoreTest, NewFoldersAndTheFileArePrivate) {
  const mode_t old = ::umask(022);
  auto restore = base::onExit([old] { ::umask(old); });
  Store s(path);
  ASSERT_TRUE(s.Add({"first", {1}, at(2024, 1, 1)}));
  EXPECT_EQ(modeOf(dir + "/conf"), 0700u);
  EXPECT_EQ(modeOf(dir + "/conf/sub"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(s.Add({"second", {2}, at(2024, 1, 1)}));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(StoreTest, FolderAsTheFileKeepsTheSystemsCode) {
  fs::create_directories(path);
  auto list = Store(path).Devices();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().text().rfind("read " + path + ": ", 0), 0u) << list.error().text();
  EXPECT_TRUE(list.error().hasCode(std::error_code(EISDIR, std::system_category())));
}

TEST_F(StoreTest, FailedSavesKeepTheOldFile) {
  // The folder cannot be made: a dangling link stands where it should be (the file reads as
  // missing, so the failure comes from making the folder).
  fs::create_symlink(dir + "/nowhere", dir + "/conf");
  Store blocked(path);
  EXPECT_EQ(storedNames(blocked), std::vector<std::string>{});
  auto added = blocked.Add({"a", {1}, at(2024, 1, 1)});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text().rfind("mkdir " + dir + "/conf: ", 0), 0u) << added.error().text();
  fs::remove(dir + "/conf");

  // The new contents cannot be written (the file size limit stands in for a full disk).
  Store s(path);
  ASSERT_TRUE(s.Add({"a", {1}, at(2024, 1, 1)}));
  ASSERT_TRUE(s.Add({"b", {2}, at(2024, 1, 1)}));
  std::string before = read(path);
  {
    struct Limit {
      rlimit old{};
      void (*oldHandler)(int) = nullptr;
      explicit Limit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit l = old;
        l.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &l);
      }
      ~Limit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
      }
    } limit(before.size());
    auto added = s.Add({"c", {3}, at(2024, 1, 1)});
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().hasCode(std::error_code(EFBIG, std::system_category()))) << added.error().text();
  }
  auto [removed, err] = s.Remove("a");
  EXPECT_FALSE(err);
  EXPECT_EQ(names(removed), std::vector<std::string>{"a"});
  ASSERT_TRUE(s.Add({"a", {1}, at(2024, 1, 1)}));
  EXPECT_EQ(storedNames(s), (std::vector<std::string>{"b", "a"}));
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(fs::path(path).parent_path()); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u);  // the failed save removed its temporary file
}

}  // namespace
}  // namespace tolvane::pairing
