// The current time, replaceable where tests need to pretend another moment.
#pragma once

#include <chrono>
#include <functional>

namespace avto {

using SysClock = std::chrono::system_clock;
using TimePoint = SysClock::time_point;

// A source of "now". Components that act on dates (log archiving, sign-in delay, expiry of
// tasks and temporary files) hold one, defaulting to the system clock.
using NowFn = std::function<TimePoint()>;

inline TimePoint SystemNow() {
  return SysClock::now();
}

// Seconds since 1970-01-01 UTC.
inline long long UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline TimePoint FromUnixSeconds(long long s) {
  return TimePoint(std::chrono::seconds(s));
}

}  // namespace avto
