#pragma once
// Group commit of the trace writer.
//
// A record's path to disk: its entry is appended to the crash journal
// (trace_journal.hpp), then its content blocks are committed to the session's content
// store and its line appended to the session's log, each in one step a killed process
// cannot undo. None of these is synchronised per record. The writer makes its group
// durable with one fdatasync of the journal (and of the trace root's directory when the
// journal is new), whatever number of sessions the group wrote, and only then announces
// the group's records ("event: trace") and counts them saved: a record reported written
// survives a kill (its files were written) and a power cut (its entry replays). The sync
// runs without the store's lock (`GroupSync`), on a descriptor of its own, while the
// writer builds the next group: readers never wait for the disk. A group whose sync
// fails reports none of its records written. index.json is saved less often (its
// changes appended to index.log, trace_index_log.hpp), never while a group's sync is
// running and always after the journal entries of the records it counts are on stable
// storage. The writer's append is synced without the store's lock while it writes the
// next group (`IndexLogSync`): what the save deleted goes, and the save is announced,
// once that sync ended, and no other save begins before. After a crash the next lease
// holder replays the journal into the session files and then catches the index up from
// the logs' tails (trace_index_recovery.hpp).
//
// Trim: once the journal holds `kJournalTrimBytes`, or has held entries for
// `kJournalTrimInterval` since the last trim (trace_journal.hpp), the next commit that
// saved the index renames it `trace-journal.old`, starts a new one and syncs the trace
// root's file system without the store's lock (`JournalTrim`); when that sync and the
// save's own succeeded the old journal is removed, and the content stores written before the trim began may
// copy their logs into their databases. A trim begins only right after a save, so the
// journals name every log written since the index was last saved, which is all the next
// lease holder reads after a crash. Releasing the write lease syncs the file system and
// removes the journal once the index is saved (otherwise the journal stays for the next
// lease holder).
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
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "platform/file_io.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/state/trace_store_state.hpp"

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
// `created_store`, when given, is set when the connection created the store's file.
Result<sqlite3 *> pending_content_store(TraceStore &store, const std::filesystem::path &log,
                                        bool *created_store = nullptr);
// A content store was written whole (not through a connection): the group's journal sync
// covers it, as it does the files written through connections.
void note_new_content_store(TraceStore &store);
// Closes what the writer holds open of a session (before its files move).
void close_pending_files(TraceStore &store, const std::filesystem::path &log);
// Opens the store's journal when it is closed (the lease held).
Status open_journal_if_closed(TraceStore &store);
// Journals a record about to be written to `log`, before its line: the line as stored
// and the blocks it added to the session's store (`created_store`: the record made the
// store), and the exchange it was built from (`capture`, 0 for none), which the entry
// deals with. The next group sync makes the entry durable.
Status journal_record(TraceStore &store, const std::filesystem::path &log, std::string_view session_key,
                      std::uint64_t turn, bool created_store, std::string_view line,
                      const std::vector<StoredContentBlock> &blocks, std::uint64_t capture = 0);
// The writer is done with the record of the exchange `capture` (0: none): unless its
// record entry dealt with it, the journal says so now; it is no longer queued.
void journal_capture_dealt_with(TraceStore &store, std::uint64_t capture);
// A journaled record whose line could not be written after all: a replay leaves it out.
void journal_void_record(TraceStore &store, const std::filesystem::path &log, std::uint64_t turn);
// The sessions of these logs are being removed: a replay brings none of their journaled
// records back. Durable with the next sync of the journal, which the caller runs before
// the files go when `journaled` is set (a log no journal names needs no entry).
Status journal_removals(TraceStore &store, const std::vector<std::filesystem::path> &logs, bool *journaled = nullptr);
// A trim's sync of the trace root's file system, run without the store's lock.
struct JournalTrim {
  std::filesystem::path root;
  std::uint64_t number = 0;
  Status result;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
  std::jthread runner;
  // The index sync in flight when the trim began: the old journal goes only once the
  // save it began after is durable too.
  std::shared_ptr<IndexLogSync> after_save;
};
// The store's lock held: finishes a trim whose sync ended (with `wait`, waits for the
// one in flight), then begins one when due (never with `wait`).
void settle_journal_trim(TraceStore &store, bool wait = false);
// The store's lock held, everything written synced to the journal: syncs the file system
// and removes the journal (when the lease goes). On a failure the journal stays for the
// next lease holder to replay. With `lock` (holding the store's mutex), the sync runs
// with it let go, as does the wait for a trim still syncing, and the journal is removed
// only when nothing was written or journaled meanwhile (else it stays for a trim with the
// lock held).
Status trim_whole_journal(TraceStore &store, std::unique_lock<std::mutex> *lock = nullptr);
// The same for a lease on its way out (trace_index.hpp): `ours` says whether the journal
// is still the caller's, which a lease taken back while the lock was let go ends.
Status trim_whole_journal(TraceStore &store, std::unique_lock<std::mutex> *lock, const std::function<bool()> &ours);
// Called right before that sync of the file system (for tests).
void set_whole_journal_sync_hook_for_tests(std::function<void()> hook);
// The syncs of one group: the files it wrote, each through a descriptor of its own, and
// what to do once they ended.
struct GroupSync {
  // The journal, when the group appended to it.
  platform::UniqueFd journal;
  bool journal_new_name = false;
  std::vector<platform::UniqueFd> files;
  // The trace root's directory, when the journal is new there.
  platform::UniqueFd directory;
  // The files the group wrote, whose running size was taken: marked dirty again when the
  // sync fails.
  std::vector<std::filesystem::path> logs;
  std::vector<std::filesystem::path> stores;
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
// Closes every handle the writer holds, its data made durable first where it can be,
// then (with `trim_journal`) syncs the file system and removes the journal.
void close_all_pending_files(TraceStore &store, bool trim_journal = true);
// Anything appended or changed that the next commit must take care of.
bool commit_pending(const TraceStore &store);
// When the next commit is due (see above).
PendingWrites::Clock::time_point commit_due_at(const TraceStore &store);
// The sync of the lines a commit appended to index.log, begun under the store's lock
// and run on a thread of its own without it, while the writer writes the next group: on
// a busy disk it takes as long as the group's own sync. The commit counts as saved only
// once it ended (`finish_index_sync`): the budget's deletions it carried have their
// files removed then, and a failure leaves index.json to be written whole by the next
// save, the deletions kept (their files set aside) until a save forgets them durably.
struct IndexLogSync {
  UnsyncedIndexLogAppend append;
  StagedDeletions staged;
  Status result;
  // How long the sync took: it paces the commits as an append synced in place did.
  PendingWrites::Clock::duration took{};
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
  std::jthread runner;
};
// The store's lock held: takes up the index sync in flight, if any, once it ended (with
// `wait`, waiting for it): announces the save and removes the files of the sessions it
// deleted, or, when it failed, makes the next save write index.json whole. Answers the
// sync's failure.
Status finish_index_sync(TraceStore &store, bool wait = true);
// Bytes of the files of deletions whose save failed, still set aside: the root's running
// size counts them until a save forgets their sessions durably.
std::uint64_t unsaved_deletion_bytes(const TraceStore &store);

// Synchronises the pending files, saves the index when it changed and applies the
// detail budget (whose failure becomes the cleanup notice, as after a record). With
// `index_sync_unlocked`, an append to index.log is synced without the store's lock
// (`IndexLogSync`), taken up by the next commit or save. `writer_lock`, the trace
// writer's hold of the store's mutex (no record is written while it commits), lets a
// whole write of index.json sync its text with the lock let go.
Status commit_trace_writes(TraceStore &store, bool index_sync_unlocked = false,
                           std::unique_lock<std::mutex> *writer_lock = nullptr);
// A failed commit, reported on standard error (nothing for one that succeeded).
void report_commit_failure(const Status &committed);
// The commit task's step: commits when due and says when to look again. The trace
// writer passes its hold of the lock (see `commit_trace_writes`).
PendingWrites::Clock::time_point group_commit_step(TraceStore &store,
                                                   std::unique_lock<std::mutex> *writer_lock = nullptr);

}  // namespace tessary::trace
