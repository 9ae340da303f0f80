/*
 * Kills the calling process with SIGKILL at a named step, either on the spot or from a hook that
 * runs just before a guarded replace renames its file.
 */
#include "maintenance/fault_points.hpp"

#include <signal.h>

#include <cstdlib>

#include "store/state_files.hpp"

namespace tessary::maintenance {

namespace {

constexpr bool kFaultPointsBuilt =
#include "fault_points.inc"
    ;

bool fault_armed(std::string_view step) {
  const char *armed = std::getenv(kFaultPointVariable);
  return armed != nullptr && step == armed;
}

}  // namespace

void fault_point(std::string_view step) {
  if constexpr (kFaultPointsBuilt)
    if (fault_armed(step)) ::raise(SIGKILL);
}

void fault_point_before_rename(const std::filesystem::path &target, std::string_view step) {
  if constexpr (kFaultPointsBuilt)
    if (fault_armed(step))
      store::set_before_rename_hook([target](const std::filesystem::path &renamed) {
        // The hook is handed the path being replaced, so replaces of other files pass.
        if (renamed == target) ::raise(SIGKILL);
      });
}

}  // namespace tessary::maintenance
