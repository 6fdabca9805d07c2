// Replacing a state file on POSIX: the new file keeps the owner and group of the old one.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.h"

namespace tolvane::platform {
namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owned&) const = default;
};

Owned ownedOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {uid_t(-1), gid_t(-1), 0};
  return {st.st_uid, st.st_gid, mode_t(st.st_mode & 07777)};
}

class KeepOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as other users";
    auto d = makeTempDir("tolvane-owner-");
    ASSERT_TRUE(d.has_value()) << d.error().text();
    dir = *d;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// Root replacing another user's file (a revoke in the service's folder) leaves it theirs.
TEST_F(KeepOwnerTest, RootKeepsTheOwnerAndGroup) {
  std::string path = dir + "/devices.json";
  ASSERT_TRUE(replaceFile(path, "old"));
  ASSERT_EQ(::chown(path.c_str(), nobody, nogroup), 0);
  ASSERT_TRUE(replaceFile(path, "new"));
  EXPECT_EQ(ownedOf(path), (Owned{nobody, nogroup, 0600}));
  EXPECT_EQ(readFile(path).value(), "new");

  // A new file belongs to whoever makes it.
  std::string fresh = dir + "/pairings.json";
  ASSERT_TRUE(replaceFile(fresh, "x"));
  EXPECT_EQ(ownedOf(fresh), (Owned{0, 0, 0600}));
}

// A user who may not give files away still replaces a file of somebody else in their own folder
// (it becomes theirs, as before), and nothing is left behind.
TEST_F(KeepOwnerTest, OthersReplaceWhatTheyCannotGiveAway) {
  ASSERT_EQ(::chown(dir.c_str(), nobody, nogroup), 0);
  std::string path = dir + "/devices.json";
  ASSERT_TRUE(replaceFile(path, "root's"));
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    ::_exit(replaceFile(path, "nobody's") ? 0 : 11);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(readFile(path).value(), "nobody's");
  EXPECT_EQ(ownedOf(path), (Owned{nobody, nogroup, 0600}));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tolvane::platform
