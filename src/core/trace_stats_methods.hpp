#pragma once
// The trace history's statistics, the index repair and the deletion of the whole
// history, as core branches with the application state locked by the caller. The two
// writing branches refuse while tracing runs and work under the trace write lease.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// "getTraceStats": {total, today, week, series}. Each accumulator is {tokens, costUsd,
// costComplete, knownCostRequests}; series holds the newest 1000 {at, tokens} points.
Result<nlohmann::json> get_trace_stats(Dadod &state);
// "inspectTraceIndexRepair": the repair report of the trace root. Changes nothing.
Result<nlohmann::json> inspect_trace_index_repair(Dadod &state);
// "applyTraceIndexRepair" with [indexSha256 the user saw?]: the index's session list
// rebuilt from the session logs; the old index is kept as index-backup-<ms>.json.
Result<nlohmann::json> apply_trace_index_repair(Dadod &state, const nlohmann::json &args);
// "clearHistory": every recorded session deleted with its usage; the status snapshot.
Result<nlohmann::json> clear_trace_history(Dadod &state);

}  // namespace tessary::core
