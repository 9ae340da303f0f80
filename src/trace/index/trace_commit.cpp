#include "trace/index/trace_commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/event_log.hpp"
#include "platform/full_sync.hpp"
#include "trace/files/session_log_lines.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/files/writer_pool.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/record/trace_messages.hpp"

namespace tessary::trace {
namespace {

using Clock = PendingWrites::Clock;

// The path still names the file that was opened.
bool names_file(const std::filesystem::path &path, dev_t device, ino_t inode) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// The first uncommitted change: starts the clock of the next commit and wakes the task.
void mark_pending(TraceStore &store) {
  const Clock::time_point now = Clock::now();
  if (!commit_pending(store)) {
    store.pending.first_change = now;
    if (store.commit_task != nullptr) store.commit_task->wake();
  }
  store.pending.last_change = now;
}

// Open handles kept between groups; beyond these the least recently used are closed
// once their data is on stable storage, so descriptors stay bounded however many
// sessions a day brings (a content store holds up to three: the database, its log and
// the shared-memory index).
constexpr std::size_t kOpenLogs = 32;
constexpr std::size_t kOpenContentStores = 8;
// A content store whose log grew past this is checkpointed after the next sync.
constexpr std::uint64_t kCheckpointLogBytes = std::uint64_t{4} << 20;

std::uint64_t fd_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::uint64_t wal_bytes(const std::filesystem::path &log) {
  struct stat st {};
  const std::filesystem::path wal = content_store_path(log).string() + "-wal";
  return ::lstat(wal.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A descriptor of its own for a file the group sync covers (never through a symbolic
// link): a close of the writer's handle meanwhile cannot cut the sync short.
Result<platform::UniqueFd> open_for_sync(const std::filesystem::path &path, int flags) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
  if (!fd) return platform::os_error(errno);
  return fd;
}

// Runs the group's syncs: the journal's data (the one sync a group of records needs) and,
// side by side with it (writer_pool.hpp), the databases of content stores whose logs
// were copied into them, then the trace root's directory when the journal is new there.
// Every sync runs to its end before this returns; the first failure is the outcome.
void run_group_syncs(GroupSync &sync) {
  if (!sync.result.ok()) return;
  std::vector<Status> results(sync.files.size() + 1);
  auto sync_journal = [&sync, &results] {
    if (sync.journal) results.back() = platform::data_sync_fd(sync.journal.get());
  };
  if (sync.files.empty()) {
    sync_journal();
  } else {
    std::vector<std::function<void()>> tasks;
    tasks.reserve(sync.files.size() + 1);
    tasks.emplace_back(sync_journal);
    for (std::size_t i = 0; i < sync.files.size(); ++i) {
      tasks.emplace_back([&sync, &results, i] { results[i] = platform::full_sync_fd(sync.files[i].get()); });
    }
    writer_pool().run(tasks, PoolWork::disk);
  }
  for (auto &result : results) {
    if (!result.ok()) {
      sync.result = std::move(result);
      return;
    }
  }
  if (sync.directory) sync.result = platform::full_sync_fd(sync.directory.get());
}

void run_and_end_group_sync(GroupSync &sync) {
  run_group_syncs(sync);
  {
    std::lock_guard lock(sync.mutex);
    sync.ended = true;
    sync.ended_signal.notify_all();
  }
  if (sync.on_end) sync.on_end();
}

// After a sync: the stores checkpointed before it may now close (their database pages
// are durable), and the handles beyond the bounds are checkpointed or closed.
void settle_open_files(TraceStore &store) {
  PendingWrites &pending = store.pending;
  auto &stores = pending.content_stores;
  for (auto it = stores.begin(); it != stores.end();) {
    PendingWrites::OpenContentStore &open = it->second;
    if (open.checkpointed && open.closing) {
      allow_checkpoint_on_close(open.db.get());
      const std::filesystem::path log = it->first;
      const std::uint64_t before = open.size;
      it = stores.erase(it);
      add_root_bytes(store, static_cast<std::int64_t>(content_store_bytes(log)) - static_cast<std::int64_t>(before));
      continue;
    }
    open.checkpointed = false;
    ++it;
  }
  // Oldest first: those beyond the bound are checkpointed now and closed after the next
  // sync; a large log is checkpointed without closing.
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> by_use;
  for (const auto &[log, open] : stores) by_use.emplace_back(open.last_use, log);
  std::sort(by_use.begin(), by_use.end());
  const std::size_t over = by_use.size() > kOpenContentStores ? by_use.size() - kOpenContentStores : 0;
  for (std::size_t i = 0; i < by_use.size(); ++i) {
    const std::filesystem::path &log = by_use[i].second;
    PendingWrites::OpenContentStore &open = stores.at(log);
    const bool closing = i < over;
    // A copy may only start from a log on stable storage: one that a journal trim
    // synced after the store was last written.
    if (open.dirty || open.written_in_trim >= store.pending.trims_done) continue;
    // A large log copied whole already keeps its size until the store is written again:
    // copying it again would only cost the syncs after it.
    if (!closing && (open.copied || wal_bytes(log) < kCheckpointLogBytes)) continue;
    auto copied = checkpoint_without_sync(open.db.get());
    if (!copied.ok() || !*copied) continue;  // tried again after the next sync
    open.checkpointed = true;
    open.copied = true;
    open.closing = closing;
  }
  auto &logs = pending.logs;
  if (logs.size() > kOpenLogs) {
    std::vector<std::pair<std::uint64_t, std::filesystem::path>> logs_by_use;
    for (const auto &[log, open] : logs) logs_by_use.emplace_back(open.last_use, log);
    std::sort(logs_by_use.begin(), logs_by_use.end());
    for (std::size_t i = 0; i + kOpenLogs < logs_by_use.size(); ++i) logs.erase(logs_by_use[i].second);
  }
}

}  // namespace

bool commit_pending(const TraceStore &store) { return store.pending.index_changed || store.pending.files_dirty; }

void note_index_changed(TraceStore &store) {
  mark_pending(store);
  store.pending.index_changed = true;
  store.index_log.whole = true;
}

void note_session_written(TraceStore &store, std::size_t position) {
  mark_pending(store);
  store.pending.index_changed = true;
  store.index_log.sessions.insert(position);
}

void note_sessions_removed(TraceStore &store, const std::vector<std::size_t> &positions) {
  if (positions.empty()) return;
  IndexLogState &log = store.index_log;
  std::set<std::size_t> moved;
  for (std::size_t position : log.sessions) {
    auto after = std::lower_bound(positions.begin(), positions.end(), position);
    if (after != positions.end() && *after == position) continue;
    moved.insert(position - static_cast<std::size_t>(after - positions.begin()));
  }
  log.sessions = std::move(moved);
  log.removals.push_back(positions);
  store.pending.index_changed = true;
}

void note_usage_written(TraceStore &store) {
  mark_pending(store);
  store.pending.index_changed = true;
}

namespace {

// Keeps the log just opened at `status` with the pending writes.
PendingWrites::OpenLog &hold_pending_log(TraceStore &store, const std::filesystem::path &log, platform::UniqueFd opened,
                                         const struct stat &status) {
  PendingWrites::OpenLog open{std::move(opened), status.st_dev, status.st_ino};
  // A log created now counts from nothing; one found counts as it is. Its directory
  // entry reaches stable storage with the next journal trim; until then the journal
  // holds its records.
  open.size = status.st_size == 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
  return store.pending.logs.insert_or_assign(log, std::move(open)).first->second;
}

// The held log `open`, marked about to be written: answers its descriptor.
int write_pending_log(TraceStore &store, PendingWrites::OpenLog &open) {
  mark_pending(store);
  open.dirty = store.pending.files_dirty = true;
  open.last_use = ++store.pending.use_clock;
  return open.fd.get();
}

}  // namespace

Result<int> pending_log(TraceStore &store, const std::filesystem::path &log) {
  auto &logs = store.pending.logs;
  auto it = logs.find(log);
  if (it != logs.end() && !names_file(log, it->second.device, it->second.inode)) {
    logs.erase(it);
    it = logs.end();
  }
  if (it == logs.end()) {
    TSY_ASSIGN_OR_RETURN(auto opened, open_log_for_append(log));
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) return platform::os_error(errno);
    return write_pending_log(store, hold_pending_log(store, log, std::move(opened), st));
  }
  return write_pending_log(store, it->second);
}

Result<std::optional<int>> create_pending_log(TraceStore &store, const std::filesystem::path &log,
                                              struct stat *status) {
  TSY_ASSIGN_OR_RETURN(auto created, create_log_for_append(log, status));
  if (!created) return std::optional<int>();
  // A log still held under the name was of a file removed meanwhile: it is replaced.
  return std::optional<int>(write_pending_log(store, hold_pending_log(store, log, std::move(*created), *status)));
}

Result<sqlite3 *> pending_content_store(TraceStore &store, const std::filesystem::path &log, bool *created_store) {
  auto &stores = store.pending.content_stores;
  const std::filesystem::path path = content_store_path(log);
  auto it = stores.find(log);
  if (it != stores.end() && !names_file(path, it->second.device, it->second.inode)) {
    stores.erase(it);
    it = stores.end();
  }
  if (it != stores.end() && it->second.checkpointed) {
    // Its database pages are not yet durable: a write now could reuse the log they were
    // copied from. A group sync in flight may be syncing them already; this store's
    // database is synced now either way, and it stays open.
    TSY_TRY(sync_content_store_files(it->second.db.get(), true));
    it->second.checkpointed = false;
    it->second.closing = false;
  }
  if (it == stores.end()) {
    const std::uint64_t before = content_store_bytes(log);
    struct stat st {};
    const bool created = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    TSY_ASSIGN_OR_RETURN(auto opened, open_content_store(log, true));
    if (::lstat(path.c_str(), &st) != 0) return platform::os_error(errno);
    PendingWrites::OpenContentStore open{std::move(opened), st.st_dev, st.st_ino};
    open.size = before;
    // A store or log the connection creates reaches stable storage with the next
    // journal trim; until then the journal holds the blocks.
    if (created_store != nullptr) *created_store = created;
    it = stores.insert_or_assign(log, std::move(open)).first;
  }
  mark_pending(store);
  it->second.dirty = store.pending.files_dirty = true;
  it->second.last_use = ++store.pending.use_clock;
  it->second.written_in_trim = store.pending.trims_begun;
  it->second.copied = false;
  return it->second.db.get();
}

void note_new_content_store(TraceStore &store) {
  mark_pending(store);
  store.pending.files_dirty = true;
}

void close_pending_files(TraceStore &store, const std::filesystem::path &log) {
  store.pending.logs.erase(log);
  store.pending.content_stores.erase(log);
}

namespace {

// Appends the entries framed in `journal_entries` (which it empties).
Status append_framed_entries(TraceStore &store) {
  PendingWrites &pending = store.pending;
  Status appended = store.journal.append(pending.journal_entries);
  pending.journal_entries.clear();
  // A buffer grown for a large record is not kept for the small ones after it.
  constexpr std::size_t kKeptEntryBuffer = std::size_t{1} << 20;
  if (pending.journal_entries.capacity() > kKeptEntryBuffer) std::string().swap(pending.journal_entries);
  if (!appended.ok()) return appended;
  mark_pending(store);
  pending.files_dirty = true;
  return {};
}

void run_journal_trim(JournalTrim &trim) {
  Status result = platform::sync_file_system(trim.root);
  std::lock_guard lock(trim.mutex);
  trim.result = std::move(result);
  trim.ended = true;
  trim.ended_signal.notify_all();
}

// Moves the journal aside (unless an earlier trim left one there) and starts syncing the
// file system: every record it holds had its files written before now.
void begin_journal_trim(TraceStore &store) {
  PendingWrites &pending = store.pending;
  auto trim = std::make_shared<JournalTrim>();
  trim->root = store.trace_root;
  trim->number = ++pending.trims_begun;
  if (!pending.trimmed_journal) {
    Status moved = store.journal.move_aside(store.trace_root);
    if (moved.ok()) {
      pending.trimmed_journal = true;
      pending.old_journal_synced = false;
      // Opened again with the next entry should this fail.
      (void)open_journal_if_closed(store);
    } else {
      platform::log_event("Trace journal not moved aside: " + moved.error());
    }
  }
  trim->after_save = pending.index_sync;
  pending.trim_in_flight = trim;
  try {
    trim->runner = std::jthread([trim = trim.get()] { run_journal_trim(*trim); });
  } catch (const std::system_error &) {
    run_journal_trim(*trim);  // no thread to be had: the sync runs here
  }
}

}  // namespace

Status open_journal_if_closed(TraceStore &store) {
  PendingWrites &pending = store.pending;
  if (store.journal.is_open()) return {};
  TSY_TRY(store.journal.open(store.trace_root));
  struct stat st {};
  pending.trimmed_journal = ::lstat((store.trace_root / kTrimmedJournalName).c_str(), &st) == 0;
  pending.old_journal_synced = false;
  pending.last_trim_end = Clock::now();
  return {};
}

Status journal_record(TraceStore &store, const std::filesystem::path &log, std::string_view session_key,
                      std::uint64_t turn, bool created_store, std::string_view line,
                      const std::vector<StoredContentBlock> &blocks, std::uint64_t capture) {
  TSY_TRY(open_journal_if_closed(store));
  store.journal.note_record(log.native());
  append_captured_record_entry(store.pending.journal_entries, capture, log.native(), session_key, turn, created_store,
                               line, blocks);
  TSY_TRY(append_framed_entries(store));
  store.pending.journaled_capture = capture;
  return {};
}

void journal_capture_dealt_with(TraceStore &store, std::uint64_t capture) {
  if (capture == 0) return;
  // A record written in detail was dealt with by its entry; any other is marked now.
  if (store.pending.journaled_capture != capture && store.journal.is_open()) {
    append_capture_done_entry(store.pending.journal_entries, capture);
    // Should this fail, the next lease holder builds the record again: a record given up
    // comes back, which loses nothing.
    (void)append_framed_entries(store);
  }
  store.pending.journaled_capture = 0;
  store.journal.capture_settled(capture);
}

void journal_void_record(TraceStore &store, const std::filesystem::path &log, std::uint64_t turn) {
  if (!open_journal_if_closed(store).ok()) return;
  append_void_entry(store.pending.journal_entries, log.native(), turn);
  // Should this fail too, a replay appends a line the log never had: a record that was
  // reported lost comes back, which loses nothing.
  (void)append_framed_entries(store);
}

Status journal_removals(TraceStore &store, const std::vector<std::filesystem::path> &logs, bool *journaled) {
  if (journaled != nullptr) *journaled = false;
  // Without the lease nothing is journaled, and nothing is removed either.
  if (logs.empty() || !store.write_lease) return {};
  TSY_TRY(open_journal_if_closed(store));
  // A log no journal names has no record a replay could bring back: at the budget the
  // sessions deleted are the oldest, long trimmed out of the journal.
  bool any = false;
  for (const auto &log : logs) {
    if (!store.journal.may_name(log.native())) continue;
    append_removal_entry(store.pending.journal_entries, log.native());
    any = true;
  }
  if (!any) return {};
  TSY_TRY(append_framed_entries(store));
  if (journaled != nullptr) *journaled = true;
  return {};
}

void settle_journal_trim(TraceStore &store, bool wait) {
  PendingWrites &pending = store.pending;
  // The old journal goes once its session files are durable and every exchange it
  // holds was dealt with (their records are in the new one).
  auto remove_old_when_settled = [&] {
    if (!pending.trimmed_journal || !pending.old_journal_synced || !store.journal.old_exchanges_settled()) return;
    const std::filesystem::path old = store.trace_root / kTrimmedJournalName;
    if (::unlink(old.c_str()) == 0 || errno == ENOENT) {
      pending.trimmed_journal = pending.old_journal_synced = false;
      store.journal.old_removed();
    }
  };
  if (std::shared_ptr<JournalTrim> trim = pending.trim_in_flight) {
    {
      std::unique_lock lock(trim->mutex);
      if (!trim->ended && !wait) return;
      trim->ended_signal.wait(lock, [&] { return trim->ended; });
    }
    // The journal moved aside names logs only the save it began after counts: it stays
    // unless that save is durable too.
    Status saved;
    if (const std::shared_ptr<IndexLogSync> save = trim->after_save) {
      std::unique_lock lock(save->mutex);
      if (!save->ended && !wait) return;
      save->ended_signal.wait(lock, [&] { return save->ended; });
      saved = save->result;
    }
    if (trim->runner.joinable()) trim->runner.join();
    pending.trim_in_flight.reset();
    pending.last_trim_end = Clock::now();
    if (!trim->result.ok() || !saved.ok()) {
      platform::log_event("Trace journal not trimmed: " + (trim->result.ok() ? saved : trim->result).error());
      return;
    }
    pending.trims_done = std::max(pending.trims_done, trim->number);
    pending.old_journal_synced = pending.trimmed_journal;
    remove_old_when_settled();
    return;
  }
  remove_old_when_settled();
  // Only right after the index was saved: the journal moved aside then names no log the
  // saved index does not count, and the new one names every log written after it.
  if (wait || !store.write_lease || !store.journal.is_open() || store.journal.unsynced() || pending.in_flight ||
      pending.index_changed)
    return;
  const std::uint64_t appended = store.journal.appended_bytes();
  const bool due =
      appended >= pending.trim_bytes || (appended > 0 && Clock::now() - pending.last_trim_end >= pending.trim_interval);
  if (due) begin_journal_trim(store);
}

namespace {

std::function<void()> &whole_journal_sync_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void set_whole_journal_sync_hook_for_tests(std::function<void()> hook) { whole_journal_sync_hook() = std::move(hook); }

Status trim_whole_journal(TraceStore &store, std::unique_lock<std::mutex> *lock) {
  return trim_whole_journal(store, lock, [&] { return store.write_lease.has_value(); });
}

Status trim_whole_journal(TraceStore &store, std::unique_lock<std::mutex> *lock, const std::function<bool()> &ours) {
  // A trim still syncing the file system is waited for without the store's lock when the
  // caller lets it go: that sync waits for whatever else the machine writes.
  while (lock != nullptr && store.pending.trim_in_flight) {
    std::shared_ptr<JournalTrim> trim = store.pending.trim_in_flight;
    lock->unlock();
    {
      std::unique_lock ended(trim->mutex);
      trim->ended_signal.wait(ended, [&] { return trim->ended; });
    }
    lock->lock();
    // A lease taken back meanwhile holds the journal and its trims now.
    if (!ours()) return {};
    // Finished here unless somebody did meanwhile; a commit meanwhile may have begun
    // another.
    if (store.pending.trim_in_flight == trim) settle_journal_trim(store);
  }
  settle_journal_trim(store, true);
  PendingWrites &pending = store.pending;
  // Without the lease the journals in the root are another writer's (or a dead one's,
  // for the next lease holder to replay): none of ours to remove.
  if (!ours()) {
    store.journal.close();
    pending.trimmed_journal = pending.old_journal_synced = false;
    return {};
  }
  struct stat st {};
  const bool old_present =
      pending.trimmed_journal || ::lstat((store.trace_root / kTrimmedJournalName).c_str(), &st) == 0;
  const bool present = old_present || ::lstat((store.trace_root / kTraceJournalName).c_str(), &st) == 0;
  // Nothing but its opening was written since it was opened: there is nothing to sync.
  const bool written = old_present || store.journal.appended_bytes() != 0 || !store.journal.is_open();
  store.journal.close();
  pending.trimmed_journal = pending.old_journal_synced = false;
  if (!present) return {};
  // The saved index does not count every line the journal names, or exchanges it holds
  // are still to be written: it stays, for the next lease holder to catch the index up
  // from those logs and to write those records.
  if (pending.index_changed || store.journal.captures_queued() != 0) return {};
  if (!written) return remove_trace_journals(store.trace_root);
  // Every file the journal covers was written before this.
  if (lock == nullptr) {
    if (whole_journal_sync_hook()) whole_journal_sync_hook()();
    TSY_TRY(platform::sync_file_system(store.trace_root));
  } else {
    // The sync waits for whatever the file system holds unwritten, other programs' writes
    // too: readers and the writer are not held by it.
    lock->unlock();
    if (whole_journal_sync_hook()) whole_journal_sync_hook()();
    Status synced = platform::sync_file_system(store.trace_root);
    lock->lock();
    TSY_TRY(synced);
    // A record written meanwhile reopened the journal; its files may not be durable.
    const bool written_meanwhile = !ours() || store.journal.is_open() || pending.index_changed || pending.files_dirty ||
                                   !pending.logs.empty() || !pending.content_stores.empty() ||
                                   pending.trimmed_journal || store.journal.captures_queued() != 0;
    if (written_meanwhile) return {};
  }
  pending.trims_done = ++pending.trims_begun;
  return remove_trace_journals(store.trace_root);
}

std::shared_ptr<GroupSync> begin_group_sync(TraceStore &store) {
  PendingWrites &pending = store.pending;
  const bool retiring = std::any_of(pending.content_stores.begin(), pending.content_stores.end(),
                                    [](const auto &open) { return open.second.checkpointed; });
  if (!pending.files_dirty && !retiring && pending.unreported_events.empty() && !store.journal.unsynced()) {
    return nullptr;
  }
  auto sync = std::make_shared<GroupSync>();
  auto keep_first = [&](Status status) {
    if (!status.ok() && sync->result.ok()) sync->result = std::move(status);
  };
  bool new_name = false;
  auto journal = store.journal.begin_sync(new_name);
  if (!journal.ok()) {
    keep_first(fail(journal.error()));
  } else if (*journal) {
    sync->journal = std::move(**journal);
    sync->journal_new_name = new_name;
  }
  // The session files are covered by the journal: only a database its log was copied into
  // is synced, before the log starts again.
  for (auto &[log, open] : pending.content_stores) {
    if (open.checkpointed) {
      auto files = content_store_sync_files(open.db.get(), true);
      if (files.ok()) {
        for (auto &file : *files) sync->files.push_back(std::move(file));
      } else {
        keep_first(fail(files.error()));
      }
    }
    if (!open.dirty) continue;
    sync->stores.push_back(log);
    // The running size follows the files as written.
    const std::uint64_t now = content_store_bytes(log);
    add_root_bytes(store, static_cast<std::int64_t>(now) - static_cast<std::int64_t>(open.size));
    open.size = now;
    open.dirty = false;
  }
  for (auto &[log, open] : pending.logs) {
    if (!open.dirty) continue;
    sync->logs.push_back(log);
    const std::uint64_t now = fd_size(open.fd.get());
    add_root_bytes(store, static_cast<std::int64_t>(now) - static_cast<std::int64_t>(open.size));
    open.size = now;
    open.dirty = false;
  }
  if (sync->journal_new_name) {
    auto fd = open_for_sync(store.trace_root, O_DIRECTORY);
    if (fd.ok()) {
      sync->directory = std::move(*fd);
    } else {
      keep_first(fail(fd.error()));
    }
  }
  pending.files_dirty = false;
  sync->events = std::move(pending.unreported_events);
  pending.unreported_events.clear();
  return sync;
}

void start_group_sync(GroupSync &sync) {
  try {
    sync.runner = std::jthread([&sync] { run_and_end_group_sync(sync); });
  } catch (const std::system_error &) {
    run_and_end_group_sync(sync);  // no thread to be had: the syncs run here
  }
}

void wait_for_group_sync(GroupSync &sync) {
  std::unique_lock lock(sync.mutex);
  sync.ended_signal.wait(lock, [&] { return sync.ended; });
}

Status finish_group_sync(TraceStore &store) {
  std::shared_ptr<GroupSync> sync = std::move(store.pending.in_flight);
  store.pending.in_flight.reset();
  if (!sync) {
    settle_journal_trim(store);
    return {};
  }
  wait_for_group_sync(*sync);
  PendingWrites &pending = store.pending;
  if (sync->result.ok()) {
    for (auto &event : sync->events) store.live_events->send(std::move(event));
  } else {
    // None of the group's records counts as written, and the journal stays marked for
    // the next sync.
    bool marked = false;
    if (sync->journal) {
      store.journal.sync_failed(sync->journal_new_name);
      marked = true;
    }
    for (const auto &log : sync->logs) {
      if (auto it = pending.logs.find(log); it != pending.logs.end()) marked = it->second.dirty = true;
    }
    for (const auto &log : sync->stores) {
      if (auto it = pending.content_stores.find(log); it != pending.content_stores.end()) {
        marked = it->second.dirty = true;
      }
    }
    if (marked) {
      mark_pending(store);
      pending.files_dirty = true;
    }
  }
  if (sync->report) sync->report(sync->result);
  if (sync->result.ok()) settle_open_files(store);
  settle_journal_trim(store);
  return sync->result;
}

Status sync_pending_files(TraceStore &store) {
  // A group still syncing ends first: its outcome stands for its own records, and its
  // files are marked again when it failed.
  Status previous = finish_group_sync(store);
  std::shared_ptr<GroupSync> sync = begin_group_sync(store);
  if (!sync) return previous;
  run_and_end_group_sync(*sync);
  store.pending.in_flight = std::move(sync);
  return finish_group_sync(store);
}

// Closes every content store the writer holds, each after its log was copied into it
// and both are on stable storage (a store that cannot be copied now keeps its log for
// the next connection). Then the logs.
void close_all_pending_files(TraceStore &store, bool trim_journal) {
  // A copy may only start from a log on stable storage: after a failed commit the last
  // frames may not be, and the stores then close with their logs left in place.
  const bool logs_durable = sync_pending_files(store).ok();
  for (auto &[log, open] : store.pending.content_stores) {
    auto copied = logs_durable ? checkpoint_without_sync(open.db.get()) : Result<bool>(false);
    open.checkpointed = copied.ok() && *copied;
    // The copied pages are durable once the database file is synced; then the close
    // may remove the log.
    if (open.checkpointed && sync_content_store_files(open.db.get(), true).ok()) {
      allow_checkpoint_on_close(open.db.get());
    }
  }
  // The running size follows the files closed: a store's close copies its log in and
  // removes it, and what was written since their sizes were last counted counts now.
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> counted;
  for (const auto &[log, open] : store.pending.content_stores) counted.emplace_back(log, open.size);
  for (const auto &[log, open] : store.pending.logs)
    add_root_bytes(store, static_cast<std::int64_t>(fd_size(open.fd.get())) - static_cast<std::int64_t>(open.size));
  store.pending.content_stores.clear();
  store.pending.logs.clear();
  store.pending.files_dirty = false;
  for (const auto &[log, size] : counted)
    add_root_bytes(store, static_cast<std::int64_t>(content_store_bytes(log)) - static_cast<std::int64_t>(size));
  if (!trim_journal) return;
  if (Status trimmed = trim_whole_journal(store); !trimmed.ok()) {
    platform::log_event("Trace journal kept for the next writer: " + trimmed.error());
  }
}

Clock::time_point commit_due_at(const TraceStore &store) {
  const PendingWrites &pending = store.pending;
  const Clock::duration interval =
      std::max<Clock::duration>(kMinCommitInterval, pending.last_save_duration * kCommitIntervalPerSave);
  const Clock::time_point wanted = std::min(pending.last_change + kIdleCommitDelay, pending.first_change + interval);
  return std::max(pending.last_commit_end + interval, wanted);
}

namespace {

void run_index_sync(IndexLogSync &sync) {
  const Clock::time_point start = Clock::now();
  Status result = sync_index_log_append(sync.append);
  std::lock_guard lock(sync.mutex);
  sync.took = Clock::now() - start;
  sync.result = std::move(result);
  sync.ended = true;
  sync.ended_signal.notify_all();
}

void start_index_sync(TraceStore &store, std::shared_ptr<IndexLogSync> sync) {
  store.pending.index_sync = sync;
  try {
    sync->runner = std::jthread([sync = sync.get()] { run_index_sync(*sync); });
  } catch (const std::system_error &) {
    run_index_sync(*sync);  // no thread to be had: the sync runs here
  }
  // Taken up by the next commit or save, or by the commit task should the writer go idle.
  if (store.commit_task != nullptr) store.commit_task->wake();
}

void note_cleanup_outcome(TraceStore &store, const Status &outcome) {
  if (outcome.ok()) {
    store.cleanup_notice.reset();
  } else {
    store.cleanup_notice = kCleanupIncompletePrefix + outcome.error() + kCleanupIncompleteEnd;
  }
}

// Deletions whose save failed go once the index files hold everything the index in
// memory does (which lists none of their sessions) and are durable.
Status settle_unsaved_deletions(TraceStore &store) {
  PendingWrites &pending = store.pending;
  if (pending.unsaved_deletions.empty() || pending.index_changed || store.index_log.whole || pending.index_sync)
    return {};
  Status settled;
  for (auto &unsaved : std::exchange(pending.unsaved_deletions, {})) {
    Status each = settle_staged_deletions(store, unsaved->staged, Status());
    if (settled.ok() && !each.ok()) settled = std::move(each);
  }
  return settled;
}

}  // namespace

Status finish_index_sync(TraceStore &store, bool wait) {
  const std::shared_ptr<IndexLogSync> sync = store.pending.index_sync;
  if (!sync) return {};
  {
    std::unique_lock lock(sync->mutex);
    if (!sync->ended && !wait) return {};
    sync->ended_signal.wait(lock, [&] { return sync->ended; });
  }
  if (sync->runner.joinable()) sync->runner.join();
  store.pending.index_sync.reset();
  if (!sync->result.ok()) {
    platform::log_event("Trace index not synced, written whole next: " + sync->result.error());
    take_index_log_sync_failure(store, sync->append);
    note_index_changed(store);
    store.pending.unsaved_deletions.push_back(sync);
    return sync->result;
  }
  store.pending.last_save_duration += sync->took;
  store.live_events->send("event: reset\ndata: {}\n\n");
  Status settled = settle_staged_deletions(store, sync->staged, Status());
  if (Status carried = settle_unsaved_deletions(store); settled.ok()) settled = std::move(carried);
  if (!settled.ok()) note_cleanup_outcome(store, settled);
  return {};
}

std::uint64_t unsaved_deletion_bytes(const TraceStore &store) {
  std::uint64_t bytes = 0;
  for (const auto &unsaved : store.pending.unsaved_deletions) bytes += unsaved->staged.bytes();
  return bytes;
}

Status commit_trace_writes(TraceStore &store, bool index_sync_unlocked, std::unique_lock<std::mutex> *writer_lock) {
  // What the last commit left syncing is taken up first: its save counts, or the index
  // is written whole by this one.
  (void)finish_index_sync(store);
  if (!commit_pending(store)) return settle_unsaved_deletions(store);
  const Clock::time_point start = Clock::now();
  // The group's files are durable (and counted in the root's size) before anything else.
  Status result = sync_pending_files(store);
  const Clock::duration synced = Clock::now() - start;
  // The budget is applied once per commit rather than after every record (a listing of
  // the trace root per record would grow with the history), and its deletions go into
  // this commit's save of the index: one sync of the index for both.
  StagedDeletions staged;
  Status budget = result.ok() ? stage_detail_budget(store, staged) : Status();
  const bool saving = store.pending.index_changed;
  bool whole = false;
  std::shared_ptr<IndexLogSync> unlocked = index_sync_unlocked ? std::make_shared<IndexLogSync>() : nullptr;
  const Clock::time_point saving_start = Clock::now();
  if (result.ok() && saving)
    result = save_index_changes(store, whole, unlocked ? &unlocked->append : nullptr, writer_lock);
  const Clock::time_point end = Clock::now();
  // Only appends pace the commits: a whole write comes once the log outgrew index.json,
  // so its cost is already spread over the records that grew the log, and a pause of
  // twenty times that would hold back the announcement of every record behind it.
  if (saving && !whole) store.pending.last_save_duration = synced + (end - saving_start);
  store.pending.last_commit_end = end;
  if (result.ok() && unlocked && unlocked->append.file) {
    // Files of deleted sessions go once the sync ends.
    unlocked->staged = std::move(staged);
    start_index_sync(store, std::move(unlocked));
  } else if (!result.ok() && whole && writer_lock != nullptr && !staged.empty()) {
    // The lock was let go while index.json was written, and the list may have changed
    // since: the deletions are not put back but kept, their files set aside, for the
    // next save to make durable.
    auto kept = std::make_shared<IndexLogSync>();
    kept->staged = std::move(staged);
    note_index_changed(store);
    store.pending.unsaved_deletions.push_back(std::move(kept));
  } else {
    // Files of deleted sessions go only once the save that forgets them is durable; a
    // failed save puts them back, and the index with them.
    if (Status settled = settle_staged_deletions(store, staged, result); result.ok() && budget.ok()) budget = settled;
    if (Status carried = settle_unsaved_deletions(store); result.ok() && budget.ok()) budget = carried;
  }
  if (!result.ok()) return result;
  // A trim that came due begins now, while the saved index counts every line.
  settle_journal_trim(store);
  note_cleanup_outcome(store, budget);
  return {};
}

void report_commit_failure(const Status &committed) {
  if (!committed.ok()) platform::log_event("Trace capture failed: " + committed.error());
}

Clock::time_point group_commit_step(TraceStore &store, std::unique_lock<std::mutex> *writer_lock) {
  // Without the lease nothing can be saved; taking it again wakes the task.
  if ((!commit_pending(store) && !store.pending.index_sync) || !store.write_lease) return Clock::time_point::max();
  // The index names no record before its group's syncs ended, and nobody waits for them
  // under the store's lock: the writer commits once it has finished the group, or this
  // task a little later. The same holds for the last commit's sync of the index.
  if (store.pending.in_flight || store.pending.writing_group || store.pending.whole_index_unlocked)
    return Clock::now() + kIdleCommitDelay;
  if (store.pending.index_sync) {
    (void)finish_index_sync(store, false);
    if (store.pending.index_sync) return Clock::now() + kIdleCommitDelay;
    if (!commit_pending(store)) return Clock::time_point::max();
  }
  const Clock::time_point due = commit_due_at(store);
  if (Clock::now() < due) return due;
  if (Status committed = commit_trace_writes(store, true, writer_lock); !committed.ok()) {
    if (committed.error() != store.pending.last_failure) {
      report_commit_failure(committed);
      store.pending.last_failure = committed.error();
    }
    if (store.block_on_error && !is_busy_failure(committed.error())) store.blocking_error = committed.error();
  } else {
    store.pending.last_failure.clear();
  }
  return commit_pending(store) ? commit_due_at(store) : Clock::time_point::max();
}

}  // namespace tessary::trace
