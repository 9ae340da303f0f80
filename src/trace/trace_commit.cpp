/*
 * Groups the writer's changes so that many records share one save or sync. The pending_* functions
 * hand out cached handles and mark them dirty, and note_index_changed marks the index; either way
 * the first change of a batch wakes the commit task. That task runs group_commit_step, which asks
 * commit_due_at for a deadline and calls commit_trace_writes once it has passed. The shared state
 * is store.pending, whose flags say what is outstanding and whose timestamps space the commits.
 */
#include "trace/trace_commit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/full_sync.hpp"
#include "trace/session_log_lines.hpp"
#include "trace/trace_content.hpp"
#include "trace/trace_index.hpp"
#include "trace/trace_index_budget.hpp"
#include "platform/event_log.hpp"

namespace tessary::trace {
namespace {

using Clock = PendingWrites::Clock;

// The path still names the file that was opened.
bool names_file(const std::filesystem::path &path, dev_t device, ino_t inode) {
  // lstat does not follow links, so a symbolic link put in the file's place shows its own inode
  // and counts as a different file. A missing path counts as different too.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// The first uncommitted change: starts the clock of the next commit and wakes the task.
void mark_pending(TraceStore &store) {
  const Clock::time_point now = Clock::now();
  // Callers must set their dirty flag only after this call. With the flag already set,
  // commit_pending would be true here, first_change would keep the previous batch's time and the
  // task would not be woken.
  if (!commit_pending(store)) {
    store.pending.first_change = now;
    if (store.commit_task != nullptr) store.commit_task->wake();
  }
  store.pending.last_change = now;
}

}  // namespace

bool commit_pending(const TraceStore &store) { return store.pending.index_changed || store.pending.files_dirty; }

void note_index_changed(TraceStore &store) {
  mark_pending(store);
  store.pending.index_changed = true;
}

// The returned descriptor stays owned by the cache, so the caller must not close it or keep it
// past the current write. When opening fails nothing is marked pending.
Result<int> pending_log(TraceStore &store, const std::filesystem::path &log) {
  auto &logs = store.pending.logs;
  auto it = logs.find(log);
  // A log that was moved or replaced would still accept writes through the old descriptor, but
  // they would land in a file this path no longer names.
  if (it != logs.end() && !names_file(log, it->second.device, it->second.inode)) {
    logs.erase(it);
    it = logs.end();
  }
  if (it == logs.end()) {
    auto opened = open_log_for_append(log);
    if (!opened.ok()) return fail(opened.error());
    struct stat st {};
    // The identity comes from the descriptor itself, so it belongs to the opened file even if the
    // path changes in between.
    if (::fstat(opened->get(), &st) != 0) return platform::os_error(errno);
    it = logs.insert_or_assign(log, PendingWrites::OpenLog{std::move(*opened), st.st_dev, st.st_ino}).first;
  }
  mark_pending(store);
  it->second.dirty = store.pending.files_dirty = true;
  return it->second.fd.get();
}

// Works like pending_log, but the map is keyed by the log's path rather than the database's, which
// lets close_pending_files drop both handles with one key.
Result<sqlite3 *> pending_content_store(TraceStore &store, const std::filesystem::path &log) {
  auto &stores = store.pending.content_stores;
  const std::filesystem::path path = content_store_path(log);
  auto it = stores.find(log);
  if (it != stores.end() && !names_file(path, it->second.device, it->second.inode)) {
    stores.erase(it);
    it = stores.end();
  }
  if (it == stores.end()) {
    auto opened = open_content_store(log, true);
    if (!opened.ok()) return fail(opened.error());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return platform::os_error(errno);
    it = stores.insert_or_assign(log, PendingWrites::OpenContentStore{std::move(*opened), st.st_dev, st.st_ino})
             .first;
  }
  mark_pending(store);
  it->second.dirty = store.pending.files_dirty = true;
  return it->second.db.get();
}

// Closes without syncing and invalidates the descriptor and connection handed out earlier. A
// session with nothing open is fine.
void close_pending_files(TraceStore &store, const std::filesystem::path &log) {
  store.pending.logs.erase(log);
  store.pending.content_stores.erase(log);
}

// A failed sync does not stop the others; the first error is the one returned. A log written in
// batch 1 is synced and stays open; if batch 2 does not write it, batch 2 closes it.
Status sync_pending_files(TraceStore &store) {
  Status first;
  auto keep_first = [&](Status status) {
    if (!status.ok() && first.ok()) first = std::move(status);
  };
  // Blocks before the lines that refer to them; files that stayed clean for a whole
  // batch are closed.
  auto &stores = store.pending.content_stores;
  for (auto it = stores.begin(); it != stores.end();) {
    if (!it->second.dirty) {
      it = stores.erase(it);
      continue;
    }
    keep_first(sync_content_store(it->second.db.get()));
    it->second.dirty = false;
    ++it;
  }
  auto &logs = store.pending.logs;
  for (auto it = logs.begin(); it != logs.end();) {
    if (!it->second.dirty) {
      it = logs.erase(it);
      continue;
    }
    keep_first(platform::full_sync_fd(it->second.fd.get()));
    it->second.dirty = false;
    ++it;
  }
  store.pending.files_dirty = false;
  return first;
}

Clock::time_point commit_due_at(const TraceStore &store) {
  const PendingWrites &pending = store.pending;
  // After a 30 ms save the interval is 600 ms; after a 5 ms save, 20 times gives only 100 ms, so
  // the 250 ms minimum applies.
  const Clock::duration interval =
      std::max<Clock::duration>(kMinCommitInterval, pending.last_save_duration * kCommitIntervalPerSave);
  const Clock::time_point wanted =
      std::min(pending.last_change + kIdleCommitDelay, pending.first_change + interval);
  // Example with a 600 ms interval and the last commit ending at 0: changes at 100 and 400 ms want
  // min(450, 700) = 450, but the spacing rule moves the commit to 600. Under steady writing the
  // idle limit keeps sliding, and first_change + interval caps the wait.
  return std::max(pending.last_commit_end + interval, wanted);
}

Status commit_trace_writes(TraceStore &store) {
  if (!commit_pending(store)) return {};
  const Clock::time_point start = Clock::now();
  const bool saving = store.pending.index_changed;
  Status result = saving ? save_trace_index(store) : sync_pending_files(store);
  const Clock::time_point end = Clock::now();
  // Only index saves are measured. A sync-only commit leaves the earlier duration in place, so the
  // interval keeps following the cost of saving the index.
  if (saving) store.pending.last_save_duration = end - start;
  // Set on failure as well, so a retry waits at least one interval instead of following at once.
  store.pending.last_commit_end = end;
  if (!result.ok()) return result;
  // The budget is applied once per batch rather than after every record: a listing of
  // the trace root per record would grow with the history.
  if (Status budget = enforce_detail_budget(store); budget.ok()) {
    store.cleanup_notice.reset();
  } else {
    // A cleanup failure does not fail the commit, since the writes have already succeeded; it is
    // only kept as a notice.
    store.cleanup_notice = "详细记录清理未完成：" + budget.error() + "；请重新应用存储设置";
  }
  return {};
}

// Returns the time of the next look; time_point::max() means sleeping until woken.
Clock::time_point group_commit_step(TraceStore &store) {
  // Without the lease nothing can be saved; taking it again wakes the task.
  if (!commit_pending(store) || !store.write_lease) return Clock::time_point::max();
  const Clock::time_point due = commit_due_at(store);
  if (Clock::now() < due) return due;
  if (Status committed = commit_trace_writes(store); !committed.ok()) {
    // A failure that repeats with the same text is logged once. Success clears last_failure, so
    // the same error is logged again if it comes back later.
    if (committed.error() != store.pending.last_failure) {
      platform::log_event("Trace capture failed: " + committed.error());
      store.pending.last_failure = committed.error();
    }
    // Busy failures never become blocking_error; they leave the store usable for a later attempt.
    if (store.block_on_error && !is_busy_failure(committed.error())) store.blocking_error = committed.error();
  } else {
    store.pending.last_failure.clear();
  }
  return commit_pending(store) ? commit_due_at(store) : Clock::time_point::max();
}

}  // namespace tessary::trace
