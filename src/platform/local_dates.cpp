#include "platform/local_dates.hpp"

#include <ctime>

namespace tessary::platform {
namespace {

std::tm local_parts(std::int64_t unix_ms) {
  // Floor division: an instant before 1970 belongs to the second that starts before it.
  std::int64_t seconds = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --seconds;
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::localtime_r(&at, &parts);
  return parts;
}

std::string date_text(const std::tm &parts) {
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

}  // namespace

std::string local_date(std::int64_t unix_ms) { return date_text(local_parts(unix_ms)); }

std::vector<std::string> local_dates_ending(std::int64_t unix_ms, int count) {
  std::vector<std::string> dates;
  const std::tm today = local_parts(unix_ms);
  for (int back = 0; back < count; ++back) {
    std::tm day{};
    day.tm_year = today.tm_year;
    day.tm_mon = today.tm_mon;
    day.tm_mday = today.tm_mday - back;
    // Noon keeps a daylight-saving change away from the date.
    day.tm_hour = 12;
    day.tm_isdst = -1;
    ::mktime(&day);
    dates.push_back(date_text(day));
  }
  return dates;
}

}  // namespace tessary::platform
