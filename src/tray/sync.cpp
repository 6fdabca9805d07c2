#include "tray/sync.h"

#include <vector>

namespace tolvane::tray {

namespace {

// Signals are few and fire rarely, so they share one lock and one condition: a waiter wakes
// on any firing and looks at the signals it waits for.
std::mutex signalMu;
std::condition_variable signalCV;

}  // namespace

void Signal::fire() {
  {
    std::lock_guard lock(signalMu);
    fired_.store(true);
  }
  signalCV.notify_all();
}

bool Signal::waitFor(Duration d, const Signal* other) const {
  auto any = [&] { return fired() || (other != nullptr && other->fired()); };
  std::unique_lock lock(signalMu);
  return signalCV.wait_for(lock, d, any);
}

void Refresh::signal() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void Refresh::wait(Duration d, const Signal& stop) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return pending_ || stop.fired(); });
  pending_ = false;
}

void Refresh::wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool Refresh::pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

void Tasks::spawn(std::function<void()> f) {
  std::vector<std::thread> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& t : finished) t.join();  // they have returned from their body already
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([f = std::move(f), done] {
                          f();
                          done->store(true);
                        }),
                        done});
}

void Tasks::join() {
  for (;;) {
    std::list<Task> now;
    {
      std::lock_guard lock(mu_);
      now.swap(tasks_);
    }
    if (now.empty()) return;
    for (auto& t : now) t.thread.join();
  }
}

}  // namespace tolvane::tray
