/*
 * Carries out the window-side steps of repair, reset and the acknowledgement of a reset result
 * around the core's own work. What touches web view data, the login item or the file manager goes
 * through MaintenanceSteps, so the same methods work with and without windows. One of the two
 * builders fills the steps, and add_maintenance_first_stages registers the methods on the main
 * layer with them. The state's lock is held only around work on the state, except in the
 * acknowledgement, which holds it throughout.
 */
#include "shell/maintenance_first_stages.hpp"

#include "base/json_members.hpp"
#include "core/application_repair.hpp"
#include "core/application_reset.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/state_snapshot.hpp"
#include "platform/login_item.hpp"
#include "platform/paths.hpp"
#include "platform/process_args.hpp"
#include "platform/reveal.hpp"
#include "platform/webview_stores.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_messages.hpp"
#include "shell/webview_data.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The caches go first: when purging fails, the core's repair has not begun. The pages then get a
// snapshot taken after the repair, built and emitted under one lock.
Result<json> repair_application(const MainLayerCall &call, const MaintenanceSteps &steps) {
  TSY_TRY(steps.purge_webview_caches());
  auto repaired = core::repair_application(call.pilot);
  if (!repaired) return repaired;
  (*repaired)["chromiumCacheCleared"] = true;
  {
    std::lock_guard lock(call.pilot.mutex);
    call.app.emit("pilot-state", core::build_state_snapshot(*call.pilot.state));
  }
  return repaired;
}

// Prepares the reset, clears what belongs to the desktop, launches the worker and only then asks
// for the exit. Each step returns on failure, so the application keeps running unless the worker
// was launched.
Result<json> reset_application(const MainLayerCall &call, const MaintenanceSteps &steps) {
  const json &options = call_argument(call, 0);
  const json *flag = options.is_object() ? base::json_member(options, "resetClientConfigs") : nullptr;
  // The option must be given as a real boolean; a missing one is refused instead of being taken as
  // false.
  if (flag == nullptr || !flag->is_boolean()) return fail(core::kInvalidResetOption);

  // Copied under the lock so that waiting for the refresh gate below happens without it; a refresh
  // in progress would otherwise block everyone who needs the state.
  catalog::MetadataContext metadata;
  {
    std::lock_guard lock(call.pilot.mutex);
    metadata = call.pilot.state->metadata;
  }
  // No metadata refresh runs while the reset is prepared and launched.
  std::lock_guard refresh(*metadata.refresh_gate);

  // A failure from here on drops the plan; without a record nothing resumes it.
  Result<store::ResetJob> job = [&] {
    // The lambda limits the lock to the preparation. The login item and the web view purge that
    // follow run without it, and it is taken again for the launch.
    std::lock_guard lock(call.pilot.mutex);
    return core::prepare_application_reset(*call.pilot.state, flag->get<bool>());
  }();
  if (!job) return fail(job.error());
  // An isolated root leaves the login item alone, as does a set of steps without this hook. Where
  // the hook exists, its failure ends the reset before any web view data is purged.
  if (!platform::has_argument(call.arguments, "--pilot-root") && steps.disable_login_item &&
      !steps.disable_login_item())
    return fail(kLoginItemNotDisabled);
  TSY_TRY(steps.purge_webview_data());
  {
    std::lock_guard lock(call.pilot.mutex);
    TSY_TRY(core::launch_reset_worker(*call.pilot.state, *job));
  }
  // The refresh gate is still held here and until the return, so no refresh slips in between the
  // launch and the exit request.
  core::request_service_stop(metadata);
  call.app.request_exit(0);
  return json(nullptr);
}

// Acknowledges a result only if it is the one the page showed. One lock spans reading, comparing
// and acknowledging, so the result cannot be exchanged in between by another holder of that lock.
Result<json> acknowledge_reset_result(const MainLayerCall &call, const MaintenanceSteps &steps) {
  std::lock_guard lock(call.pilot.mutex);
  core::Dadod &state = *call.pilot.state;
  auto result = core::dispatch_pilot_method(state, "getApplicationResetResult", json::array());
  if (!result) return result;
  const json &at_ms = base::json_member_or_null(*result, "atMs");
  // The page sends back the "atMs" it was given. If the stored result has another value or none,
  // the page is out of date and nothing is acknowledged.
  if (at_ms.is_null() || at_ms != call_argument(call, 0)) return fail(kResetResultChanged);
  // Compares with JSON true, so a missing argument, which reads as null, opens no folder.
  if (call_argument(call, 1) == true) {
    const std::string_view backup = base::json_text_member(*result, "backupPath");
    std::error_code ec;
    // The error code overload answers false for a path that cannot be examined instead of
    // throwing. When the folder is not available the result stays unacknowledged and can be asked
    // about again.
    if (!backup.starts_with('/') || !fs::is_directory(fs::path(backup), ec)) return fail(kBackupFolderUnavailable);
    TSY_TRY(steps.open_folder(fs::path(backup)));
  }
  return core::dispatch_pilot_method(state, "ackApplicationResetResult", json::array({{{"atMs", at_ms}}}));
}

}  // namespace

// Steps that need no window: they clear the web view's folders on disk. disable_login_item stays
// empty, which reset_application takes as nothing to do.
MaintenanceSteps default_maintenance_steps(const fs::path &data_root, const std::vector<std::string> &arguments) {
  fs::path data = platform::webview_default_store_data_dir();
  fs::path cache = platform::webview_default_store_cache_dir();
  if (platform::has_argument(arguments, "--pilot-root")) {
    if (auto id = platform::check_isolated_store_dir(data_root)) {
      const std::string name = platform::webview_store_id_text(*id);
      data = platform::webview_store_data_dir() / name;
      cache = platform::webview_store_cache_dir() / name;
    }
  }
  MaintenanceSteps steps;
  // The paths are captured by value because the steps are called long after this function has
  // returned.
  steps.purge_webview_caches = [data, cache] {
    return platform::clear_webview_store_folders(data, cache, platform::WebviewDataScope::caches);
  };
  steps.purge_webview_data = [data, cache] {
    return platform::clear_webview_store_folders(data, cache, platform::WebviewDataScope::everything);
  };
  steps.open_folder = [](const fs::path &folder) { return platform::reveal_in_file_manager(folder); };
  return steps;
}

// Starts from the default steps and replaces both purges with ones that go through the live web
// views; opening a folder stays as it was. The steps keep a plain pointer to `windows`, which must
// outlive them.
MaintenanceSteps window_maintenance_steps(NativeWindows &windows, const fs::path &data_root,
                                          const std::vector<std::string> &arguments) {
  MaintenanceSteps steps = default_maintenance_steps(data_root, arguments);
  NativeWindows *native = &windows;
  steps.purge_webview_caches = [native] { return purge_webview_cache(*native, PurgeMode::caches); };
  steps.purge_webview_data = [native] { return purge_webview_cache(*native, PurgeMode::everything); };
  if (!platform::has_argument(arguments, "--pilot-root"))
    steps.disable_login_item = [] { return platform::disable_login_item(kApplicationId); };
  return steps;
}

void add_maintenance_first_stages(MainLayer &layer, MaintenanceSteps steps) {
  // The three handlers share one constant set of steps, which lives as long as any of them is
  // registered. Copying a handler copies only the pointer.
  auto shared = std::make_shared<const MaintenanceSteps>(std::move(steps));
  layer.add_method("repairApplication",
                   [shared](const MainLayerCall &call) { return repair_application(call, *shared); });
  layer.add_method("resetApplication",
                   [shared](const MainLayerCall &call) { return reset_application(call, *shared); });
  layer.add_method("acknowledgeApplicationResetResult",
                   [shared](const MainLayerCall &call) { return acknowledge_reset_result(call, *shared); });
}

}  // namespace tessary::shell
