// Small synchronisation pieces of the tray, whose tasks are threads: a one-time signal, the
// one-slot refresh queue of the polling loop, and a group of tasks that can be waited for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace tolvane::tray {

using base::Duration;

// Fires once and stays fired. Firing and asking are safe from any thread.
class Signal {
 public:
  void fire();
  bool fired() const { return fired_.load(); }
  // Waits until this signal or `other` (if given) has fired, or d has passed. True when one
  // of them has fired.
  bool waitFor(Duration d, const Signal* other = nullptr) const;

 private:
  std::atomic<bool> fired_{false};
};

// A queue that holds at most one pending signal: signal() never waits and does nothing when
// one is pending already, so any number of signals while nobody waits collapse into one.
class Refresh {
 public:
  void signal();
  // Waits until a signal is pending (and takes it), d has passed, or `stop` has fired.
  void wait(Duration d, const Signal& stop);
  // Wakes a waiter so it looks at its stop signal again.
  void wake();
  // Whether a signal waits to be taken.
  bool pending();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Threads started for actions and watchers; join() waits for all of them, including those
// that the tasks start themselves.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { join(); }

  void spawn(std::function<void()> f);
  void join();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tolvane::tray
