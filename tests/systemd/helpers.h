// Fixtures for the Linux service tests: a fake of the system calls install and uninstall make,
// captured output, and running a program as another user.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/proc.h"
#include "service.h"
#include "service_posix.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline uid_t ownerOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_uid;
}

// Records every call; the one named by failOn fails.
class FakeSystem final : public agentcmd::ServiceSystem {
 public:
  bool root = true;
  std::optional<uid_t> account;  // the service account's number, once it exists
  std::string self;              // this program's path
  std::string failOn;
  std::vector<std::string> calls;

  bool isRoot() override { return root; }
  base::Result<void> managerReady() override { return record("managerReady"); }
  std::optional<uid_t> userID(const std::string& name) override {
    return name == agentcmd::serviceAccount ? account : std::nullopt;
  }
  base::Result<void> addGroup(const std::string& group) override { return record("addGroup " + group); }
  base::Result<void> addUser(const std::string& user, const std::string& group, const std::string& home) override {
    return record("addUser " + user + " " + group + " " + home);
  }
  base::Result<void> systemctl(const std::vector<std::string>& args) override {
    std::string c = "systemctl";
    for (const auto& a : args) c += " " + a;
    return record(c);
  }
  base::Result<std::string> selfPath() override { return self; }

 private:
  base::Result<void> record(std::string c) {
    calls.push_back(c);
    if (c == failOn) return base::Error::make(c + ": it failed");
    return base::ok();
  }
};

// An in-memory FILE*.
class Output {
 public:
  Output() { file_ = ::open_memstream(&buf_, &len_); }
  ~Output() {
    std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* file_;
};

// The user and group numbers of "nobody", the stranger of these tests.
inline constexpr uid_t nobodyUID = 65534;
inline constexpr gid_t nogroupGID = 65534;

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs argv as uid/gid with the given supplementary groups (and the environment added),
// and gives its exit status and combined output.
inline RunResult runAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, std::vector<std::string> argv,
                       const std::vector<std::string>& envAdd) {
  // Everything the child needs is made before the fork: the test may have threads running.
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), envAdd.begin(), envAdd.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(121);
  }
  ::close(p[1]);
  RunResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, std::size_t(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace tolvane::testing
