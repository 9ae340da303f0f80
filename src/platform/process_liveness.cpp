#include "platform/process_liveness.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

namespace tessary::platform {

bool process_exists(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace tessary::platform
