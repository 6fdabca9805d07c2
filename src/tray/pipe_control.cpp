/*
 * Lets ordinary threads make blocking control calls on top of asynchronous code. Each call starts
 * a coroutine on the one io thread and waits on a future that its completion handler fulfils.
 * Calls from several threads can overlap, since the coroutines share that thread without blocking
 * it.
 */
#include "tray/pipe_control.h"

#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>

namespace tolvane::tray {

namespace asio = boost::asio;
using base::Error;

// The members are built in declaration order: the work guard must exist before the thread starts,
// or run() would find nothing to do and return.
PipeControl::PipeControl(std::string addr, Duration deadline, std::size_t maxResponse)
    : addr_(std::move(addr)),
      deadline_(deadline),
      maxResponse_(maxResponse),
      work_(asio::make_work_guard(io_)),
      thread_([this] { io_.run(); }) {}

// stop() makes run() return even with operations outstanding, so the join doesn't wait out a
// call's deadline.
PipeControl::~PipeControl() {
  work_.reset();
  io_.stop();
  thread_.join();
}

// Must not be called on the io thread: get() would block the thread that has to produce the
// answer.
std::pair<control::Response, Error> PipeControl::call(control::Request req) {
  using Answer = std::pair<control::Response, Error>;
  auto answer = std::make_shared<std::promise<Answer>>();
  auto got = answer->get_future();
  asio::co_spawn(
      io_,
      [this, req = std::move(req)]() -> asio::awaitable<Answer> {
        base::Context ctx = base::Context::background(io_.get_executor()).withTimeout(deadline_);
        co_return co_await control::Call(ctx, addr_, req, maxResponse_);
      },
      [answer](std::exception_ptr e, Answer a) {
        if (e) {
          // Programming errors and exhausted memory surface as exceptions; the tray shows them
          // like any other failed call instead of ending.
          std::string text = "control call failed";
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            text += ": ";
            text += x.what();
          } catch (...) {
          }
          answer->set_value(Answer{control::Response{}, Error::make(text)});
          return;
        }
        answer->set_value(std::move(a));
      });
  return got.get();
}

}  // namespace tolvane::tray
