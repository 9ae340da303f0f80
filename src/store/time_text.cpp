/*
 * Reads the system clock as Unix milliseconds and turns such counts into UTC calendar text with
 * the chrono calendar types, without any time zone lookup.
 */
#include "store/time_text.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tessary {

unsigned __int128 now_unix_ms_wide() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // The part below a millisecond is cut off, not rounded: 5 s and 1,999,999 ns give 5001.
  return static_cast<unsigned __int128>(ts.tv_sec) * 1000 + static_cast<unsigned>(ts.tv_nsec) / 1000000;
}

std::uint64_t now_unix_ms() { return static_cast<std::uint64_t>(now_unix_ms_wide()); }

std::string unix_ms_to_rfc3339(std::int64_t ms) {
  using namespace std::chrono;
  // Years 0..9999 keep the four-digit form; anything else is out of range.
  constexpr std::int64_t kMin = -62167219200000LL;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799999LL;  // 9999-12-31T23:59:59.999Z
  if (ms < kMin || ms > kMax) return {};
  sys_time<milliseconds> tp{milliseconds{ms}};
  // Rounding down towards the past keeps the time of day non-negative before 1970: -1 ms falls on
  // 1969-12-31 and leaves 23:59:59.999.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{tp - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

}  // namespace tessary
