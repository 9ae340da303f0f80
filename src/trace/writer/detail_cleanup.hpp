#pragma once
// The storage policy applied as the settings ask, under a write lease taken for it when
// the store holds none: the detail budget enforced (trace/index/trace_index_budget.hpp),
// or, in usage-only mode, the details of finished sessions deleted.
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

// Applies the storage policy and records the outcome as the cleanup notice. Sessions it
// had to leave because they were still being written are cleaned when their last lease
// goes (`cleanup_waits_for_leases`). Under the budget it touches no file.
void run_deferred_detail_cleanup(TraceStore &store);

}  // namespace tessary::trace
