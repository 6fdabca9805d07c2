// State files: replaced whole, created once, read back, locked; with names outside ASCII.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace tolvane::platform {
namespace {

// Gives each test a new temporary folder. Paths are UTF-8 strings, so they go through u8string
// before becoming a filesystem path; on Windows a plain std::string would be read in the system's
// code page and names outside ASCII would break.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("tolvane-files-");
    ASSERT_TRUE(d.has_value()) << d.error().text();
    dir = *d;
  }
  void TearDown() override {
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec);
  }
  // The names in the folder, as UTF-8.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(std::u8string(dir.begin(), dir.end())))) {
      auto u8 = e.path().filename().u8string();
      out.emplace_back(u8.begin(), u8.end());
    }
    // Directory iteration has no fixed order; sorting by bytes makes the lists comparable, with
    // "Z" before "k".
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir;
};

TEST_F(FilesTest, ReplaceCreateReadAndMissing) {
  std::string path = dir + "/Zürich 東京.json";  // a name outside ASCII
  auto missing = readFile(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isMissing(missing.error())) << missing.error().text();
  // rfind with position 0 looks only at the start, so this tests for a prefix.
  EXPECT_EQ(missing.error().text().rfind("open " + path + ": ", 0), 0u) << missing.error().text();

  ASSERT_TRUE(replaceFile(path, "one").has_value());
  ASSERT_TRUE(replaceFile(path, std::string(100000, 'x')).has_value());
  // Three bytes after 100000: if the file were overwritten in place without being cut, the tail of
  // the longer content would still be there.
  ASSERT_TRUE(replaceFile(path, "two").has_value());
  EXPECT_EQ(readFile(path).value(), "two");

  auto created = createFile(dir + "/key.pem", "secret");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  // The bool tells whether this call made the file. An existing file is no error, but gives false
  // and keeps its content.
  EXPECT_TRUE(*created);
  auto again = createFile(dir + "/key.pem", "other");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_FALSE(*again) << "an existing file was replaced";
  EXPECT_EQ(readFile(dir + "/key.pem").value(), "secret");

  // No temporary files are left behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"Zürich 東京.json", "key.pem"}));
  removeFile(path);
  removeFile(path);  // twice is fine
  EXPECT_TRUE(isMissing(readFile(path).error()));
}

TEST_F(FilesTest, ConcurrentWritersNeverMixTheirFiles) {
  std::string path = dir + "/devices.json";
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Each writer has its own letter and length, from 20000 times "a" to 20003 times "d", so a
      // mixed file holds more than one letter.
      std::string data(20000 + w, char('a' + w));
      for (int i = 0; i < 25; ++i) {
        if (!replaceFile(path, data)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = readFile(path).value();
  // Must stop the test on a short file, since got[0] below needs at least one character.
  ASSERT_GE(got.size(), 20000u);
  EXPECT_EQ(got, std::string(got.size(), got[0])) << "the file mixes two writers";
  EXPECT_EQ(names(), std::vector<std::string>{"devices.json"});
}

TEST_F(FilesTest, MakePrivateDirsAndItsErrors) {
  std::string deep = dir + "/a/b/c";
  ASSERT_TRUE(makePrivateDirs(deep).has_value());
  ASSERT_TRUE(makePrivateDirs(deep).has_value());  // again: fine
  ASSERT_TRUE(replaceFile(deep + "/f", "x").has_value());
  // f is a file, so no folder can be made beneath it. The prefix checked below fits an error that
  // names either f or f/g.
  auto blocked = makePrivateDirs(deep + "/f/g");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text().rfind("mkdir " + deep + "/f", 0), 0u) << blocked.error().text();
}

TEST_F(FilesTest, LockIsExclusiveBetweenHolders) {
  std::string path = dir + "/pairings.lock";
  auto first = lockFile(path);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  std::atomic<bool> taken{false};
  std::thread other([&] {
    auto second = lockFile(path);  // another open file: waits like another process would
    taken = second.has_value();
  });
  // Gives the other thread time to get the lock if it were not exclusive; taken is set only after
  // its lockFile returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken.load()) << "the lock was taken twice";
  // Releases the lock. It has to come before join, because the other thread is waiting for it and
  // join would never return.
  first->reset();
  other.join();
  EXPECT_TRUE(taken.load());
}

// Both files exist by the time the second name is chosen, and reading them succeeds with no
// content, so the call creates the file and does not just pick a name.
TEST(TempFiles, ReportFilesAreNewEmptyAndUnique) {
  auto a = createTempFile("tolvane-agent-", ".txt");
  auto b = createTempFile("tolvane-agent-", ".txt");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    auto name = std::filesystem::path(std::u8string(p.begin(), p.end())).filename().u8string();
    std::string n(name.begin(), name.end());
    EXPECT_TRUE(n.starts_with("tolvane-agent-") && n.ends_with(".txt")) << n;
    EXPECT_EQ(readFile(p).value(), "");
    removeFile(p);
  }
}

}  // namespace
}  // namespace tolvane::platform
