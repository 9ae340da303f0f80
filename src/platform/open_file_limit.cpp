/*
 * Reads and raises the process's soft descriptor limit; both functions report RLIM_INFINITY as
 * UINT64_MAX.
 */
#include "platform/open_file_limit.hpp"

#include <sys/resource.h>

namespace tessary::platform {

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  // An unreadable limit gives 0 here but 1024 from `open_file_limit`.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // After a refused raise `limit` still holds the old soft limit, which is then answered.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tessary::platform
