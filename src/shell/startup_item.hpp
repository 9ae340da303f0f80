#pragma once
// Start at login, as the page switches it: "setStartupEnabled" [bool] stores the wish
// through the core (which refuses isolated roots), then writes or removes the desktop's
// autostart entry (platform/login_item.hpp) and answers the status snapshot with
// "startup.enabled" as the desktop now has it; a failed switch keeps the stored wish and
// says so in "startup.warning". The snapshot is also sent as "pilot-state".
#include <nlohmann/json.hpp>

#include "shell/main_layer.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

// Sets "startup.enabled" and "startup.executableWillLaunchAtLogin" of `snapshot` from
// the autostart entry; a failed query leaves enabled false with the reason as warning.
void apply_login_item_state(nlohmann::json &snapshot);

void add_startup_item_method(MainLayer &layer);

}  // namespace tessary::shell
