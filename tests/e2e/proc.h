// Child processes for tests that run the real programs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; the constructor copies the child's environment
// from it.
extern char** environ;

namespace tolvane::testing {

using namespace std::chrono_literals;

// A child process with its standard streams on pipes; standard output and error are
// collected while waiting. The relay settings of the test's own environment are not passed on.
class Proc {
 public:
  // Entries of env have the form NAME=value. They are appended after the inherited variables have
  // been filtered, so a test can still pass a relay setting of its own.
  Proc(std::string bin, std::vector<std::string> args, std::vector<std::string> env = {}, bool keepStdin = false) {
    int in[2], out[2], err[2];
    // With O_CLOEXEC the original descriptors close when the child starts its program, while the
    // dup2 copies at 0, 1 and 2 stay open. Otherwise the child would hold the write end of its own
    // input and never see it end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The program's name goes in before any pointer is taken, because inserting moves the strings
    // that argv points into.
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("TOLVANE_RELAY=") || v.starts_with("TOLVANE_RELAY_TOKEN=")) continue;
      // A variable given in env replaces the inherited one.
      std::string_view name = v.substr(0, v.find('=') + 1);
      // The name keeps its '=', so an entry "PATH=/bin" replaces PATH but leaves a variable such
      // as PATH_EXTRA alone.
      if (std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); })) continue;
      envStore.emplace_back(v);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // Pointers are taken once envStore is complete; growing it afterwards could move the strings.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn returns its error number. It is checked only after the file actions and the
    // child's pipe ends have been released.
    int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    // As the child's ends are closed on this side, out_ and err_ reach end of file once the last
    // process holding them is gone.
    in_ = in[1], out_ = out[0], err_ = err[0];
    if (!keepStdin) closeInput();
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  // Only a child that has not been reaped is killed: after that its process ID may belong to
  // another process. The waitpid keeps it from staying a zombie.
  ~Proc() {
    closeInput();
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_), ::close(err_);
  }
  void write(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  // May be called repeatedly, as the destructor does after a test's own call; -1 marks the input
  // as closed.
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void interrupt() { ::kill(pid_, SIGINT); }
  pid_t pid() const { return pid_; }
  // Output is read on the caller's thread between checks of pred, so conditions on out() and err()
  // advance only here and in wait(). Each poll lasts at most 100 ms, so a condition that does not
  // depend on output, such as done(), is also checked again in time.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (!pump(int(std::min<long>(left.count(), 100)))) {
        if (pred()) return true;
        // After both pipes have hung up, poll returns immediately with nothing to read; this pause
        // keeps the loop from spinning.
        std::this_thread::sleep_for(10ms);
      }
    }
    return true;
  }
  // Returns the exit code, 128 plus the signal number, or -1 if the child is still running when
  // limit passes. Reading while waiting matters, as a child blocked on a full pipe could not exit.
  int wait(std::chrono::milliseconds limit = 60s) {
    waitFor([&] { return done(); }, limit);
    // Text written just before the exit may still be in the pipes.
    while (pump(0)) {
    }
    return status_;
  }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

 private:
  // waitpid gives a child's status only once, so it is kept in status_. An exit with 1 gives 1, a
  // SIGKILL 128 + 9 = 137.
  bool done() {
    if (status_ >= 0) return true;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_ >= 0;
  }
  // Reads what is there; false when nothing arrived within ms.
  bool pump(int ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, ms) <= 0) return false;
    bool any = false;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come with unread data, so it is read as well; at the end of file read
      // returns 0 and does not count as an arrival.
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? outText_ : errText_).append(buf, std::size_t(n));
          any = true;
        }
      }
    }
    return any;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  std::string outText_, errText_;
};

// A temporary folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-e2e-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, which is why path is set only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, as a destructor needs.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace tolvane::testing
