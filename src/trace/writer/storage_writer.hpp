#pragma once
// The trace writer: turns each finalized trace record into durable history.
//
// Session log `session-<id>.jsonl` (mode 600, append only): one compact JSON record
// per line, ended by "\n" and written whole or not at all (session_log_lines.hpp).
// Bodies of 1,024 bytes or more are moved into the session's content store (see
// trace_content.hpp) and the line carries "_traceContent". The record's entry goes to
// the crash journal (trace_journal.hpp) before its blocks and line reach the session's
// files. After the line is in the log the session's summary in the index is updated in
// memory; the group commit (trace_commit.hpp) makes the group durable with one sync of
// the journal, then announces the records as "event: trace", saves the index and applies
// the detail budget.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "trace/record/trace_messages.hpp"
#include "trace/writer/shared_trace_store.hpp"

namespace tessary::trace {

// The entry point for finalized records: takes a temporary write lease when the store
// holds none, checks the lease and the index file, then writes. With the
// block-on-error flag set, a failure becomes the store's blocking error, unless it only
// says the content store was busy.
Status write_record_with_lease(TraceStore &store, nlohmann::json record, const std::string &session_key);
// Writes one record; `record` becomes the line as stored (its large bodies moved out),
// left to the caller to drop.
Status write_trace_record(TraceStore &store, nlohmann::json &record, const std::string &session_key);
// Does ahead, for a full record just built, the work of `write_trace_record` that reads
// the record alone: redaction, classification, and its cost snapshot priced with the
// table `prices` holds now. Without the store's lock; a lean record is left as it is.
void prepare_ready_record(ReadyRecord &ready, const PriceTableSlot &prices);
// Records whether a finished record was saved: a failure is counted, logged once per
// cause and shown as the store's `record_failure`; the next success clears it. Tracing
// never stops on it: every record tries again.
void note_record_outcome(TraceStore &store, const Status &written);
// The store's `record_failure` as it stands now: none once a cause that passes by
// itself has passed (descriptors exhausted by a flood of connections, and free again),
// though no record was saved since to clear it.
std::optional<std::string> standing_record_failure(const TraceStore &store);
// Writes a group of records (the trace writer's thread, the store's lock held) and makes
// it durable with one sync before any of them is announced. A store holding no write
// lease takes one for the group. Answers the sync's outcome.
Status write_record_group(TraceStore &store, std::vector<ReadyRecord> &records);
// The trace writer's thread: builds the records of a group of jobs (while the group
// before is synced), finishes the group before (its records announced, the index saved
// when due), writes the records and starts their syncs, which run without the store's
// lock; then runs a cleanup that waited for a session to end.
void write_record_jobs(SharedTraceStore &shared, std::vector<RecordJob> &jobs);
// The trace writer's thread, its queue empty: finishes the group whose syncs are running.
void settle_record_writes(SharedTraceStore &shared);
// Counts a record whose line is in the log in its session's entry, folding in and then
// dropping the session's usage-cache overlay (whose refresh is scheduled again). An
// entry listed at `position` is stored back there before the refresh reads it; a new
// one is the caller's to add. Also used for the lines the lease-time recovery finds the
// index missed.
void count_written_record(TraceStore &store, nlohmann::json &entry, std::optional<std::size_t> position,
                          const nlohmann::json &record, const nlohmann::json &classification,
                          const std::string &session_key, std::optional<std::uint64_t> failed_before);

}  // namespace tessary::trace
