#pragma once
// The update methods of the command surface. The update work itself (feed, download,
// installation) lives in the self-update layer above this one; it reaches the
// dispatcher through `UpdateService`, which the shell sets on the state.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// In the data root: the version the user declined ({"version": ...}), and the outcome
// the update helper leaves for the next start (read into the update state as lastInstall).
inline constexpr const char *kDeclinedUpdateFile = "declined-update.json";
inline constexpr const char *kInstallResultFile = "updates/linux-install-result.json";

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // A copy of the update state the front end sees.
  virtual nlohmann::json snapshot() = 0;
  // The update check; `automatic` leaves a visible "available" in place while it runs.
  virtual nlohmann::json check(bool automatic) = 0;
  virtual Result<nlohmann::json> decline() = 0;
  virtual Result<nlohmann::json> start_download() = 0;
  // The checks before an install (the downloaded package is still the verified one, the
  // gateway stops); answers the update state with "path". Runs under the state's lock.
  virtual Result<nlohmann::json> verify_download_for_install(Dadod &state) = 0;
  // Starts the update helper with what `verify_download_for_install` answered; on
  // success this process must end.
  virtual Status start_install(SharedPilot &pilot, const nlohmann::json &prepared, bool automatic) = 0;
};

// Automatic updates are on and the available version is not the one declined in
// `declined-update.json` (a missing, unreadable or invalid file declines nothing).
bool automatic_update_allowed(const Dadod &state);

// The core branch of an update method; nothing for any other name.
std::optional<Result<nlohmann::json>> answer_update_method(Dadod &state, std::string_view method);

// "checkForUpdates" of the runner: the check runs without the state's lock.
Result<nlohmann::json> check_updates_outside_lock(SharedPilot &pilot);

// "restartAndInstall" of the runner, as the main layer does it: the core checks under
// the lock, then the update helper is started; `*install_started` tells the runner that
// this process must now end.
Result<nlohmann::json> restart_and_install_from_runner(SharedPilot &pilot, bool *install_started);

}  // namespace tessary::core
