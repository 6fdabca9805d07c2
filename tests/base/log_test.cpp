/*
 * Four threads send numbered lines into one Logger, half through printf and half through its sink
 * function, and the captured text must split into whole, well-formed lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/capture.h"
#include "base/log.h"

namespace tolvane::base {
namespace {

using namespace std::chrono_literals;

using testing::Capture;

TEST(Logger, WritesWholeLinesFromManyThreads) {
  Capture out;
  ASSERT_NE(out.file(), nullptr);
  {
    Logger log(out.file());
    Logf sink = log.sink();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (i % 2 == 0) log.printf("session {}: line {}", t, i);
          else sink(fmt::format("session {}: line {}", t, i));
        }
      });
    }
    // Joining inside the block ends the threads before log and sink, which they hold by reference,
    // are destroyed.
    for (auto& th : threads) th.join();
  }
  std::string text = out.text();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} session \d: line \d+)");
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(at, nl - at), line)) << text.substr(at, nl - at);
    ++lines;
    at = nl + 1;
  }
  // 4 threads times 50 lines. Text mixed into another line fails the pattern above, and a lost
  // line shows up here.
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace tolvane::base
