// Placeholder until the timer lands.
#include "shell/timer.h"

namespace avto::timer {
Timer::Timer(std::chrono::milliseconds period) : period_(period) {}
Timer::~Timer() = default;
void Timer::AddTask(std::shared_ptr<ITimer> a) {
  std::lock_guard l(mu_);
  tasks_.push_back(std::move(a));
}
void Timer::Do(TimePoint) {}
void Timer::Stop() {}
void Timer::Loop() {}
}  // namespace avto::timer
