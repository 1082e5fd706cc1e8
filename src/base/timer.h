// A periodic dispatcher: every tick starts each registered action on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"

namespace avto::base::timer {

// A periodic action.
class ITimer {
 public:
  virtual ~ITimer() = default;
  virtual void TimerAction(TimePoint tick) = 0;
};

// An action that runs `run` until Detach: for an owner that may be destroyed while its timer
// still holds the action (a tick can start it on a detached thread after the owner is gone).
// Detach waits for a run in progress, so once it returns `run` never runs again.
class DetachableAction : public ITimer {
 public:
  explicit DetachableAction(std::function<void()> run) : run_(std::move(run)) {}
  void TimerAction(TimePoint) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (run_) run_();
  }
  void Detach() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    run_ = nullptr;
  }

 private:
  Mutex mu_;  // held while run_ runs
  std::function<void()> run_ GUARDED_BY(mu_);
};

class Timer {
 public:
  // Starts the tick loop; the first tick comes one period from now.
  explicit Timer(std::chrono::milliseconds period);
  // Stops the loop and waits for it (actions already started run to their end on their own).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Adds an action; it runs from the next tick on.
  void AddTask(std::shared_ptr<ITimer> action) EXCLUDES(mu_);
  // Starts every registered action, in registration order, each on a new thread (on the
  // calling thread when no thread can be started).
  void Do(TimePoint tick) EXCLUDES(mu_);
  // No tick comes any more; the registered actions stay.
  void Stop() EXCLUDES(mu_);

 private:
  void Loop() EXCLUDES(mu_);

  const std::chrono::milliseconds period_;
  Mutex mu_;
  std::condition_variable_any cv_;  // signals stopped_ and ending_
  std::vector<std::shared_ptr<ITimer>> tasks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;  // the loop must return
  std::thread loop_;                     // set by the constructor, joined by the destructor
};

}  // namespace avto::base::timer
