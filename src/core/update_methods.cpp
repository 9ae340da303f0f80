/*
 * Maps update method names to calls on the shared `UpdateService` and checks a declined version
 * before an automatic download. `answer_update_method` works on a state it does not lock itself.
 * The two runner functions take `SharedPilot`, hold its mutex just long enough to copy the service
 * pointer (and, for an install, to verify the package), then do the slow part unlocked.
 */
#include "core/update_methods.hpp"

#include <algorithm>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_dispatch.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace {

// The text is copied into a string because the snapshot is a temporary that ends with this
// statement.
std::string snapshot_status(UpdateService &updates) {
  return std::string(base::json_text_member(updates.snapshot(), "status"));
}

}  // namespace

bool automatic_update_allowed(const Dadod &state) {
  if (!state.settings.settings.automatic_updates) return false;
  auto text = store::read_state_file(state.data_root / kDeclinedUpdateFile);
  if (!text || !text->has_value()) return true;
  auto declined = base::try_parse_json(**text);
  if (!declined) return true;
  nlohmann::json target;
  {
    // The update document has its own mutex, held here just to copy one value; the comparison runs
    // after it is released.
    std::lock_guard lock(state.update_state->mutex);
    target = base::json_member_or_null(state.update_state->document, "targetVersion");
  }
  // Plain JSON equality, not version order: with "1.2.0" declined, a target of "1.2.0" gives false
  // and "1.3.0" gives true.
  return base::json_member_or_null(*declined, "version") != target;
}

std::optional<Result<nlohmann::json>> answer_update_method(Dadod &state, std::string_view method) {
  static constexpr std::string_view kNames[] = {
      "getUpdateState",          "checkForUpdates", "checkForAutomaticUpdates", "downloadUpdate",
      "downloadAutomaticUpdate", "cancelUpdate",    "restartAndInstall"};
  // An empty optional means "not an update method", unlike the failure below for a known name
  // without a service.
  if (std::find(std::begin(kNames), std::end(kNames), method) == std::end(kNames)) return std::nullopt;
  std::shared_ptr<UpdateService> updates = state.updates;
  if (!updates) return Result<nlohmann::json>(fail(unsupported_method_text(method)));
  if (method == "getUpdateState") return updates->snapshot();
  if (method == "checkForUpdates") return updates->check(false);
  if (method == "checkForAutomaticUpdates") {
    // A check starts from "idle" alone; in any other status the current state is answered
    // unchanged.
    if (snapshot_status(*updates) != "idle") return updates->snapshot();
    return updates->check(false);
  }
  if (method == "downloadUpdate") return updates->start_download();
  if (method == "downloadAutomaticUpdate") {
    // A declined version or a status other than "available" is no error: the caller gets the
    // snapshot.
    if (automatic_update_allowed(state) && snapshot_status(*updates) == "available") return updates->start_download();
    return updates->snapshot();
  }
  if (method == "cancelUpdate") return updates->decline();
  // Reached by elimination for "restartAndInstall"; a name added to `kNames` without its own
  // branch would land here too.
  return updates->verify_download_for_install(state);
}

Result<nlohmann::json> check_updates_outside_lock(SharedPilot &pilot) {
  std::shared_ptr<UpdateService> updates;
  {
    std::lock_guard lock(pilot.mutex);
    // The copied pointer keeps the service alive once the lock is gone.
    updates = pilot.state->updates;
  }
  if (!updates) return fail(unsupported_method_text("checkForUpdates"));
  return updates->check(false);
}

Result<nlohmann::json> restart_and_install_from_runner(SharedPilot &pilot, bool *install_started) {
  *install_started = false;
  std::shared_ptr<UpdateService> updates;
  nlohmann::json prepared;
  {
    std::lock_guard lock(pilot.mutex);
    updates = pilot.state->updates;
    auto verified = dispatch_pilot_method(*pilot.state, "restartAndInstall", nlohmann::json::array());
    if (!verified) return verified;
    prepared = std::move(*verified);
  }
  if (!prepared.is_object() || !base::json_member_or_null(prepared, "path").is_string())
    return fail(kBadInstallPackage);
  // A run that is not an installed version cannot replace itself; the verified package
  // is the answer, as the core gives it.
  if (base::json_text_member(prepared, "installMode") != "automatic" || !updates) return prepared;
  // A failed start returns here, so `*install_started` stays false and the process keeps running.
  TSY_TRY(updates->start_install(pilot, prepared, false));
  *install_started = true;
  return nlohmann::json(nullptr);
}

}  // namespace tessary::core
