// The fixed "today" of the fleet control tests and the dates around it.
#pragma once

#include <chrono>
#include <string>

#include "core/clock.h"
#include "modules/fleet/calendar.h"

namespace avto::test {

// Noon UTC: the local date is the UTC date in every zone within 12 hours of it, and days to
// a midnight are whole days and a half, so the answers do not depend on the zone.
inline const modules::fleet::Date kToday = std::chrono::year(2025) / std::chrono::March / 15;
inline const TimePoint kNow = TimePoint(std::chrono::sys_days(kToday)) + std::chrono::hours(12);

// The date n days from today as stored (YYYYMMDD) and as typed (DD.MM.YYYY).
inline std::string Day(int n) {
  return modules::fleet::StoredOf(
      modules::fleet::Date{std::chrono::sys_days(kToday) + std::chrono::days(n)});
}
inline std::string Typed(int n) {
  return modules::fleet::TypedOf(
      modules::fleet::Date{std::chrono::sys_days(kToday) + std::chrono::days(n)});
}

}  // namespace avto::test
