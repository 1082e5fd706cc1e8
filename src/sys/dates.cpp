// Calendar-date comparisons in local time.
#include <ctime>
#include <tuple>

#include "sys/sys.h"

namespace avto::sys {
namespace {

// (year, month, day) of a moment in the local time zone.
std::tuple<int, int, int> LocalDate(TimePoint t) {
  std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {tm.tm_year, tm.tm_mon, tm.tm_mday};
}

}  // namespace

bool AfterNow(TimePoint a, TimePoint b) {
  return LocalDate(a) > LocalDate(b);
}

bool EqualDate(TimePoint a, TimePoint b) {
  return LocalDate(a) == LocalDate(b);
}

}  // namespace avto::sys
