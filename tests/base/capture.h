// Output a test gives as a FILE and reads back: a file of its own in the temporary folder,
// written in binary mode so the text is byte for byte what was written on every system.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace tolvane::base::testing {

class Capture {
 public:
  Capture() {
    auto p = platform::createTempFile("tolvane-test-", ".txt");
    EXPECT_TRUE(p.has_value()) << p.error().text();
    if (p) {
      path_ = *p;
      file_ = std::fopen(path_.c_str(), "w+b");
    }
    EXPECT_NE(file_, nullptr) << path_;
  }
  ~Capture() {
    if (file_ != nullptr) std::fclose(file_);
    if (!path_.empty()) platform::removeFile(path_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* file() { return file_; }
  // Everything written so far.
  std::string text() {
    if (file_ != nullptr) std::fflush(file_);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace tolvane::base::testing
