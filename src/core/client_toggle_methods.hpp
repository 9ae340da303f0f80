#pragma once
// "toggleClient" of the core dispatcher: switches a built-in client (Codex, Claude Code)
// or a configurable client's route on or off. Runs with the application state locked by
// the caller.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// "toggleClient" with a client id; answers the status snapshot.
Result<nlohmann::json> toggle_client(Dadod &state, const nlohmann::json &client_id);

}  // namespace tessary::core
