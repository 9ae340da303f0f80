#pragma once
// Clock and time-stamp helpers: stored times are Unix milliseconds in UTC; display
// fields are RFC 3339 text with milliseconds and the letter Z.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::base {

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
unsigned __int128 now_unix_ms_wide();
// The same narrowed to 64 bits, which is what every stored record holds.
std::uint64_t now_unix_ms();
// "1970-01-01T00:00:00.000Z"; "" when `ms` lies outside the calendar's range.
std::string unix_ms_to_rfc3339(std::int64_t ms);
// Unix milliseconds of an RFC 3339 time stamp ("2024-05-01T10:00:00.5+02:00",
// "...Z"); fractions below a millisecond are cut off. Nothing when the text is not one.
std::optional<std::int64_t> rfc3339_to_unix_ms(std::string_view text);

}  // namespace tessary::base
