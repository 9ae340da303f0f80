/*
 * Reads the wall clock in milliseconds and converts between Unix milliseconds and RFC 3339 text by
 * calendar arithmetic in UTC, without consulting the local time zone. The parser passes one shared
 * position through small readers that advance it only on success, and it accepts the text only if
 * that position ends exactly at the end.
 */
#include "base/time_text.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tessary::base {

unsigned __int128 now_unix_ms_wide() {
  timespec ts{};
  // A failed clock read gives 0 too, just as a time before 1970 does.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // Widened before multiplying, so the product cannot overflow; nanoseconds are cut, not rounded,
  // so 999999999 gives 999.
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
  // `floor` rounds towards the past, which keeps the time of day non-negative: -1 ms is day
  // 1969-12-31 at 23:59:59.999.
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

namespace {

// Needs exactly `count` digits. On failure `pos` stays put, but `out` may already hold a partial
// number.
bool read_digits(std::string_view text, std::size_t &pos, std::size_t count, int &out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect_char(std::string_view text, std::size_t &pos, std::string_view allowed) {
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<std::int64_t> rfc3339_to_unix_ms(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!read_digits(text, pos, 4, y) || !expect_char(text, pos, "-") || !read_digits(text, pos, 2, mo) ||
      !expect_char(text, pos, "-") || !read_digits(text, pos, 2, d) || !expect_char(text, pos, "Tt ") ||
      !read_digits(text, pos, 2, h) || !expect_char(text, pos, ":") || !read_digits(text, pos, 2, mi) ||
      !expect_char(text, pos, ":") || !read_digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  int millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the third are checked and counted but not used: ".1239" gives 123.
      if (digits < 3) millis = millis * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to milliseconds: ".5" reads as 5 and becomes 500.
    for (std::size_t i = digits; i < 3; ++i) millis *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect_char(text, pos, ":") || !read_digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (oh * 60 + om);
  }
  if (pos != text.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The digit readers check form only, so ranges and dates such as February 30 are refused here.
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::int64_t days_since = sys_days{ymd}.time_since_epoch().count();
  // Local time minus its offset is UTC: 10:00 at +02:00 becomes 08:00.
  std::int64_t seconds = days_since * 86400 + h * 3600 + mi * 60 + s - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace tessary::base
