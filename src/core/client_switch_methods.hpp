#pragma once
// "switchClientProvider" and "repairClientProviderSwitch" of the core dispatcher: point
// Codex or Claude Code at a connection (or back at their own login), and put a client's
// file back after a takeover went wrong. Like the other connection methods they run
// with the application state locked by the caller.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// "switchClientProvider" with {client, providerId, takeOverExternalConfig}: the
// selection is saved first, then the client's own configuration is rewritten.
Result<nlohmann::json> switch_client_provider(Dadod &state, const nlohmann::json &params);
// "repairClientProviderSwitch" with {client, providerId?}. Falls back to a full
// "switchClientProvider" through the dispatcher.
Result<nlohmann::json> repair_client_provider_switch(Dadod &state, const nlohmann::json &params);

}  // namespace tessary::core
