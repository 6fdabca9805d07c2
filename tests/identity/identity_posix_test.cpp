// The key file on POSIX systems: its modes, the system's error codes, and several processes.
#include "identity/identity.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "identity/fixtures.h"

namespace tolvane::identity {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(LoadOrCreate, FileAndNewFoldersArePrivate) {
  TempDir dir;
  std::string path = dir / "a/b/identity.pem";
  auto first = LoadOrCreate(path);
  ASSERT_TRUE(first) << first.error().text();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto d : {dir / "a", dir / "a/b"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST(LoadOrCreate, ReadErrorIsReturned) {
  TempDir dir;
  std::string path = dir / "identity.pem";
  fs::create_directory(path);
  auto r = LoadOrCreate(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasCode(std::error_code(EISDIR, std::system_category()))) << r.error().text();
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(LoadOrCreate, FolderThatIsAFile) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  auto r = LoadOrCreate(dir / "plain/identity.pem");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasCode(std::error_code(ENOTDIR, std::system_category()))) << r.error().text();
}

// Runs f in a child process and returns its exit status.
template <class F>
int inChild(F f) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(LoadOrCreate, FailedWriteLeavesNoFile) {
  TempDir dir;
  std::string path = dir / "identity.pem";
  int status = inChild([&] {
    // A file size limit below the PEM's size makes the write fail half way.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = LoadOrCreate(path);
    if (r) return 1;
    return r.error().hasCode(std::error_code(EFBIG, std::system_category())) ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "neither the key file nor a temporary file may remain";
}

TEST(LoadOrCreate, RacingProcessesShareOneKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    std::string path = dir / "sub/identity.pem";
    int go[2], out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
      pid_t pid = ::fork();
      if (pid == 0) {
        char c;
        ::close(go[1]);
        if (::read(go[0], &c, 1) != 1) ::_exit(3);
        auto r = LoadOrCreate(path);
        std::string line = (r ? (*r)->ID() : "error: " + r.error().text()) + "\n";
        if (::write(out[1], line.data(), line.size()) != ssize_t(line.size())) ::_exit(4);
        ::_exit(r ? 0 : 1);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(out[1]);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);  // both start together
    ::close(go[1]);
    for (pid_t pid : kids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string both;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) both.append(buf, std::size_t(n));
    ::close(out[0]);
    auto nl = both.find('\n');
    ASSERT_NE(nl, std::string::npos) << both;
    std::string a = both.substr(0, nl), b = both.substr(nl + 1);
    if (!b.empty()) b.pop_back();
    EXPECT_EQ(a, b);
    auto inFile = LoadOrCreate(path);
    ASSERT_TRUE(inFile);
    EXPECT_EQ((*inFile)->ID(), a);
  }
}

}  // namespace
}  // namespace tolvane::identity
