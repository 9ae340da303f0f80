#pragma once
// Tracing on and off, the dashboard's web server, and the move of the trace and log
// roots, as the core dispatcher runs them. Tracing is on exactly while `Dadod::gateway`
// holds a handle; the user's last choice is the settings extra "traceDesiredEnabled".
// Every call but the shared `toggle_tracing` expects the application state locked by its
// caller for its whole run.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"
#include "store/data_copy.hpp"

namespace tessary::core {

// The one way the gateway is stopped: `force_stop_gateway`, or without `force`
// `stop_idle_gateway` (gateway_control.hpp). A failed restore of the clients leaves it
// running; any later failure is answered with tracing already off.
Status shutdown_gateway(Dadod &state, bool force);

// The dashboard's URL "http://127.0.0.1:<port>/": the recorded server's, else a new
// server is started on a port the system picks and recorded.
Result<std::string> start_dashboard_server(Dadod &state);

// [wanted state?, force the stop?] -> the status snapshot.
Result<nlohmann::json> toggle_tracing(Dadod &state, const nlohmann::json &args);
// The same for a caller that does not hold the state's lock: a stop lets go of it while
// the answers in flight get their grace period, so that other methods answer meanwhile.
Result<nlohmann::json> toggle_tracing(SharedPilot &pilot, const nlohmann::json &args);
// Starts tracing when the settings wish it (or, without a recorded wish, when some
// client has a connection); never saves and never stops.
Result<nlohmann::json> resume_tracing(Dadod &state);

// null, or {"destination"} when the trace and log roots can move.
Result<nlohmann::json> inspect_storage_migration(Dadod &state);
// Stops tracing, moves the roots to the install location and restarts tracing when it
// was on; the move's answer with "migrationProgress". `observer`, when set, also sees
// each progress record as it is made.
Result<nlohmann::json> migrate_pilot_storage(Dadod &state, const store::ProgressSink &observer = {});
// The same move toward [0].destination, a directory inside the isolated root; tracing
// stays off afterwards.
Result<nlohmann::json> smoke_storage_migration(Dadod &state, const nlohmann::json &args);

}  // namespace tessary::core
