#include "base/timer.h"

#include <system_error>

namespace avto::base::timer {

Timer::Timer(std::chrono::milliseconds period) : period_(period) {
  loop_ = std::thread([this] { Loop(); });
}

Timer::~Timer() {
  {
    MutexLock lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Timer::AddTask(std::shared_ptr<ITimer> action) {
  MutexLock lock(mu_);
  tasks_.push_back(std::move(action));
}

void Timer::Do(TimePoint tick) {
  MutexLock lock(mu_);
  for (const auto& action : tasks_) {
    try {
      std::thread([action, tick] { action->TimerAction(tick); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the action runs on the timer's own thread rather than not at all.
      action->TimerAction(tick);
    }
  }
}

void Timer::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void Timer::Loop() {
  using Steady = std::chrono::steady_clock;
  auto next = Steady::now() + period_;
  mu_.lock();
  while (!ending_) {
    if (stopped_) {
      // No more ticks; wait only for the destructor.
      cv_.wait(mu_, [this]() REQUIRES(mu_) { return ending_; });
      break;
    }
    if (cv_.wait_until(mu_, next, [this]() REQUIRES(mu_) { return ending_ || stopped_; })) {
      continue;
    }
    mu_.unlock();
    Do(SysClock::now());
    mu_.lock();
    // Like a ticker, drop the ticks that were missed (a suspended machine) instead of
    // delivering them in a burst.
    auto now = Steady::now();
    next += period_;
    if (next <= now) next = now + period_;
  }
  mu_.unlock();
}

}  // namespace avto::base::timer
