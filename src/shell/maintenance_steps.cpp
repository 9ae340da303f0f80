/*
 * Wraps two of the core's maintenance methods in window-side work: emptying the web view's caches
 * before a repair, and opening the backup folder before a reset result is acknowledged. Each
 * handler stops at its first failure, so later steps run only when the earlier ones succeeded.
 */
#include "shell/maintenance_steps.hpp"

#include <filesystem>

#include "base/json_members.hpp"
#include "core/application_repair.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/state_snapshot.hpp"
#include "shell/webview_data.hpp"

namespace tessary::shell {

using nlohmann::json;

namespace {

// Missing positions read as null: with args [5], index 1 gives null, which is not true, so no
// folder is opened.
json argument(const json &args, std::size_t index) {
  return args.is_array() && args.size() > index ? args[index] : json(nullptr);
}

Result<json> repair_application(const MainLayerCall &call, NativeWindows &windows) {
  TSY_TRY(purge_webview_cache(windows, PurgeMode::caches));
  auto repaired = core::repair_application(call.pilot);
  // A failed repair goes back as it is, without the cache flag and without a snapshot for the
  // pages.
  if (!repaired) return repaired;
  (*repaired)["chromiumCacheCleared"] = true;
  {
    // Taken only now, after the repair has returned, and held while the snapshot is built from the
    // state and sent.
    std::lock_guard lock(call.pilot.mutex);
    call.app.emit("pilot-state", core::build_state_snapshot(*call.pilot.state));
  }
  return repaired;
}

Result<json> acknowledge_reset_result(const MainLayerCall &call, const platform::RevealPrograms &programs) {
  // Held from reading the stored result to acknowledging it, so no other holder of the mutex can
  // replace the result in between.
  std::lock_guard lock(call.pilot.mutex);
  core::Dadod &state = *call.pilot.state;
  auto stored = core::dispatch_pilot_method(state, "getApplicationResetResult", json::array());
  if (!stored) return stored;
  const json at_ms = stored->is_object() ? base::json_member_or_null(*stored, "atMs") : json(nullptr);
  if (at_ms != argument(call.args, 0)) return fail(kResetResultChanged);
  if (argument(call.args, 1) == true) {
    const std::string_view backup = base::json_text_member(*stored, "backupPath");
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as no directory instead
    // of throwing.
    if (backup.empty() || backup.front() != '/' || !std::filesystem::is_directory(backup, ec))
      return fail(kResetBackupUnavailable);
    TSY_TRY(platform::open_with_system(std::string(backup), programs));
  }
  json acknowledged = json::array();
  acknowledged.push_back(json{{"atMs", at_ms}});
  return core::dispatch_pilot_method(state, "ackApplicationResetResult", acknowledged);
}

}  // namespace

void add_maintenance_steps(MainLayer &layer, NativeWindows &windows, platform::RevealPrograms programs) {
  NativeWindows *native = &windows;
  layer.add_method("repairApplication", [native](const MainLayerCall &call) { return repair_application(call, *native); });
  layer.add_method("acknowledgeApplicationResetResult",
                   [programs](const MainLayerCall &call) { return acknowledge_reset_result(call, programs); });
}

}  // namespace tessary::shell
