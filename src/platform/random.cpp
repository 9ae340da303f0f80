/*
 * Fills a string of the requested length from getrandom, asking again after a short read or an
 * interrupting signal until no byte is missing.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tessary::platform {

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace tessary::platform
