#pragma once
// What a new holder of the write lease repairs before its first record. Holding the
// lease proves that no other writer is at work, so whatever a writer before it left
// unfinished is ours to finish:
// - the index's temporary file of a save that was cut short is removed;
// - deletions that were cut short are finished or undone (trace_index_deletion.hpp);
// - the crash journal is replayed into the session files, which are then synced, and
//   removed (trace_journal.hpp);
// - every session log loses an unfinished last line;
// - the index catches up with the logs, which are the truth: lines after an entry's
//   "traceCount" (written after the last commit) are counted in it, and a session log
//   no entry names gets an entry of its own;
// - content stores written since the index was last saved lose blocks that no line
//   refers to (a write killed between its blocks and its line).
// When anything changed the index is saved at once; a save that fails (a full disk) is
// left to the group commit, which retries it.
#include "base/result.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {

// The store must hold the write lease. A store with a blocking error is left alone.
Status recover_trace_root(TraceStore &store);

}  // namespace tessary::trace
