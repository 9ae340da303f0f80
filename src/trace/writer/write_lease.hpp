#pragma once
// Taking the trace root's write lease for a store: the right to write it
// (trace/files/trace_writer.hpp), and before the first record, the recovery of whatever
// a writer before it left unfinished (trace_index_recovery.hpp).
#include "base/result.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

// Takes the write lease for the store (when it holds none) and recovers what a writer
// before it left unfinished.
Status take_store_write_lease(TraceStore &store);
// Puts a write lease into the store when it holds none; `temporary` says whether one
// was taken (the caller drops it again with `release_trace_write_lease`).
Status take_write_lease_if_missing(TraceStore &store, bool &temporary);

}  // namespace tessary::trace
