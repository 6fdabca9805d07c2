// Work that must happen however a scope or a coroutine is left (return, exception, its frame
// destroyed): cancel a context, abort a connection, release a slot.
//   auto end = base::onExit([ctx] { ctx.cancel(); });
#pragma once

#include <utility>

namespace tolvane::base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

template <class F>
ScopeExit<F> onExit(F f) {
  return ScopeExit<F>(std::move(f));
}

}  // namespace tolvane::base
