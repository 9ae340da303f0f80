#pragma once
// Group commit of the trace writer.
//
// A record's content blocks are committed to the session's content store and then its
// line is appended to the session's log: both reach the files in one step each, which
// a killed process cannot undo. Nothing is synchronised per record. The writer then
// makes its group durable with one sync of each file the group wrote (and of the trace
// root's directory when the group created a file), and only then announces the group's
// records ("event: trace") and counts them saved: a record reported written survives a
// kill and a power cut. The syncs run without the store's lock (`GroupSync`), on
// descriptors of their own, while the writer builds the next group: readers never wait
// for the disk. A group whose syncs fail reports none of its records written, and its
// files stay marked for the next sync. index.json is saved less often (its changes
// appended to index.log, trace_index_log.hpp), never while a group's syncs are running
// and always after the files it counts are on stable storage, so it never counts a line
// that is not; after a crash the session logs are the truth and the next lease holder
// catches the index up from their tails (trace_index_recovery.hpp).
//
// Handles stay open between groups up to a bound (least recently used go first; a
// content store only once its log was copied into it and the copy is durable).
//
// When: never sooner than the larger of 250 ms and 20 times the last append to the
// index's log after the previous commit, so that saving a large index costs a bounded share of the
// writer's time; within that, 50 ms after the writer goes idle, and at the latest one
// interval after the first uncommitted change. Releasing the write lease and dropping
// the store commit what is left.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "platform/file_io.hpp"
#include "trace/trace_store.hpp"

struct sqlite3;

namespace tessary::trace {

inline constexpr std::chrono::milliseconds kMinCommitInterval{250};
inline constexpr int kCommitIntervalPerSave = 20;
inline constexpr std::chrono::milliseconds kIdleCommitDelay{50};

// The index in memory changed: it is saved whole with the next commit.
void note_index_changed(TraceStore &store);
// The writer changed or added the session entry at `position` of "sessions": the next
// commit logs it.
void note_session_written(TraceStore &store, std::size_t position);
// The entries at `positions` (ascending) were removed from "sessions": the next save logs
// the removal, and the writer's changed positions after them move up.
void note_sessions_removed(TraceStore &store, const std::vector<std::size_t> &positions);
// The writer added a usage-only summary (and may have changed the rest of "usageOnly"):
// the next commit logs what is new.
void note_usage_written(TraceStore &store);
// The session log open for appending (mode 600, never through a symbolic link), the
// caller about to write it. Kept open while the session is being written.
Result<int> pending_log(TraceStore &store, const std::filesystem::path &log);
// The same for a log created now, where no file of that name is (none, nothing held,
// when there is one). `status` receives the new log's status.
Result<std::optional<int>> create_pending_log(TraceStore &store, const std::filesystem::path &log, struct stat *status);
// The writer's connection to a session's content store (created when missing), the
// caller about to write it. Kept open while the session is being written.
Result<sqlite3 *> pending_content_store(TraceStore &store, const std::filesystem::path &log);
// A content store written whole at `path` (not through a connection): it is synced with
// the group.
void note_new_content_store(TraceStore &store, const std::filesystem::path &path);
// Closes what the writer holds open of a session (before its files move).
void close_pending_files(TraceStore &store, const std::filesystem::path &log);
// The syncs of one group: the files it wrote, each through a descriptor of its own, and
// what to do once they ended.
struct GroupSync {
  std::vector<platform::UniqueFd> files;
  // The trace root's directory, when the group gave it a file.
  platform::UniqueFd directory;
  // What the syncs cover, marked dirty again when they fail.
  std::vector<std::filesystem::path> logs;
  std::vector<std::filesystem::path> stores;
  std::vector<std::filesystem::path> new_databases;
  std::vector<std::filesystem::path> new_files;
  bool new_entries = false;
  // The group's "event: trace" texts, sent once the syncs succeeded.
  std::vector<std::string> events;
  // Told the group's outcome under the store's lock (the records counted saved or lost).
  std::function<void(const Status &)> report;
  // Told when the syncs ended, on the thread that ran them, without the store's lock.
  std::function<void()> on_end;
  // The outcome; set before the syncs start when the files could not all be opened.
  // Read once `ended`.
  Status result;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
  std::jthread runner;
};

// Hands everything written since the last sync to a new group sync (the store's lock
// held, no group sync in flight): its files are no longer dirty, its held-back events
// go with it, and the trace root's running size follows the files. None when nothing
// needs a sync.
std::shared_ptr<GroupSync> begin_group_sync(TraceStore &store);
// Runs the syncs on another thread, without the store's lock (started as soon as the
// sync is begun, under the same hold of the lock).
void start_group_sync(GroupSync &sync);
// Waits until the syncs ended (the store's lock need not be held).
void wait_for_group_sync(GroupSync &sync);
// The store's lock held: waits for the group sync in flight, if any, and takes its
// outcome: announces its records or marks its files dirty again, tells `report`, then
// closes handles beyond the bounds. Answers the sync's outcome.
Status finish_group_sync(TraceStore &store);
// Makes everything appended since the last sync durable (a group sync in flight is
// finished first), announces the records it held back, updates the trace root's running
// size and closes handles beyond the bounds.
Status sync_pending_files(TraceStore &store);
// Closes every handle the writer holds, its data made durable first where it can be.
void close_all_pending_files(TraceStore &store);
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
