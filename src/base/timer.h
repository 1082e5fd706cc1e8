// A periodic dispatcher: every tick starts each registered action on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"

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
  void TimerAction(TimePoint) override {
    std::lock_guard lock(mu_);
    if (run_) run_();
  }
  void Detach() {
    std::lock_guard lock(mu_);
    run_ = nullptr;
  }

 private:
  std::mutex mu_;  // guards run_ and is held while it runs
  std::function<void()> run_;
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
  void AddTask(std::shared_ptr<ITimer> action);
  // Starts every registered action, in registration order, each on a new thread (on the
  // calling thread when no thread can be started).
  void Do(TimePoint tick);
  // No tick comes any more; the registered actions stay.
  void Stop();

 private:
  void Loop();

  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;                  // signals stopped_ and ending_
  std::vector<std::shared_ptr<ITimer>> tasks_;  // guarded by mu_
  bool stopped_ = false;                        // guarded by mu_
  bool ending_ = false;                         // guarded by mu_; the loop must return
  std::thread loop_;                            // set by the constructor, joined by the destructor
};

}  // namespace avto::base::timer
