/*
 * Converts between stored YYYYMMDD text, typed DD.MM.YYYY text and chrono year_month_day, and does
 * the date arithmetic of the control lists. Stored texts are eight zero-padded digits, so
 * comparing them byte by byte orders them by date, which is what WindowLimit and InWindow rely on.
 */
#include "modules/fleet/calendar.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "sys/sys.h"

namespace avto::modules::fleet {

using namespace std::chrono;

std::optional<Date> ParseStored(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  int v[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  size_t at = 0;
  // Digits fill year, month and day by widths 4, 2, 2: "20240229" gives 2024, 2, 29, which ok()
  // accepts in a leap year, while "20230229" fails ok().
  for (int part = 0; part < 3; ++part) {
    for (int k = 0; k < widths[part]; ++k, ++at) {
      if (s[at] < '0' || s[at] > '9') return std::nullopt;
      v[part] = v[part] * 10 + (s[at] - '0');
    }
  }
  const Date d{year{v[0]}, month{static_cast<unsigned>(v[1])}, day{static_cast<unsigned>(v[2])}};
  if (!d.ok()) return std::nullopt;
  return d;
}

std::string TypedOf(const Date& d) {
  return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(d.day()),
                     static_cast<unsigned>(d.month()), static_cast<int>(d.year()));
}

std::string StoredOf(const Date& d) {
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

Date LocalDate(TimePoint t) {
  const std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  // Fills tm in the local zone, where tm_year counts from 1900 and tm_mon from 0, hence the
  // corrections below.
  localtime_r(&secs, &tm);
  return Date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
              day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string WindowLimit(TimePoint now) {
  // Adding days through sys_days rolls over month and year ends: a local 15 December gives 14
  // January of the next year.
  return StoredOf(Date{sys_days(LocalDate(now)) + days(30)});
}

bool InWindow(std::string_view stored, std::string_view limit) {
  // The length check comes first because an empty or short text compares below any limit and would
  // otherwise count as due.
  return stored.size() == 8 && stored < limit;
}

int64_t DaysLeft(const Date& d, TimePoint now) {
  const int y = static_cast<int>(d.year());
  // Moments outside these years do not fit the clock's range, and are never today.
  if (y >= 1900 && y <= 2200 && sys::EqualDate(TimePoint(sys_days(d)), now)) return 0;
  // Seconds from now to midnight UTC of d: with now at noon UTC the day before, 43200 seconds give
  // 0.5 days, rounded up to 1; at noon UTC the day after, -1.5 rounds up to -1.
  double secs = static_cast<double>(sys_days(d).time_since_epoch().count()) * 86400.0 -
                duration<double>(now.time_since_epoch()).count();
  // A span of time saturates at about 292 years (signed 64-bit nanoseconds), so far-off dates give
  // a bounded count.
  constexpr double kMaxSpan = 9223372036.854775807;
  secs = std::clamp(secs, -kMaxSpan, kMaxSpan);
  return static_cast<int64_t>(std::ceil(secs / 3600.0 / 24.0));
}

std::optional<Date> AddMonths(const Date& d, int64_t months) {
  const int64_t from = static_cast<int64_t>(static_cast<int>(d.year())) * 12 +
                       (static_cast<unsigned>(d.month()) - 1);
  // Bounding months first keeps from + months far from int64 overflow.
  if (months > 12 * 10000 || months < -12 * 10000) return std::nullopt;
  const int64_t total = from + months;
  // total counts months from year 0: 12 is January of year 1, and 120000 is January of year 10000.
  if (total < 12 || total >= 12 * 10000) return std::nullopt;
  const year y{static_cast<int>(total / 12)};
  const month m{static_cast<unsigned>(total % 12 + 1)};
  const day last = year_month_day_last{y, month_day_last{m}}.day();
  return Date{y, m, std::min(d.day(), last)};
}

}  // namespace avto::modules::fleet
