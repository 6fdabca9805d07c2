// The run command: the agent in this console, with pairing codes on request.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_cmd.h"
#include "base/log.h"
#include "commands.h"

namespace tolvane::agentcmd {

// Reads lines from a file descriptor on a thread of its own (reading standard input has no
// asynchronous form) and calls onLine on the executor for every line, empty or not. It stops
// silently at the end of input, on a read error or on a line longer than maxLine. The thread
// holds no work on the executor, so it never keeps the program running, and after stop()
// (or destruction) onLine is never called again.
class LineReader {
 public:
  static constexpr std::size_t maxLine = 64 * 1024;

  // fd is duplicated; the caller keeps its own descriptor.
  LineReader(int fd, boost::asio::any_io_executor ex, std::function<void()> onLine);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Call on the executor's thread.
  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

// Where run reads, writes and logs. The command uses the defaults.
struct RunIO {
  int input = STDIN_FILENO;     // a line here shows a pairing code
  std::FILE* output = stdout;   // where codes are printed
  base::Logf logf;              // the process logger when empty
  std::string controlAddr;      // controlName() when empty
  TargetProbe probe;            // how the target is looked for when -target is empty
};

asio::awaitable<Error> runWith(Context ctx, Args args, RunIO io);

}  // namespace tolvane::agentcmd
