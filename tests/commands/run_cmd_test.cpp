// The run command in this process: its standard-input task, pairing codes, and how it starts
// and stops.
#include <fcntl.h>

#include <fstream>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helpers.h"
#include "invite_print.h"
#include "pairing/window.h"
#include "run_cmd.h"

namespace tolvane::agentcmd {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::closedPort;
using testing::LogLines;
using testing::TempDir;

// Both ends of a pipe, closed when done with.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any program started from this process; a stray copy of the
    // write end would hold back the end of input after closeWrite().
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r = fds[0], w = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void write(const std::string& s) {
    // A pipe may take only part of the bytes, so the rest is sent from where the last write
    // stopped. The descriptor blocks: with a full buffer the call waits until something reads.
    for (std::size_t done = 0; done < s.size();) {
      ssize_t n = ::write(w, s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Runs io until pred holds or 10 s have passed; gives pred's last answer.
bool runUntil(asio::io_context& io, const std::function<bool()>& pred) {
  // An io_context that ran out of work stays stopped, and run_one_for would then return at once
  // without running anything.
  if (io.stopped()) io.restart();
  // LineReader holds no work of its own, so without the guard the loop could run dry and stop
  // while the test still waits for a line.
  auto guard = asio::make_work_guard(io);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
  return pred();
}

TEST(LineReader, EveryLineCountsUntilTheInputEnds) {
  asio::io_context io;
  Pipe in;
  int lines = 0;
  LineReader reader(in.r, io.get_executor(), [&] { ++lines; });
  in.write("\n\nsome text\n");
  EXPECT_TRUE(runUntil(io, [&] { return lines == 3; }));
  in.write("no line end yet");
  in.closeWrite();
  EXPECT_TRUE(runUntil(io, [&] { return lines == 4; })) << "a last line without its line end counts";
  // Letting go of runUntil's guard may have stopped the loop. The extra 50 ms would show a further
  // call made for the end of input itself.
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(lines, 4);
}

TEST(LineReader, StopsSilentlyAtALineLongerThan64KiB) {
  asio::io_context io;
  Pipe in;
  int lines = 0;
  LineReader reader(in.r, io.get_executor(), [&] { ++lines; });
  in.write(std::string(LineReader::maxLine - 1, 'x') + "\n");  // the longest line there may be
  EXPECT_TRUE(runUntil(io, [&] { return lines == 1; }));
  // As many bytes as in the write before, but with no line end among them, which is already too
  // long: the limit includes the line end.
  in.write(std::string(LineReader::maxLine, 'y'));
  // The reader has stopped reading: once the pipe's buffer is full, writing would block.
  int flags = ::fcntl(in.w, F_GETFL);
  ::fcntl(in.w, F_SETFL, flags | O_NONBLOCK);
  std::string more(1 << 20, '\n');
  std::size_t written = 0;
  for (;;) {
    ssize_t n = ::write(in.w, more.data(), more.size());
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
    // A reader still emptying the pipe could keep this loop going without end. Past 16 MiB it
    // gives up, and the check below fails.
    if (written > (16u << 20)) break;
  }
  EXPECT_LT(written, 16u << 20);
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(lines, 1);
}

TEST(LineReader, NeitherKeepsTheLoopRunningNorCallsAfterStop) {
  asio::io_context io;
  Pipe in;
  int lines = 0;
  std::optional<LineReader> reader;
  reader.emplace(in.r, io.get_executor(), [&] { ++lines; });
  // Blocked on an open, silent input, the reader holds no work: the loop ends at once.
  auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // run() returned for lack of work and left the loop stopped. stop() comes before the write, so
  // both lines arrive at a reader that must stay silent.
  io.restart();
  reader->stop();
  in.write("\n\n");
  io.run_for(100ms);
  EXPECT_EQ(lines, 0);
  // The write end is still open, so the destructor has to finish without an end of input to wake
  // it.
  reader.reset();
}

// The run command with its input, output and log in the test's hands and its control channel
// at an address of its own. The relay never answers.
class RunTest : public ::testing::Test {
 protected:
  // Each result shares the fixture's pipe, log and control address. A test that needs its own
  // replaces the field afterwards, as the second agent does with input and log but not with the
  // address, which is what makes the two collide.
  RunIO io(Capture& out) {
    RunIO r;
    r.input = in.r;
    r.output = out.file();
    r.logf = log.sink();
    r.controlAddr = addr;
    r.probe = TargetProbe{{closedPort()}, 500ms};
    return r;
  }
  Args args(Args extra = {}) {
    Args a{"-config", config.str(), "-relay", "ws://" + closedPort(), "-name", "Study PC"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Starts run; its result lands in `result`.
  void start(Args a, RunIO r) {
    // An empty `result` means run is still going; once set, it holds the error run ended with. An
    // exception is thrown on through the loop into the test.
    asio::co_spawn(ioc, runWith(ctx, std::move(a), std::move(r)), [this](std::exception_ptr ep, Error e) {
      if (ep) std::rethrow_exception(ep);
      result = std::move(e);
    });
  }
  std::vector<std::string> invites(const std::string& text) {
    std::vector<std::string> uris;
    const std::string label = "\nOr pair a desktop client with:\n  ";
    // Each URI is the text from the end of the label to the next line end. The search resumes one
    // character on, so the same label is not found twice.
    for (auto at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
      auto start = at + label.size();
      uris.push_back(text.substr(start, text.find('\n', start) - start));
    }
    return uris;
  }
  asio::awaitable<std::pair<control::Response, Error>> status() {
    co_return co_await control::Call(ctx.withTimeout(5s), addr, control::Request("status"));
  }

  asio::io_context ioc;
  Context ctx = Context::background(ioc.get_executor()).withCancel();
  std::optional<Error> result;
  std::string addr = testing::uniqueControlName();
  TempDir config;
  Pipe in;
  LogLines log;
};

TEST_F(RunTest, EveryEnterShowsAFreshCodeAndTheAgentOutlivesItsInput) {
  Capture out;
  auto unused = std::make_shared<asio::ip::tcp::acceptor>(ioc, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  unused->listen();
  std::string target = closedPort();
  RunIO r = io(out);
  // A candidate that answers: with -target it must not even be tried.
  r.probe.candidates = {"127.0.0.1:" + std::to_string(unused->local_endpoint().port())};
  start(args({"-target", target}), r);

  ASSERT_TRUE(runUntil(ioc, [&] { return log.has("press Enter to show a QR code for pairing a phone"); }));
  EXPECT_EQ(out.text(), "") << "no code without -pair";
  in.write("\n\n\n");
  ASSERT_TRUE(runUntil(ioc, [&] { return invites(out.text()).size() == 3; })) << out.text();
  in.closeWrite();

  auto uris = invites(out.text());
  EXPECT_EQ(std::set<std::string>(uris.begin(), uris.end()).size(), 3u) << "three different codes";
  // The whole output has to equal the three invite texts in order, so any stray text around them
  // fails too.
  std::string expected;
  for (const auto& uri : uris) {
    auto invite = pairing::ParseURI(uri);
    EXPECT_TRUE(invite) << uri;
    if (invite) {
      EXPECT_EQ(invite->Name, "Study PC");
    }
    expected += inviteText(uri);
  }
  EXPECT_EQ(out.text(), expected);

  // Input has ended, the agent serves on, with the target it was given and no follower.
  auto [resp, err] = testing::runUntilDone(ioc, status());
  EXPECT_FALSE(err) << base::str(err);
  EXPECT_EQ(resp.Status ? resp.Status->Target : "", target);
  EXPECT_FALSE(result.has_value());
  // Nobody should be waiting, and a blocking accept would then hang. Non-blocking, it returns an
  // error for an empty backlog and succeeds if the candidate was tried.
  unused->non_blocking(true);
  boost::system::error_code ec;
  unused->accept(ec);
  EXPECT_TRUE(ec) << "the candidate was probed although -target was given";
  EXPECT_EQ(log.count("nothing answers on"), 0);
  EXPECT_EQ(log.count("now forwarding to"), 0);

  ctx.cancel();
  ASSERT_TRUE(runUntil(ioc, [&] { return result.has_value(); }));
  EXPECT_TRUE(result->is(base::ErrCanceled)) << base::str(*result);
  // The control channel is free again.
  EXPECT_TRUE(control::Listen(ioc.get_executor(), addr).has_value());
}

TEST_F(RunTest, PairShowsACodeAtOnceAndWithoutTargetTheDefaultIsUsed) {
  Capture out;
  // The sole candidate is a closed port, so the default is taken; its port 3389 goes with the rdp
  // expected in the invite.
  start(args({"-pair"}), io(out));
  ASSERT_TRUE(runUntil(ioc, [&] { return invites(out.text()).size() == 1; }));
  auto invite = pairing::ParseURI(invites(out.text()).front());
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->Proto, "rdp");
  EXPECT_EQ(log.count("nothing answers on 127.0.0.1:3389 or :5900; is Remote Desktop (or a VNC server) on? Using "
                      "127.0.0.1:3389 for now."),
            1);
  ctx.cancel();
  // Lets run finish while `out` still exists, because its RunIO holds out.file().
  ASSERT_TRUE(runUntil(ioc, [&] { return result.has_value(); }));
}

TEST_F(RunTest, ASecondAgentFailsAtOnceAndShowsNoCode) {
  Capture first;
  start(args({"-target", closedPort()}), io(first));
  ASSERT_TRUE(runUntil(ioc, [&] { return log.has("press Enter to show a QR code for pairing a phone"); }));

  Capture second;
  LogLines secondLog;
  RunIO r = io(second);
  r.logf = secondLog.sink();
  // With the shared pipe the two agents would compete for the same bytes. Here an Enter is already
  // waiting, so an agent that got as far as reading its input would print a code.
  Pipe secondIn;
  r.input = secondIn.r;
  secondIn.write("\n");
  Error err = testing::runUntilDone(ioc, runWith(ctx, args({"-pair", "-target", closedPort()}), r));
  EXPECT_TRUE(base::str(err).starts_with("another Tolvane agent is already running on this computer: "))
      << base::str(err);
  EXPECT_EQ(second.text(), "");
  EXPECT_EQ(secondLog.count("relay control connection lost"), 0);
  EXPECT_EQ(secondLog.count("press Enter"), 0);

  ctx.cancel();
  ASSERT_TRUE(runUntil(ioc, [&] { return result.has_value(); }));
}

TEST_F(RunTest, AnUnreadableIdentityIsTheError) {
  std::ofstream(config / "identity.pem") << "not a key";
  Capture out;
  Error err = testing::runUntilDone(ioc, runWith(ctx, args({"-target", closedPort()}), io(out)));
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.is(base::ErrCanceled)) << base::str(err);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_TRUE(control::Listen(ioc.get_executor(), addr).has_value()) << "nothing was started";
}

}  // namespace
}  // namespace tolvane::agentcmd
