// Cancellation: a shared handle that ends on cancel(), on a deadline, or with its parent.
// Operations under a context register an onCancel callback that aborts their I/O, so a
// blocked read ends at once when the context fires. Callbacks run on the context's executor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace tolvane::base {

namespace detail {
struct ContextState;
}

class Context {
 public:
  // Removes its callback when destroyed; the callback then never runs.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void release();  // unregister now

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };

  // A root context that never ends by itself.
  static Context background(boost::asio::any_io_executor ex);

  Context withCancel() const;
  Context withTimeout(std::chrono::nanoseconds d) const;

  // Ends the context (and its children) with ErrCanceled; safe from any thread. done() and
  // err() see the end at once; the callbacks run on the executor (here and now when called
  // on its thread, else posted to it).
  void cancel() const;
  bool done() const;
  // When the context will end by itself (its own or an ancestor's deadline), if ever.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error err() const;
  // Runs f once when the context ends (on the executor's thread), or at once, here, if it
  // has ended already. Callers check done() after registering and before they wait.
  // A registration released (or destroyed) before f has started keeps f from running.
  [[nodiscard]] Registration onCancel(std::function<void()> f) const;

  boost::asio::any_io_executor executor() const;

  // Waits until the context ends; returns its error.
  boost::asio::awaitable<Error> wait() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  Context child() const;
  std::shared_ptr<detail::ContextState> s_;
};

// Waits for d or until ctx ends: ok after the full wait, ctx.err() when cut short.
boost::asio::awaitable<Result<void>> sleep(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace tolvane::base
