// Display and stored forms of dates and moments, shared by the listing and the row reads and
// writes. A date is stored as eight digits YYYYMMDD and typed as DD.MM.YYYY; a moment is
// stored as seconds since 1970 and shown in local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace avto::engine {

// Reads a typed date "DD.MM.YYYY" (exactly two, two and four digits, a real calendar date)
// and returns its stored form "YYYYMMDD". The error names the text and what is wrong.
Result<std::string> TypedToStoredDate(std::string_view typed);

// A stored date "YYYYMMDD" that reads as a real calendar date, as "DD.MM.YYYY"; nothing for
// any other text.
std::optional<std::string> StoredToTypedDate(std::string_view stored);

// The local calendar date of a moment in stored form "YYYYMMDD".
std::string StoredDateOf(TimePoint t);

// Seconds since 1970 shown in local time as "02.01.06 15:04:05".
std::string MomentText(int64_t seconds);

}  // namespace avto::engine
