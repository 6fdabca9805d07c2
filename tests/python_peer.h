// tests/interop/ws_peer.py as a child process: Python's websockets library, an independent
// implementation of the WebSocket protocol, as the other end of a connection. Its output is
// read on a thread of its own; the test's coroutines poll lines() and done().
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace tolvanetest {

class PythonPeer {
 public:
  // args: the mode and its arguments, each given to the shell quoted.
  explicit PythonPeer(const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 '" TOLVANE_SOURCE_DIR "/tests/interop/ws_peer.py'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    thread_ = std::thread([this, cmd] {
      FILE* f = popen(cmd.c_str(), "r");
      if (f == nullptr) {
        rc_ = -1;
        done_ = true;
        return;
      }
      std::string line;
      for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c != '\n') {
          line += char(c);
          continue;
        }
        std::lock_guard l(mu_);
        lines_.push_back(std::exchange(line, {}));
      }
      if (!line.empty()) {
        std::lock_guard l(mu_);
        lines_.push_back(line);
      }
      int st = pclose(f);
      rc_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      done_ = true;
    });
  }
  ~PythonPeer() { thread_.join(); }

  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool done() const { return done_; }
  int exitCode() const { return rc_; }
  std::string output() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> done_{false};
  std::atomic<int> rc_{0};
  std::thread thread_;
};

}  // namespace tolvanetest
