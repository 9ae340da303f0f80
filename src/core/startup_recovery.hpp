#pragma once
// Finishing, at start-up, client-configuration work an earlier run left unfinished: a
// Claude Desktop transaction, the edits an older generation's local proxy left in the
// clients' files (legacy_client_recovery.hpp), the managed client blocks, a gateway takeover that was
// never put back (`gateway-recovery.json`), the files of an older gateway helper
// (legacy_helper_cleanup.hpp), and the Copilot model list. The first
// failure stops the recovery and is kept as the start-up recovery error; while it is
// set the gateway refuses to start. Files and ledgers involved are left as they are.
//
// A consumed takeover ledger is kept as `gateway-recovered-<Unix ms>.json`, its bytes
// unchanged.
#include <optional>
#include <string>

#include "core/pilot_state.hpp"

namespace tessary::core {

// Nothing when everything was recovered (or there was nothing to do).
std::optional<std::string> run_startup_recovery(Dadod &state);

}  // namespace tessary::core
