#pragma once
// What a new holder of the write lease repairs before its first record. Holding the
// lease proves that no other writer is at work, so whatever a writer before it left
// unfinished is ours to finish:
// - the index's temporary file of a save that was cut short is removed;
// - deletions that were cut short are finished or undone (trace_index_deletion.hpp);
// - the crash journal is replayed into the session files (trace_journal.hpp);
// - the logs it names, the only ones written since the index was last saved, are
//   repaired (every log of the root when it cannot tell: an older writer's journal, or
//   one that cannot be read):
//   - an unfinished last line is cut;
//   - the index catches up with the log, which is the truth: lines after its entry's
//     "traceCount" are counted in it, and a log no entry names gets an entry of its own;
//   - a content store written since the index was last saved loses blocks that no line
//     refers to (a write killed between its blocks and its line);
// - the journal is removed once the session files are synced and the index is saved.
// When anything changed the index is saved at once; a save that fails (a full disk) is
// left to the group commit, which retries it, and the journal stays until it succeeded.
// What recovery reads follows what the crash left, not the history.
#include "base/result.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

// The store must hold the write lease. A store with a blocking error is left alone.
Status recover_trace_root(TraceStore &store);

}  // namespace tessary::trace
