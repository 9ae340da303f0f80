#pragma once
// Group commit of the trace writer.
//
// A record is "written" once its content blocks are committed to the session's content
// store and its line is appended to the session's log: both reach the files in one
// step each, which a killed process cannot undo, so a record reported written survives
// a kill. Nothing is synchronised per record. A commit then makes the batch durable, in
// this order: the content stores (WAL checkpoint), the session logs (fsync), and last
// index.json, so the index on disk never counts a line that is not on stable storage.
// After a crash the session logs are the truth; the next lease holder catches the
// index up from their tails (trace_index_recovery.hpp).
//
// When: never sooner than the larger of 250 ms and 20 times the last index save after
// the previous commit, so that saving a large index costs a bounded share of the
// writer's time; within that, 50 ms after the writer goes idle, and at the latest one
// interval after the first uncommitted change. Releasing the write lease and dropping
// the store commit what is left.
#include <chrono>
#include <filesystem>

#include "base/result.hpp"
#include "trace/trace_store.hpp"

struct sqlite3;

namespace tessary::trace {

inline constexpr std::chrono::milliseconds kMinCommitInterval{250};
inline constexpr int kCommitIntervalPerSave = 20;
inline constexpr std::chrono::milliseconds kIdleCommitDelay{50};

// The index in memory changed: it is saved with the next commit.
void note_index_changed(TraceStore &store);
// The session log open for appending (mode 600, never through a symbolic link), the
// caller about to write it. Kept open while the session is being written.
Result<int> pending_log(TraceStore &store, const std::filesystem::path &log);
// The writer's connection to a session's content store (created when missing), the
// caller about to write it. Kept open while the session is being written.
Result<sqlite3 *> pending_content_store(TraceStore &store, const std::filesystem::path &log);
// Closes what the writer holds open of a session (before its files move).
void close_pending_files(TraceStore &store, const std::filesystem::path &log);
// Makes everything appended since the last commit durable: content stores first, then
// logs. Files that were not written during the batch are closed. The first failure is
// returned (the rest is still synchronised).
Status sync_pending_files(TraceStore &store);
// Anything appended or changed that the next commit must take care of.
bool commit_pending(const TraceStore &store);
// When the next commit is due (see above).
PendingWrites::Clock::time_point commit_due_at(const TraceStore &store);
// Synchronises the pending files, saves the index when it changed and applies the
// detail budget (whose failure becomes the cleanup notice, as after a record).
Status commit_trace_writes(TraceStore &store);
// The commit task's step: commits when due and says when to look again.
PendingWrites::Clock::time_point group_commit_step(TraceStore &store);

}  // namespace tessary::trace
