// The periodic measurement of the disk usage of changed workspaces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/timer.h"
#include "core/clock.h"

namespace avto::pool {
class Pool;
}

namespace avto::modules::admin {

// How often the administration module measures the workspaces.
inline constexpr std::chrono::hours kDiskUsagePeriod{3};

// On each tick: every open workspace marked as changed gets its folder size measured and
// stored as the size of its database, and loses the mark; the action pauses between two
// workspaces so that a service with many of them does not load the disk in one burst.
class AdminAction : public base::timer::ITimer {
 public:
  explicit AdminAction(pool::Pool& pool, std::chrono::milliseconds pause = std::chrono::seconds(5));

  void TimerAction(TimePoint tick) override;
  // Ends a run in progress at its next workspace and waits for it; later ticks do nothing.
  void Stop();

 private:
  pool::Pool& pool_;
  const std::chrono::milliseconds pause_;
  std::mutex mu_;
  std::condition_variable cv_;  // signals stopped_ and running_
  bool stopped_ = false;        // guarded by mu_
  int running_ = 0;             // runs in progress, guarded by mu_
};

}  // namespace avto::modules::admin
