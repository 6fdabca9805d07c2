// What the control channel tests share: a fake handler, an agent serving it, raw exchanges.
#pragma once

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "control/control.h"
#include "control/transport.h"

// ASSERT_* returns, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                  \
  do {                                        \
    if (!(cond)) {                            \
      ADD_FAILURE() << "expected: " #cond;    \
      co_return;                              \
    }                                         \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace tolvane::control::testing {

using namespace std::chrono_literals;
using base::Context;
using base::Error;

// An address no other test run uses: a random part per run, a counter per call.
std::string uniqueAddr() {
  static const auto run = std::random_device{}();
  static std::atomic<int> n{0};
  return fmt::format("tolvane-test-{:08x}-{}", run, n++);
}

// Whether the system itself keeps a second listener off an address that one holds. Wine lets a
// second first instance of a named pipe through; there the listener's request for the first
// instance is what the tests can see (control_win_test.cpp).
bool systemRefusesSecondListener();

base::Time at(std::string_view rfc3339) { return *base::parseRFC3339(rfc3339); }

// Runs body on a fresh io_context until everything it started has ended.
void runIO(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io);
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished);
}

class FakeHandler : public Handler {
 public:
  control::Status status;
  Result<Invitation> invitation = Invitation{};
  Result<std::vector<Device>> devices = std::vector<Device>{};
  Result<std::vector<Device>> removed = std::vector<Device>{};
  std::vector<std::string> revokeCalls;

  asio::awaitable<control::Status> Status() override { co_return status; }
  asio::awaitable<Result<Invitation>> Pair() override { co_return invitation; }
  asio::awaitable<Result<std::vector<Device>>> Devices() override { co_return devices; }
  asio::awaitable<Result<std::vector<Device>>> Revoke(std::string match) override {
    revokeCalls.push_back(match);
    co_return removed;
  }
};

// An agent serving a FakeHandler on its own address for the length of one test body.
struct Agent {
  std::string addr = uniqueAddr();
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  base::Duration limit = serverDeadline;
  Result<void> served = Error::make("still serving");

  // Starts serving, runs body, stops serving.
  asio::awaitable<void> around(asio::io_context& io, std::function<asio::awaitable<void>(Context)> body) {
    Context root = Context::background(io.get_executor());
    Context serving = root.withCancel();
    auto ln = Listen(io.get_executor(), addr);
    EXPECT_TRUE(ln.has_value()) << ln.error().text();
    if (!ln) co_return;
    asio::co_spawn(
        io,
        [this, serving, l = *ln]() -> asio::awaitable<void> {
          served = co_await Serve(serving, l, handler, limit);
        },
        asio::detached);
    co_await body(root);
    serving.cancel();
  }
};

// Sends raw bytes and reads everything the agent writes back until it closes.
asio::awaitable<std::string> rawExchange(Context ctx, std::string addr, std::string request) {
  auto conn = co_await dial(ctx, addr);
  EXPECT_TRUE(conn.has_value()) << conn.error().text();
  if (!conn) co_return "";
  (void)co_await (*conn)->writeAll(request);
  std::string got;
  char buf[512];
  for (;;) {
    auto n = co_await (*conn)->readSome(buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(base::ErrEOF)) << n.error().text();
      break;
    }
    got.append(buf, *n);
  }
  co_return got;
}

}  // namespace tolvane::control::testing
