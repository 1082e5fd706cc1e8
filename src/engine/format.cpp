/*
 * Converts dates between the typed form DD.MM.YYYY and the stored form YYYYMMDD. Both directions
 * check fixed-width digit runs with Digits and a real calendar day with CheckYmd. Moments are
 * formatted in local time through localtime_r.
 */
#include "engine/format.h"

#include <time.h>

#include <fmt/format.h>

namespace avto::engine {
namespace {

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  // Running past the end yields nothing, so callers can read fields before checking the length.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // "07" gives 0 × 10 + 7 = 7.
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool IsLeap(int y) {
  // 2024 and 2000 are leap years; 1900 is not.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12; CheckYmd checks it before calling here.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

struct Ymd {
  int y = 0, m = 0, d = 0;
};

// Checks the ranges; returns the failure text or "".
std::string CheckYmd(const Ymd& v) {
  if (v.m < 1 || v.m > 12) return "month out of range";
  if (v.d < 1 || v.d > DaysIn(v.m, v.y)) return "day out of range";
  return "";
}

}  // namespace

Result<std::string> TypedToStoredDate(std::string_view typed) {
  auto day = Digits(typed, 0, 2);
  auto month = Digits(typed, 3, 2);
  auto year = Digits(typed, 6, 4);
  // "31.02.2024" passes this test and then fails the day range, since February 2024 has 29 days.
  if (typed.size() != 10 || typed[2] != '.' || typed[5] != '.' || !day || !month || !year) {
    return Error(fmt::format("parsing time \"{}\" as \"02.01.2006\": cannot parse", typed));
  }
  Ymd v{*year, *month, *day};
  if (std::string why = CheckYmd(v); !why.empty()) {
    return Error(fmt::format("parsing time \"{}\": {}", typed, why));
  }
  // Zero-padded, so 5.3.2024 becomes "20240305".
  return fmt::format("{:04}{:02}{:02}", v.y, v.m, v.d);
}

std::optional<std::string> StoredToTypedDate(std::string_view stored) {
  if (stored.size() != 8) return std::nullopt;
  auto year = Digits(stored, 0, 4);
  auto month = Digits(stored, 4, 2);
  auto day = Digits(stored, 6, 2);
  if (!year || !month || !day) return std::nullopt;
  Ymd v{*year, *month, *day};
  if (!CheckYmd(v).empty()) return std::nullopt;
  // The digits as they stand, reordered: DD.MM.YYYY.
  std::string out;
  out.reserve(10);
  // The stored substrings are reordered as they stand instead of reformatting the parsed numbers.
  out.append(stored.substr(6, 2)).append(1, '.').append(stored.substr(4, 2)).append(1, '.');
  out.append(stored.substr(0, 4));
  return out;
}

std::string StoredDateOf(TimePoint t) {
  time_t secs = SysClock::to_time_t(t);
  struct tm tm {};
  // The reentrant form fills this local tm instead of a shared one.
  localtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string MomentText(int64_t seconds) {
  time_t secs = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // Only the last two digits of the year are shown, so 2024 becomes 24.
  return fmt::format("{:02}.{:02}.{:02} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1,
                     (tm.tm_year + 1900) % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace avto::engine
