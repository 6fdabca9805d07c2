// Small fixtures shared by the command tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "identity/identity.h"
#include "pairing/store.h"

namespace tolvane::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-cmd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A control channel address no other test or agent uses.
inline std::string uniqueControlName() {
  static std::atomic<int> n{0};
  return "tolvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Sets an environment variable for the scope, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Collects log lines from any thread.
class LogLines {
 public:
  base::Logf sink() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An in-memory FILE* whose contents can be read at any time from the thread that writes it.
class Capture {
 public:
  Capture() { file_ = ::open_memstream(&buf_, &len_); }
  ~Capture() {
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

// A device with a new key, paired at the given time (to the second, as the device file keeps it).
inline pairing::Device pairedDevice(const std::string& name, base::Time paired) {
  auto id = identity::Generate();
  return pairing::Device{name, (*id)->PublicKey(), std::chrono::floor<std::chrono::seconds>(paired)};
}

// "127.0.0.1:PORT" of a port that nothing listens on (bound once, then let go).
inline std::string closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  return "127.0.0.1:" + std::to_string(port);
}

// Runs aw on io until it ends (and whatever else io has to do meanwhile) and gives its result.
template <class T>
T runUntilDone(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> result;
  std::exception_ptr failure;
  // Work posted from other threads counts as well, so keep io waiting for it.
  if (io.stopped()) io.restart();
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr ep, T v) {
    failure = ep;
    result.emplace(std::move(v));
  });
  while (!result && !failure) {
    if (io.run_one_for(std::chrono::seconds(30)) == 0 && !result && !failure) {
      ADD_FAILURE() << "nothing happened for 30 s";
      break;
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("coroutine did not end");
  return std::move(*result);
}

inline void runUntilDone(asio::io_context& io, asio::awaitable<void> aw) {
  auto wrap = [](asio::awaitable<void> a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  runUntilDone(io, wrap(std::move(aw)));
}

}  // namespace tolvane::testing
