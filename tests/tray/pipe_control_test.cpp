// The tray's control client against real agents on the local control channel: a good one,
// none at all, and ones whose answers are broken.
#include "tray/pipe_control.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "tray/view.h"

namespace tolvane::tray::testing {
namespace {

namespace asio = boost::asio;

std::string trayAddr() {
  // The process number separates concurrent test programs and the counter separates calls within
  // one, so process 4711 gets names ending in 4711-0, then 4711-1.
  static std::atomic<int> n{0};
  return fmt::format("tolvane-tray-test-{}-{}", ::getpid(), n++);
}

// Set the fields before handing this to a TestAgent: its thread reads them without a lock.
class ScriptedHandler : public control::Handler {
 public:
  control::Status state;
  std::vector<Device> devices;
  asio::awaitable<control::Status> Status() override { co_return state; }
  asio::awaitable<base::Result<control::Invitation>> Pair() override { co_return Error::make("not here"); }
  asio::awaitable<base::Result<std::vector<Device>>> Devices() override { co_return devices; }
  asio::awaitable<base::Result<std::vector<Device>>> Revoke(std::string) override { co_return std::vector<Device>{}; }
};

// An agent on its own thread: the real server with a handler, or a raw one that reads the
// request and writes fixed bytes (or nothing, holding the connection) before closing.
class TestAgent {
 public:
  explicit TestAgent(std::shared_ptr<control::Handler> h) {
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    start();
    asio::co_spawn(io_, control::Serve(root_, ln_, std::move(h)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  TestAgent(std::string reply, bool silent) : reply_(std::move(reply)), silent_(silent) {
    start();
    asio::co_spawn(io_, raw(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestAgent() {
    asio::post(io_, [this] { root_.cancel(); ln_->close(); });
    // Stopping makes run() return even with an accept or a held connection still pending;
    // otherwise the join could wait forever. The join must come before the members the thread uses
    // are destroyed.
    io_.stop();
    thread_.join();
  }
  const std::string addr = trayAddr();

 private:
  void start() {
    auto ln = control::Listen(io_.get_executor(), addr);
    EXPECT_TRUE(ln.has_value()) << ln.error().text();
    ln_ = *ln;
  }
  asio::awaitable<void> raw() {
    for (;;) {
      auto conn = co_await ln_->accept();
      // A failed accept, as after the listener closes, ends the loop.
      if (!conn) co_return;
      char buf[512];
      (void)co_await (*conn)->readSome(buf);
      if (silent_) {
        // Keeping the connection alive leaves the client waiting until its own deadline; dropped
        // here, it would look like a closed connection instead.
        held_.push_back(std::move(*conn));
        continue;
      }
      (void)co_await (*conn)->writeAll(reply_);
      (*conn)->close();
    }
  }
  // Declared before the context, listener and held connections, so it outlives them on
  // destruction.
  asio::io_context io_;
  base::Context root_ = base::Context::background(io_.get_executor()).withCancel();
  std::shared_ptr<control::Listener> ln_;
  std::string reply_;
  bool silent_ = false;
  std::vector<std::unique_ptr<control::Conn>> held_;
  std::thread thread_;
};

TEST(PipeControl, PollsARealAgent) {
  auto h = std::make_shared<ScriptedHandler>();
  h->state = status("DESK");
  Device late{"Pixel 8", "aaaaaaaa", at("2030-01-31T22:30:00Z")};
  Device early{"iPad", "bbbbbbbb", at("2029-12-05T10:00:00Z")};
  // Handed over with the 2030 time first; the view must list the 2029 one first.
  h->devices = {late, early};
  TestAgent agent(h);
  PipeControl control(agent.addr);
  FakeServices services;
  View v = poll(control, services);
  EXPECT_FALSE(v.err) << v.err.text();
  ASSERT_TRUE(v.status);
  EXPECT_EQ(*v.status, h->state);
  EXPECT_EQ(v.devices, (std::vector<Device>{early, late}));
  EXPECT_EQ(stateOf(v), State::Online);
}

TEST(PipeControl, NoAgentIsNotRunning) {
  // Nothing listens on this fresh name, so the connection itself fails.
  PipeControl control(trayAddr());
  FakeServices services;
  services.installed = true;
  View v = poll(control, services);
  EXPECT_TRUE(v.err.is(control::ErrNotRunning));
  // Only when no agent is found does the poll ask whether the service is installed; the yes set
  // above selects ServiceNotRunning.
  EXPECT_EQ(services.asked, 1);
  EXPECT_EQ(stateOf(v), State::ServiceNotRunning);
}

TEST(PipeControl, BrokenAnswersShowTheAgentAsNotResponding) {
  struct Case {
    std::string what;
    std::string reply;
    bool silent;
    std::string err;  // what the error's text begins with; empty: no error
  };
  // The empty object is valid JSON without a status, so it gives no error yet still counts as not
  // responding. Closing with no bytes sent reads as EOF, closing midway as unexpected EOF. The
  // oversized text carries 3 << 20, or 3145728, filler characters.
  const Case cases[] = {
      {"not JSON", "hello\n", false, "invalid JSON: "},
      {"an error member", R"({"error":"the agent is shutting down"})" "\n", false, "the agent is shutting down"},
      {"no status record", "{}\n", false, ""},
      {"a status of the wrong type", R"({"status":"up"})" "\n", false, "json: cannot unmarshal"},
      {"a member of the wrong type", R"({"status":{"online":"yes"}})" "\n", false, "json: cannot unmarshal"},
      {"closed without an answer", "", false, "EOF"},
      {"cut short", R"({"status":{"online":tr)", false, "unexpected EOF"},
      {"oversized", R"({"error":")" + std::string(3 << 20, 'x') + "\"}\n", false, "message too large"},
      {"silent until the deadline", "", true, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestAgent agent(c.reply, c.silent);
    // The short deadline keeps the silent case from holding up the test.
    PipeControl control(agent.addr, 300ms);
    FakeServices services;
    services.installed = true;
    View v = poll(control, services);
    EXPECT_FALSE(v.status);
    // Something accepted the connection, so the installed service is not consulted even though it
    // is set to true.
    EXPECT_EQ(services.asked, 0);
    EXPECT_EQ(stateOf(v), State::NotResponding);
    // An empty prefix would match any text, so the case without an error needs its own check.
    if (c.err.empty()) {
      EXPECT_FALSE(v.err) << v.err.text();
    } else {
      EXPECT_TRUE(v.err);
      EXPECT_EQ(v.err.text().substr(0, c.err.size()), c.err) << v.err.text();
    }
  }
}

}  // namespace
}  // namespace tolvane::tray::testing
