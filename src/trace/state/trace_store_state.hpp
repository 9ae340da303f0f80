#pragma once
// The open trace store: everything trace recording, the dashboard and the command
// surface share about one trace root. One mutex guards all of it (`SharedTraceStore`,
// trace/writer/shared_trace_store.hpp); every operation that takes a `TraceStore &`
// expects the caller to hold that mutex. Lock order: the application state, then the
// trace store, then the summary cache's own lock. A response capture's lock is never
// held while the store's lock is taken.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256_stream.hpp"
#include "net/async_streams.hpp"
#include "platform/file_io.hpp"
#include "store/state_files.hpp"
#include "trace/files/set_aside_removal.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_index_text.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/record/trace_price_table.hpp"
#include "trace/record/trace_summary_cache.hpp"
#include "trace/state/background_task.hpp"
#include "trace/state/position_lists.hpp"
#include "trace/state/session_entry_list.hpp"
#include "trace/state/session_overlay.hpp"
#include "trace/state/session_page_index.hpp"
#include "trace/state/usage_summary_list.hpp"

namespace tessary::trace {

struct SharedTraceStore;
// The queue of records on their way to the writer (trace/writer/record_writer.hpp).
class RecordWriter;
// A group's syncs running without the store's lock (trace_commit.hpp).
struct GroupSync;
// A journal trim's sync running without the store's lock (trace_commit.hpp).
struct JournalTrim;
// The sync of a commit's append to index.log, running without the store's lock
// (trace_commit.hpp).
struct IndexLogSync;

// "event: trace", "event: reset" and "event: theme" texts for the dashboard's event
// streams; a receiver that falls behind is told how many it missed.
using LiveEventChannel = net::BroadcastChannel<std::string>;

// What identifies a text of index.json without keeping it.
struct IndexTextDigest {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const IndexTextDigest &) const = default;
};

// Which file index.json was when we last read or wrote it: a file still of this
// identity holds what we last read or wrote.
using IndexFileIdentity = store::FileIdentity;

// The trace root's directory entry: while it keeps its identity, no file was created,
// removed or renamed in it.
struct TraceRootIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const TraceRootIdentity &) const = default;
};

// Group commit: what the writer appended since the index was last saved. Each record
// goes to the crash journal first, then its lines and content blocks reach their files
// as they come (each in one write a killed process cannot undo); a group is made durable
// by one sync of the journal, and the index is saved after it, so the index never counts
// a record the synced journal lacks (see trace_commit.hpp).
struct PendingWrites {
  using Clock = std::chrono::steady_clock;
  // A file kept open between records, with the identity it had when opened: a handle
  // whose path no longer names that file (removed or replaced from outside) is dropped
  // instead of writing into a file nobody will read.
  // Files written since the last commit are `dirty`; a file that stayed clean for a
  // whole batch is closed at the next commit.
  // `size` is the bytes the file (a store: with its companions) held when last looked at,
  // for the running total of the trace root; `last_use` orders handles for closing.
  struct OpenLog {
    platform::UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    bool dirty = false;
    std::uint64_t size = 0;
    std::uint64_t last_use = 0;
  };
  struct OpenContentStore {
    ContentStore db;
    dev_t device = 0;
    ino_t inode = 0;
    bool dirty = false;
    std::uint64_t size = 0;
    std::uint64_t last_use = 0;
    // Its log was copied into the database after the last sync; the pages copied are
    // durable only after the next one (then it may close, when `closing`).
    bool checkpointed = false;
    bool closing = false;
    // Its whole log was copied into the database and it was not written since.
    bool copied = false;
    // The number of the journal trim that had begun when the store was last written:
    // its log is on stable storage once a later trim succeeded.
    std::uint64_t written_in_trim = 0;
  };
  // Session logs open for appending.
  std::map<std::filesystem::path, OpenLog> logs;
  // The writer's connections to content stores, by log path.
  std::map<std::filesystem::path, OpenContentStore> content_stores;
  // Some open file is dirty.
  bool files_dirty = false;
  // Counts uses of the open files (see `last_use`).
  std::uint64_t use_clock = 0;
  // "event: trace" texts of records whose files are not yet on stable storage: a record
  // is announced only once the sync after it succeeded. Records written while no
  // dashboard listened have one "event: reset" among them instead.
  std::vector<std::string> unreported_events;
  // The syncs of the last group written, running without the store's lock; none when
  // everything written was synced or is still marked dirty. The files it syncs are not
  // marked dirty meanwhile, and the index is not saved until it is finished.
  std::shared_ptr<GroupSync> in_flight;
  // The trace writer is writing a group and lets go of the lock between its records:
  // the commit task leaves the files to the group's sync.
  bool writing_group = false;
  // index.json's whole text is being synced without the lock: the commit task leaves
  // the index files alone until it is in place.
  bool whole_index_unlocked = false;
  // The sync of what the last commit appended to index.log, running without the store's
  // lock while the writer goes on; none once it was taken up. No other save begins
  // before it is, and the files of the sessions that commit deleted stay set aside
  // until then.
  std::shared_ptr<IndexLogSync> index_sync;
  // Commits whose save failed after the lock was let go (their index sync, or a whole
  // write of index.json): the index in memory no longer lists the sessions they deleted,
  // whose files stay set aside until a save that forgets them is durable.
  std::vector<std::shared_ptr<IndexLogSync>> unsaved_deletions;
  // Entries being framed for the journal, kept for the next record.
  std::string journal_entries;
  // The exchange the last record entry journaled dealt with (0: none).
  std::uint64_t journaled_capture = 0;
  // `trace-journal.old` is there: a trim has still to remove it, once the session files
  // its entries cover are durable (`old_journal_synced`) and its exchanges dealt with.
  bool trimmed_journal = false;
  bool old_journal_synced = false;
  // Journal trims begun and the last that succeeded, by number (see `written_in_trim`).
  std::uint64_t trims_begun = 0;
  std::uint64_t trims_done = 0;
  // The trim whose sync of the file system runs without the store's lock.
  std::shared_ptr<JournalTrim> trim_in_flight;
  Clock::time_point last_trim_end{};
  // When a trim is due: the journal holds this many bytes, or has held entries this long
  // since the last trim.
  std::uint64_t trim_bytes = kJournalTrimBytes;
  std::chrono::milliseconds trim_interval = kJournalTrimInterval;
  // The index in memory differs from index.json.
  bool index_changed = false;
  Clock::time_point first_change{};
  Clock::time_point last_change{};
  Clock::time_point last_commit_end{};
  Clock::duration last_save_duration{};
  // The last commit failure reported on standard error (reported again only when it
  // changes).
  std::string last_failure;
};

// What index.log holds beyond index.json, and what the next commit adds to it
// (trace_index_log.hpp).
struct IndexLogState {
  // Open for appending once first needed.
  platform::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  // Bytes of complete lines in the log; 0 when there is none.
  std::uint64_t bytes = 0;
  // The next save writes index.json whole.
  bool whole = true;
  // Positions in "sessions" the writer changed or added since the last save.
  std::set<std::size_t> sessions;
  // Entries removed since the last save, in order: each the ascending positions of one
  // removal in the list as it stood then.
  std::vector<std::vector<std::size_t>> removals;
  // The usage-only summaries the files hold.
  std::size_t summaries = 0;
  // `index_rest` as the files hold it.
  JsonFingerprint rest;
  // The log holds changes other than usage-only summaries: it cannot be folded into
  // index.json in place (trace_index_fold.hpp).
  bool other_changes = false;
  // The log is folded into index.json once larger than this: in place when it holds
  // only summaries, else, written whole, once also larger than index.json.
  std::uint64_t floor_bytes = std::uint64_t{4} << 20;
  // index.json's text as a fold needs it: a running digest of the text up to the end of
  // its last usage-only summary (none when it lists none or is not laid out as we write
  // it), where that end stands, how many summaries it lists and its `index_rest`.
  std::unique_ptr<base::Sha256Stream> text_prefix;
  std::uint64_t text_prefix_bytes = 0;
  std::size_t text_summaries = 0;
  JsonFingerprint text_rest;
};

// Which sessions continue a conversation: positions in "sessions" by the source and
// conversation key they were written under (each taken from the classification overlay
// where it has the member). Built from "sessions" on first use and kept in step by the
// writer; anything else that changes the entries' sources or keys, the overlay or the
// list drops it (`forget_session_lookups`). A list of another length than the one it
// knows is rebuilt, and every answer is checked against the entries it names.
//
// Conversations are held by a 32-bit digest of their text: a few bytes per session
// rather than its texts, with a history of a session per request (every such session
// a conversation of its own). Sessions whose conversation shares a digest with the one
// asked for are told apart by their entries.
struct ConversationLookup {
  bool built = false;
  // Some id is listed twice: answers come from a scan of the list.
  bool duplicate_ids = false;
  // Length of "sessions" the lookup accounts for (entries it was built from plus the new
  // ones the writer announced).
  std::size_t sessions = 0;
  // Digest of a conversation -> the positions listed under it.
  PositionLists positions;
  // Position -> the digest it is listed under (0 when none: a source or key that is not
  // text).
  std::vector<std::uint32_t> conversation_at;

  // Heap bytes the lookup holds (buffers counted at their capacity).
  std::size_t bytes_held() const { return positions.bytes_held() + conversation_at.capacity() * sizeof(std::uint32_t); }
};

// Session id -> number of open captures writing it. It has its own lock, taken alone
// or after the store's, so that requests count their leases without waiting for the
// store while the writer holds it.
class SessionLeaseMap {
 public:
  // Counts one more lease.
  void add(const std::string &id);
  // Counts one off; true when it was the session's last.
  bool remove(const std::string &id);
  bool contains(const std::string &id) const;
  bool empty() const;
  std::uint64_t count(const std::string &id) const;
  std::map<std::string, std::uint64_t> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;
};

// The store's pricing rules. Replaced as a whole under the store's lock and read under
// it through `->` and `*`; a request prices its record through `current()`, which takes
// only the slot's own short lock, so that it never waits while the trace writer holds
// the store's lock across a group's file work.
class PriceTableSlot {
 public:
  PriceTableSlot(SharedPriceTable table) : table_(std::move(table)) {}
  PriceTableSlot(const PriceTableSlot &) = delete;
  PriceTableSlot &operator=(const PriceTableSlot &) = delete;
  // The store's lock held.
  PriceTableSlot &operator=(SharedPriceTable table) {
    std::lock_guard lock(mutex_);
    table_ = std::move(table);
    return *this;
  }
  // The store's lock held (the only writers hold it too).
  const TracePriceTable *operator->() const { return table_.get(); }
  const TracePriceTable &operator*() const { return *table_; }
  operator SharedPriceTable() const { return table_; }
  // Without the store's lock.
  SharedPriceTable current() const {
    std::lock_guard lock(mutex_);
    return table_;
  }

 private:
  mutable std::mutex mutex_;
  SharedPriceTable table_;
};

struct TraceStore {
  std::filesystem::path data_root;
  std::filesystem::path trace_root;
  // Pricing rules, replaced as a whole (never edited).
  PriceTableSlot prices{make_price_table(nlohmann::json::array())};
  std::string theme_text = "day";
  std::string language_text;
  // The size and digest of index.json's text as last read or written (the text itself
  // is not kept: it grows with the history); none when it did not exist.
  std::optional<IndexTextDigest> last_index_digest;
  // The file that text was read from or written to; none when it did not exist.
  std::optional<IndexFileIdentity> last_index_file;
  // index.log beside it.
  IndexLogState index_log;
  // The crash journal (trace_journal.hpp): open while the store holds the write lease.
  // Requests append their exchanges to it without the store's lock.
  TraceJournal journal;
  std::optional<TraceWriteLease> write_lease;
  // A lease the shared store let go whose journal waits for a sync of the file system
  // before it is removed: still held, so that nobody else writes the root before the
  // files the journal covers are durable, and taken back as it is by the next
  // `take_store_write_lease`. Retirements begun and ended (whether the lease went or was
  // taken back).
  std::optional<TraceWriteLease> retiring_lease;
  std::uint64_t retirements_begun = 0;
  std::uint64_t retirements_ended = 0;
  std::optional<std::string> cleanup_notice;
  // While set, every trace write fails with this text.
  std::optional<std::string> blocking_error;
  // Why the last record could not be saved, while records are being lost; cleared by the
  // next record that is saved. Shown to the user; one text per cause.
  std::optional<std::string> record_failure;
  // Records that could not be saved since the store was opened.
  std::uint64_t lost_records = 0;
  // Bytes of the trace root as the detail budget counts them (`session_files_size`), kept
  // up to date by the writer and by deletions; none until first needed, and after
  // anything whose effect on the root is not known. Deletions since the root was last
  // listed: every so many the root is listed again, so that whatever the running count
  // missed does not add up.
  std::optional<std::uint64_t> root_bytes;
  std::uint32_t deletions_since_listing = 0;
  // Each change of the running size, or of the root it could not follow (dropping it):
  // a listing made without the store's lock counts only when none came meanwhile.
  std::uint64_t root_bytes_changes = 0;
  // A lease was taken at the budget without a running size: the commit task lists the
  // root, without the store's lock, before the first records need it.
  bool root_listing_due = false;
  // Files of deleted sessions the remover has still to remove (set_aside_removal.hpp).
  SetAsideRemovals set_aside_removals;
  // The trace root's directory entry when the write lease was last let go (or, for a
  // store taken from the start cache, when the cache was written): while it is unchanged
  // at the next lease, `root_bytes` still holds.
  std::optional<TraceRootIdentity> root_identity_at_release;
  // Whether the last recovery created, removed or renamed nothing in the trace root
  // before it opened the journal (whose own creation leaves the sessions' files as they
  // were).
  bool recovery_kept_root = false;
  // What the start cache on disk describes (trace_index_cache.hpp): index.json's file
  // and the trace root's directory entry; it is not written again for the same.
  std::optional<IndexFileIdentity> start_cache_for;
  std::optional<TraceRootIdentity> start_cache_root;
  // Always an object, without "sessions" (they are `sessions`). Its "usageOnly" never
  // holds "summaries" in memory: they are `usage_summaries`.
  nlohmann::json index;
  // The index's "sessions", each entry held as its compact text.
  SessionEntryList sessions;
  UsageSummaryList usage_summaries;
  std::shared_ptr<LiveEventChannel> live_events = std::make_shared<LiveEventChannel>(16);
  std::shared_ptr<SessionSummaryCache> summary_cache = std::make_shared<SessionSummaryCache>();
  std::weak_ptr<SharedTraceStore> self;
  std::shared_ptr<std::atomic<std::uint64_t>> refresh_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> refresh_scheduled = std::make_shared<std::atomic<bool>>(false);
  SessionOverlayMap classification_overlay;
  SessionOverlayMap usage_cache_overlay;
  // The dashboard's paged session list, kept up to date from the changes of the entries
  // and the overlays (session_page_index.hpp).
  SessionPageIndex page_index;
  // Bytes of detail the trace root may hold; 0 means usage only.
  std::uint64_t detail_budget = 0;
  SessionLeaseMap session_leases;
  // A cleanup left sessions behind that still had leases: it runs again when the last
  // lease of a session goes. Read by lease releases without the store's lock.
  std::shared_ptr<std::atomic<bool>> cleanup_waits_for_leases = std::make_shared<std::atomic<bool>>(false);
  // Such a session ended: the writer runs the cleanup.
  std::shared_ptr<std::atomic<bool>> cleanup_due = std::make_shared<std::atomic<bool>>(false);
  std::set<std::string> pending_refresh;
  // Where each session id stood in "sessions" when last looked up; a position is
  // checked before it is used.
  SessionPositionMap session_positions;
  ConversationLookup conversations;
  PendingWrites pending;
  std::uint64_t history_revision = 0;
  bool block_on_error = false;
  bool auto_cleanup = false;
  bool usage_only = false;
  bool deferred_refresh = true;
  bool refresh_all = false;
  // The background tasks of a shared store (none for a store used on its own, whose
  // refresh waits for a synchronous flush and whose writes for an explicit commit).
  BackgroundTask *usage_refresh_task = nullptr;
  BackgroundTask *commit_task = nullptr;
  RecordWriter *record_writer = nullptr;
  // Told whenever a background refresh pass ends.
  std::condition_variable_any *refresh_settled = nullptr;
};

// Where the first session with that id stands in "sessions", or none.
std::optional<std::size_t> session_position(TraceStore &store, const std::string &session_id);

}  // namespace tessary::trace
