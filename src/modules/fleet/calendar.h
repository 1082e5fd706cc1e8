// Calendar arithmetic of the fleet's control lists and plans: stored dates (YYYYMMDD) read as
// calendar dates, the 30-day window, days left until a date, and months added to a date.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace avto::modules::fleet {

using Date = std::chrono::year_month_day;

// A stored date: exactly eight digits YYYYMMDD naming a real calendar date; nothing otherwise.
std::optional<Date> ParseStored(std::string_view stored);

// "DD.MM.YYYY" and "YYYYMMDD" of a date.
std::string TypedOf(const Date& d);
std::string StoredOf(const Date& d);

// The calendar date of a moment in the local time zone.
Date LocalDate(TimePoint t);

// The end of the window of the control lists: the local date 30 days after `now`, as
// YYYYMMDD. A stored date is due when it is eight characters long and compares below it byte
// by byte (so today + 29 days is inside, today + 30 outside, and every past date inside).
std::string WindowLimit(TimePoint now);
bool InWindow(std::string_view stored, std::string_view limit);

// Days from `now` to the date taken as midnight UTC: 0 when it is today's local date, else
// the hours between them divided by 24 and rounded up (negative when the date is past).
int64_t DaysLeft(const Date& d, TimePoint now);

// The date `months` calendar months after `d` (before it when negative); a day that the
// target month lacks becomes its last day (31 August + 6 months = 28 or 29 February).
// Nothing when the result would leave the years 1 to 9999.
std::optional<Date> AddMonths(const Date& d, int64_t months);

}  // namespace avto::modules::fleet
