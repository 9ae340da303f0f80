#pragma once
// Clock and time-stamp helpers: stored times are Unix milliseconds in UTC; display
// fields are RFC 3339 text with milliseconds and the letter Z.
#include <cstdint>
#include <string>

namespace tessary {

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
unsigned __int128 now_unix_ms_wide();
// The same narrowed to 64 bits, which is what every stored record holds.
std::uint64_t now_unix_ms();
// "1970-01-01T00:00:00.000Z"; "" when `ms` lies outside the calendar's range.
std::string unix_ms_to_rfc3339(std::int64_t ms);

}  // namespace tessary
