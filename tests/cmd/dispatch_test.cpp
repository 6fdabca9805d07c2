/*
 * Checks how a subcommand's result becomes an exit status and text on standard error. Some tests
 * spawn the built binary through runAgent and look at its status and both output streams. Others
 * call dispatch in this process through dispatchCapturing, with small tables of handlers that
 * return chosen errors, signal the process or leave a coroutine waiting. Logged errors are matched
 * against kLogLine, since the time in front of them varies. The last test inspects the real table
 * of subcommands.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands.h"

extern char** environ;

namespace tolvane::agentcmd {
namespace {

using namespace std::chrono_literals;

// Used with regex_match, which must consume the whole text. As `.` does not match a line end, a
// match also proves that exactly one line was logged.
const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

struct Outcome {
  // Stays -1 when the pipes or the spawn fail. No exit status equals it, so such a run fails the
  // status checks.
  int status = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  // Ends at end of file (0) or on an error (-1). End of file comes once all copies of the pipe's
  // write end are closed.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, std::size_t(n));
  ::close(fd);
  return s;
}

// Runs the built tolvane-agent with args.
Outcome runAgent(std::vector<std::string> args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  // Must come before the pointers are collected below, because inserting moves the strings they
  // would point to.
  args.insert(args.begin(), TOLVANE_AGENT_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, TOLVANE_AGENT_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  // The parent's write ends are closed by now; with them open, these reads would never see end of
  // file.
  o.out = drain(out[0]);
  o.err = drain(err[0]);
  // A failed spawn leaves no child to wait for, and the pipes are already drained and closed.
  if (rc != 0) return o;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported as shells do it: SIGTERM, number 15, gives 143.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

TEST(AgentBinary, UsageForMissingOrUnknownSubcommand) {
  // No argument, wrong case, a flag first, and a known name in second place: the first argument
  // has to be an exact subcommand name.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"RUN"}, {"-h"}, {"nonsense", "run"}}) {
    Outcome o = runAgent(args);
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(o.err, std::string(usageLine) + "\n");
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(usageLine,
            "usage: tolvane-agent run|pair|devices|revoke|install|uninstall|client|bench|version|status [flags]  (-h on each "
            "for flags)");
}

TEST(AgentBinary, Version) {
  Outcome o = runAgent({"version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, version() + "\n");
  // Catches a version() that itself contains a line end, which the comparison above would accept.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
  EXPECT_THAT(o.out, ::testing::StartsWith("tolvane-agent "));
  EXPECT_EQ(o.err, "");
}

TEST(AgentBinary, ServiceRunByHandRefuses) {
  Outcome o = runAgent({"service"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.err, m, kLogLine)) << o.err;
  EXPECT_EQ(m[1], "the service is started by systemd; use install to set it up, or run to try the agent in this console");
}

// In-process dispatch with handlers of the test's own.
struct Dispatched {
  int status;
  std::string err;
};

// The capture covers the whole process and cannot be nested, so it starts and ends here. The
// status is stored first, so the text is fetched after dispatch has returned.
Dispatched dispatchCapturing(const Args& args, const std::vector<Subcommand>& table) {
  ::testing::internal::CaptureStderr();
  int status = dispatch(args, table);
  return {status, ::testing::internal::GetCapturedStderr()};
}

// The entry's handler does nothing but return e; a default Error makes it succeed.
Subcommand failingWith(std::string name, Error e) {
  return {std::move(name), [e](const Context&, const Args&) -> asio::awaitable<Error> { co_return e; }, nullptr};
}

TEST(Dispatch, StatusAndOutputFollowTheError) {
  const Error boom = Error::make("boom");
  Args seen;
  std::vector<Subcommand> table = {
      failingWith("ok", Error()),
      failingWith("fail", boom),
      failingWith("reported", errReported),
      failingWith("wrapped", Error::wrap("elevated run: ", errReported)),
      {"plain", nullptr, [&](const Args& a) { seen = a; return boom; }},
      {"args", [&](const Context&, const Args& a) -> asio::awaitable<Error> { seen = a; co_return Error(); }, nullptr},
  };
  struct Case {
    std::string cmd;
    int status;
    std::string logged;  // the logged error, or empty for no output
  };
  // "wrapped" shows that errReported silences the log even inside another error, while the status
  // is still 1.
  for (const Case& c : {Case{"ok", 0, ""}, Case{"fail", 1, "boom"}, Case{"reported", 1, ""},
                        Case{"wrapped", 1, ""}, Case{"plain", 1, "boom"}}) {
    Dispatched d = dispatchCapturing({c.cmd}, table);
    EXPECT_EQ(d.status, c.status) << c.cmd;
    if (c.logged.empty()) {
      EXPECT_EQ(d.err, "") << c.cmd;
    } else {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(d.err, m, kLogLine)) << c.cmd << ": " << d.err;
      EXPECT_EQ(m[1], c.logged);
    }
  }

  Dispatched d = dispatchCapturing({"args", "-x", "1", "rest"}, table);
  EXPECT_EQ(d.status, 0);
  // The subcommand's own name is removed; the other words arrive in order and unparsed, flags
  // included.
  EXPECT_EQ(seen, (Args{"-x", "1", "rest"}));
  d = dispatchCapturing({"plain"}, table);
  // seen still held three words from the previous call, so an empty list proves that the plain
  // handler ran and got no arguments.
  EXPECT_EQ(seen, Args{});

  for (Args args : {Args{}, Args{"OK"}, Args{"--help"}}) {
    d = dispatchCapturing(args, table);
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.err, std::string(usageLine) + "\n");
  }
}

// The handler interrupts the process itself, then waits for its context; a second
// interrupt must not end the process, and the error it returns afterwards is dropped.
asio::awaitable<Error> interruptedTwice(const Context& ctx, int sig, Error result, bool* sawCancel) {
  ::kill(::getpid(), sig);
  // Bounded, so a dispatcher that never cancels fails the test instead of hanging it.
  Error why = co_await ctx.withTimeout(10s).wait();
  *sawCancel = why.is(base::ErrCanceled);
  ::kill(::getpid(), sig);
  // Give the second signal time to arrive and be swallowed.
  auto idle = Context::background(ctx.executor());
  // ctx is already cancelled here, so the sleep runs on a context that the signals do not touch.
  co_await base::sleep(idle, 50ms);
  co_return result;
}

TEST(Dispatch, InterruptCancelsTheHandler) {
  for (int sig : {SIGINT, SIGTERM}) {
    bool sawCancel = false;
    std::vector<Subcommand> table = {
        {"wait",
         [&](const Context& ctx, const Args&) { return interruptedTwice(ctx, sig, Error::make("connection lost"), &sawCancel); },
         nullptr},
        {"reported",
         [&](const Context& ctx, const Args&) { return interruptedTwice(ctx, sig, errReported, &sawCancel); }, nullptr},
    };
    Dispatched d = dispatchCapturing({"wait"}, table);
    EXPECT_TRUE(sawCancel) << sig;
    // After an interrupt, "connection lost" is neither logged nor counted as a failure.
    EXPECT_EQ(d.status, 0) << sig;
    EXPECT_EQ(d.err, "") << sig;

    sawCancel = false;
    d = dispatchCapturing({"reported"}, table);
    EXPECT_TRUE(sawCancel);
    // errReported is the exception: it keeps status 1 even after an interrupt.
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "");
  }
}

TEST(Dispatch, InterruptDuringPlainHandler) {
  bool ran = false;
  std::vector<Subcommand> table = {{"plain", nullptr, [&](const Args&) {
                                      ::kill(::getpid(), SIGINT);
                                      // A plain handler has no context to cancel. Reaching this
                                      // line shows that the signal did not kill the process.
                                      ran = true;
                                      return Error::make("stopped");
                                    }}};
  Dispatched d = dispatchCapturing({"plain"}, table);
  EXPECT_TRUE(ran);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
}

TEST(Dispatch, TasksLeftBehindEndWithTheHandler) {
  std::vector<Subcommand> table = {{"spawner",
                                    [](const Context& ctx, const Args&) -> asio::awaitable<Error> {
                                      // Nothing cancels this context, so the spawned coroutine
                                      // cannot finish by itself. dispatch has to return when the
                                      // handler does, not when all work has run out.
                                      auto forever = Context::background(ctx.executor());
                                      asio::co_spawn(
                                          ctx.executor(),
                                          [forever]() -> asio::awaitable<void> { co_await forever.wait(); },
                                          asio::detached);
                                      co_return Error();
                                    },
                                    nullptr}};
  EXPECT_EQ(dispatchCapturing({"spawner"}, table).status, 0);
}

TEST(Dispatch, TableHasEverySubcommand) {
  std::vector<std::string> names;
  for (const auto& c : subcommands()) {
    names.push_back(c.name);
    // Comparing the two as bools is an exclusive or: an entry with both handlers, or with neither,
    // fails.
    EXPECT_NE(bool(c.withContext), bool(c.plain)) << c.name;
  }
  // Order is free, but a missing, extra or repeated name fails. enable-rdp and service belong here
  // although the usage line leaves them out.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("run", "pair", "devices", "revoke", "install", "uninstall",
                                                     "enable-rdp", "service", "client", "bench", "version", "status"));
}

}  // namespace
}  // namespace tolvane::agentcmd
