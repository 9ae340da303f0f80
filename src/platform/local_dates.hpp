#pragma once
// Calendar dates in the user's local time zone, as "%Y-%m-%d" texts (the form the trace
// index keys its daily usage by).
#include <cstdint>
#include <string>
#include <vector>

namespace tessary::platform {

// The local calendar date of the instant `unix_ms`.
std::string local_date(std::int64_t unix_ms);
// The `count` local calendar dates ending with the one of `unix_ms`, newest first; day
// by day on the calendar, so a day of 23 or 25 hours is still one date.
std::vector<std::string> local_dates_ending(std::int64_t unix_ms, int count);

}  // namespace tessary::platform
