#include "maintenance/fault_points.hpp"

#include <signal.h>

#include <cstdlib>

namespace tessary::maintenance {

namespace {

constexpr bool kFaultPointsBuilt =
#include "fault_points.inc"
    ;

}  // namespace

void fault_point(std::string_view step) {
  if constexpr (kFaultPointsBuilt) {
    const char *armed = std::getenv(kFaultPointVariable);
    if (armed != nullptr && step == armed) ::raise(SIGKILL);
  }
}

}  // namespace tessary::maintenance
