#include "base/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wake_event.h"

namespace asio = boost::asio;

namespace tolvane::base {

namespace {
bool onExecutorThread(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}
}  // namespace

namespace detail {

// What a context keeps: its end, its callbacks, and its live children. A context ends at
// once, on any thread (done() and err() see it straight away, and so do its children);
// its callbacks run on its executor.
struct ContextState : std::enable_shared_from_this<ContextState> {
  explicit ContextState(asio::any_io_executor e) : ex(std::move(e)) {}
  ~ContextState() {
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(parentID);
    }
  }

  asio::any_io_executor ex;
  std::atomic<bool> isDone{false};
  std::mutex mu;
  Error error;                                                // guarded by mu
  std::uint64_t nextID = 0;                                   // guarded by mu
  std::map<std::uint64_t, std::function<void()>> cbs;         // guarded by mu; not yet run
  std::map<std::uint64_t, std::weak_ptr<ContextState>> children;  // guarded by mu
  std::shared_ptr<ContextState> parent;  // kept alive (with its deadline) while we live
  std::uint64_t parentID = 0;            // our key in parent->children
  std::unique_ptr<asio::steady_timer> timer;                  // the deadline, if any
  std::optional<std::chrono::steady_clock::time_point> deadline;  // own or inherited; set once

  // Ends this context and its descendants with why; collects those that ended now.
  void end(const Error& why, std::vector<std::shared_ptr<ContextState>>& ended) {
    std::map<std::uint64_t, std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lock(mu);
      if (isDone.load()) return;
      error = why;
      isDone.store(true);
      kids.swap(children);
    }
    ended.push_back(shared_from_this());
    for (auto& [id, weak] : kids) {
      if (auto k = weak.lock()) k->end(why, ended);
    }
  }

  // Runs the callbacks one at a time, so one released meanwhile never runs.
  void runCallbacks() {
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mu);
        if (cbs.empty()) return;
        auto it = cbs.begin();
        f = std::move(it->second);
        cbs.erase(it);
      }
      f();
    }
  }

  void fire(const Error& why) {
    std::vector<std::shared_ptr<ContextState>> ended;
    end(why, ended);
    for (auto& s : ended) {
      if (onExecutorThread(s->ex)) {
        s->runCallbacks();
      } else {
        asio::post(s->ex, [s] { s->runCallbacks(); });
      }
    }
  }
};

}  // namespace detail

using detail::ContextState;

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.state_.reset();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.state_.reset();
  }
  return *this;
}

Context::Registration::~Registration() { release(); }

void Context::Registration::release() {
  if (auto s = state_.lock()) {
    std::function<void()> drop;  // destroyed after the lock: it may own other contexts
    std::lock_guard lock(s->mu);
    if (auto it = s->cbs.find(id_); it != s->cbs.end()) {
      drop = std::move(it->second);
      s->cbs.erase(it);
    }
  }
  state_.reset();
}

Context Context::background(asio::any_io_executor ex) {
  return Context(std::make_shared<ContextState>(std::move(ex)));
}

Context Context::child() const {
  auto c = std::make_shared<ContextState>(s_->ex);
  c->deadline = s_->deadline;
  Error why;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->isDone.load()) {
      c->parent = s_;
      c->parentID = ++s_->nextID;
      s_->children.emplace(c->parentID, c);
      return Context(std::move(c));
    }
    why = s_->error;
  }
  // A parent that has ended already hands its end down at once.
  c->fire(why);
  return Context(std::move(c));
}

Context Context::withCancel() const { return child(); }

Context Context::withTimeout(std::chrono::nanoseconds d) const {
  Context c = child();
  // now + d, held at the end of the clock's range for very long timeouts.
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  auto at = d >= room ? std::chrono::steady_clock::time_point::max()
                      : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  if (!c.s_->deadline || at < *c.s_->deadline) c.s_->deadline = at;
  if (c.done()) return c;
  if (d <= std::chrono::nanoseconds::zero()) {
    c.s_->fire(ErrDeadlineExceeded);
    return c;
  }
  c.s_->timer = std::make_unique<asio::steady_timer>(c.s_->ex);
  c.s_->timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
  std::weak_ptr<ContextState> weak = c.s_;
  c.s_->timer->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->fire(ErrDeadlineExceeded);
  });
  // Stop the timer as soon as the context ends some other way, so nothing stays queued.
  // The callback lives as long as the state, which owns the timer.
  std::lock_guard lock(c.s_->mu);
  if (!c.s_->isDone.load()) {
    c.s_->cbs.emplace(++c.s_->nextID, [timer = c.s_->timer.get()] { timer->cancel(); });
  }
  return c;
}

void Context::cancel() const { s_->fire(ErrCanceled); }

bool Context::done() const { return s_->isDone.load(); }

std::optional<std::chrono::steady_clock::time_point> Context::deadline() const { return s_->deadline; }

Error Context::err() const {
  if (!s_->isDone.load()) return Error();
  std::lock_guard lock(s_->mu);
  return s_->error;
}

Context::Registration Context::onCancel(std::function<void()> f) const {
  Registration reg;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->isDone.load()) {
      reg.id_ = ++s_->nextID;
      reg.state_ = s_;
      s_->cbs.emplace(reg.id_, std::move(f));
      return reg;
    }
  }
  f();
  return reg;
}

asio::any_io_executor Context::executor() const { return s_->ex; }

asio::awaitable<Error> Context::wait() const {
  WakeEvent ended(s_->ex);
  auto reg = onCancel([&ended] { ended.notify(); });
  co_await ended.wait();
  co_return err();
}

asio::awaitable<Result<void>> sleep(const Context& ctx, std::chrono::nanoseconds d) {
  asio::steady_timer t(ctx.executor(), std::chrono::duration_cast<asio::steady_timer::duration>(d));
  auto reg = ctx.onCancel([&t] { t.cancel(); });
  if (ctx.done()) co_return ctx.err();
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ctx.done()) co_return ctx.err();
  co_return ok();
}

}  // namespace tolvane::base
