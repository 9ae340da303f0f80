/*
 * Switches start at login and reports what the desktop's entry says afterwards, not the wish just
 * stored. The switch handler calls the core, changes the entry and queries it again, holding the
 * pilot mutex throughout. apply_login_item_state makes the same query for snapshots built
 * elsewhere.
 */
#include "shell/startup_item.hpp"

#include "core/pilot_dispatch.hpp"
#include "platform/login_item.hpp"
#include "platform/paths.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

using nlohmann::json;

namespace {

Result<platform::LoginItemState> query_own_login_item() {
  return platform::query_login_item(kApplicationId, platform::own_executable());
}

Result<json> set_startup_enabled(const MainLayerCall &call) {
  std::lock_guard lock(call.pilot.mutex);
  auto answer = core::dispatch_pilot_method(*call.pilot.state, call.method, call.args);
  // A refusal from the core ends the call before the autostart entry is touched.
  if (!answer) return answer;
  const json &enabled = call_argument(call);
  if (!enabled.is_boolean()) return fail(core::kInvalidSwitch);
  json snapshot = std::move(*answer);
  const Status switched = enabled.get<bool>() ? platform::enable_login_item(kApplicationId, platform::own_executable())
                                              : platform::disable_login_item(kApplicationId);
  auto queried = query_own_login_item();
  // Read back after the switch: if enabling fails and no entry exists, this is false although the
  // stored wish is true. A failed query also counts as false.
  snapshot["startup"]["enabled"] = queried.ok() && queried->enabled;
  if (!switched.ok()) snapshot["startup"]["warning"] = kLoginItemFailed + switched.error();
  call.app.emit("pilot-state", snapshot);
  return snapshot;
}

}  // namespace

void apply_login_item_state(json &snapshot) {
  auto queried = query_own_login_item();
  if (queried.ok()) {
    snapshot["startup"]["enabled"] = queried->enabled;
    snapshot["startup"]["executableWillLaunchAtLogin"] = queried->launches_this_executable;
  } else {
    // On this path "executableWillLaunchAtLogin" stays as the snapshot had it.
    snapshot["startup"]["enabled"] = false;
    snapshot["startup"]["warning"] = queried.error();
  }
}

void add_startup_item_method(MainLayer &layer) { layer.add_method("setStartupEnabled", set_startup_enabled); }

}  // namespace tessary::shell
