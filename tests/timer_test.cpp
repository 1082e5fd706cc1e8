#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace avto::base::timer {
namespace {
using namespace std::chrono_literals;

// Records the ticks it was run with; optionally blocks until released.
class Recorder : public ITimer {
 public:
  explicit Recorder(bool blocking = false) : blocking_(blocking) {}

  void TimerAction(TimePoint tick) override {
    {
      std::lock_guard lock(mu_);
      ticks_.push_back(tick);
    }
    cv_.notify_all();
    if (blocking_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
  }

  std::vector<TimePoint> Ticks() {
    std::lock_guard lock(mu_);
    return ticks_;
  }
  size_t Count() { return Ticks().size(); }

  // Waits (generously) until the action ran at least n times.
  bool WaitFor(size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ticks_.size() >= n; });
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool blocking_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> ticks_;
  bool released_ = false;
};

TEST(Timer, DoStartsEveryActionWithTheTick) {
  Timer t(1h);  // no tick of its own during the test
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  t.AddTask(a);
  t.AddTask(b);
  TimePoint first = FromUnixSeconds(1700000000);
  t.Do(first);
  ASSERT_TRUE(a->WaitFor(1));
  ASSERT_TRUE(b->WaitFor(1));

  // An action added between ticks runs from the next tick on.
  auto late = std::make_shared<Recorder>();
  t.AddTask(late);
  TimePoint second = first + 1h;
  t.Do(second);
  ASSERT_TRUE(a->WaitFor(2));
  ASSERT_TRUE(b->WaitFor(2));
  ASSERT_TRUE(late->WaitFor(1));
  EXPECT_EQ(a->Ticks(), (std::vector<TimePoint>{first, second}));
  EXPECT_EQ(late->Ticks(), (std::vector<TimePoint>{second}));
}

TEST(Timer, TicksRunEveryAction) {
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  Timer t(50ms);
  t.AddTask(a);
  t.AddTask(b);
  EXPECT_TRUE(a->WaitFor(2));
  EXPECT_TRUE(b->WaitFor(2));
}

TEST(Timer, SlowActionDoesNotDelayTheOthers) {
  auto slow = std::make_shared<Recorder>(/*blocking=*/true);
  auto fast = std::make_shared<Recorder>();
  Timer t(50ms);
  t.AddTask(slow);
  t.AddTask(fast);
  ASSERT_TRUE(slow->WaitFor(1));
  // The first run of the slow action is still blocked, yet the next one keeps ticking.
  EXPECT_TRUE(fast->WaitFor(3));
  slow->Release();
}

TEST(Timer, NothingRunsAfterStop) {
  auto a = std::make_shared<Recorder>();
  Timer t(50ms);
  t.AddTask(a);
  ASSERT_TRUE(a->WaitFor(1));
  t.Stop();
  TimePoint stopped = SysClock::now();
  std::this_thread::sleep_for(1s);  // twenty periods
  // A tick that was already under way when Stop came may still carry a later time stamp;
  // any further one would be a tick after Stop.
  int after = 0;
  for (TimePoint tick : a->Ticks()) after += tick > stopped;
  EXPECT_LE(after, 1);

  // Do still works by hand: the actions stay registered.
  size_t before = a->Count();
  t.Do(SysClock::now());
  EXPECT_TRUE(a->WaitFor(before + 1));
}

TEST(Timer, DestructorEndsTheLoopPromptly) {
  auto a = std::make_shared<Recorder>();
  {
    Timer t(1h);
    t.AddTask(a);
  }  // would hang for an hour if the loop were not woken
  {
    Timer t(1h);
    t.Stop();
  }
  EXPECT_EQ(a->Count(), 0u);  // nothing runs at creation
}

}  // namespace
}  // namespace avto::base::timer
