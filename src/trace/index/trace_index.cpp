#include "trace/index/trace_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/sha256_stream.hpp"
#include "base/stored_json_text.hpp"
#include "platform/event_log.hpp"
#include "platform/full_sync.hpp"
#include "store/state_files.hpp"
#include "trace/files/session_file_names.hpp"
#include "trace/files/trace_index_text.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_cache.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/trace_index_fold.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/index/trace_index_lookup.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_messages.hpp"
#include "trace/state/session_entry.hpp"
#include "trace/state/trace_index_reader.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool is_valid_index(const json &value) {
  return value.is_object() && value.contains("sessions") && value["sessions"].is_array();
}

// The identity of index.json now; none when nothing is there.
Result<std::optional<IndexFileIdentity>> index_file_identity(const fs::path &path) {
  return store::state_file_identity(path);
}

IndexTextDigest digest_of(std::string_view text) { return {text.size(), base::sha256_raw(text)}; }

// What stands for the sessions and the summaries while the rest of the index is
// serialised: texts no string of the index produces at those places (each line is the
// only one there).
constexpr const char *kSessionsStandIn = "\x01sessions\x01";
constexpr const char *kSummariesStandIn = "\x01usage summaries\x01";

// Where the stand-in value that follows `key_line` stands in `text`, and how long it is.
std::optional<std::pair<std::size_t, std::size_t>> index_stand_in_at(const std::string &text,
                                                                     const std::string &key_line,
                                                                     const char *stand_in) {
  const std::string quoted = base::wire_json_string(stand_in);
  const std::size_t at = text.find(key_line + quoted);
  if (at == std::string::npos) return std::nullopt;
  return std::pair{at + key_line.size(), quoted.size()};
}

// `stored_json` of each element, as a list indented `depth` levels deep, handed to
// `sink` an element at a time. The elements come as their compact texts, which are
// indented as they stand: a whole index is written without parsing its entries.
template <class ForEach>
Status stored_index_elements(ForEach for_each, std::size_t depth, const store::TextSink &sink,
                             const std::function<void()> &before_closing = {}) {
  const std::string indent(2 * depth, ' ');
  bool first = true;
  Status sunk;
  std::string piece;
  const bool read = for_each([&](std::string_view element) {
    piece.clear();
    piece += first ? "[\n" + indent : ",\n" + indent;
    first = false;
    base::append_stored_json_text(piece, element, static_cast<int>(depth));
    sunk = sink(piece);
    return sunk.ok();
  });
  TSY_TRY(std::move(sunk));
  if (!read) return fail(kSummariesUnreadable);
  if (!first && before_closing) before_closing();
  return sink(first ? "[]" : "\n" + indent.substr(2) + "]");
}

// The text of index.json, in pieces: `base::stored_json` of the index with its entries
// in "sessions" and its usage-only summaries in "usageOnly"."summaries", each serialised
// from its kept text as its turn comes, so the whole text is never held at once.
// `at_summaries_end` is called once the last summary went to `sink`.
Status stored_index_pieces(TraceStore &store, const store::TextSink &sink,
                           const std::function<void()> &at_summaries_end) {
  const UsageSummaryList &list = store.usage_summaries;
  const bool summaries = list.listed() || !list.empty();
  if (summaries) {
    auto usage_only = store.index.find("usageOnly");
    if (usage_only == store.index.end() || !usage_only->is_object()) usage_only_section(store);
    store.index["usageOnly"]["summaries"] = kSummariesStandIn;
  }
  store.index["sessions"] = kSessionsStandIn;
  const std::string text = base::stored_json(store.index);
  store.index.erase("sessions");
  if (summaries) store.index["usageOnly"].erase("summaries");

  const auto sessions_at = index_stand_in_at(text, "\n  \"sessions\": ", kSessionsStandIn);
  if (!sessions_at) return fail(kSummariesUnreadable);
  auto list_sessions = [&]() {
    const SessionEntryList &entries = store.sessions;
    return stored_index_elements(
        [&](const auto &visit) {
          for (std::size_t i = 0; i < entries.size(); ++i)
            if (!visit(entries.text(i))) break;
          return true;
        },
        2,
        [&](std::string_view piece) -> Status {
          // An entry that could not be read back would be written as null: a list that lost
          // one never replaces the file.
          if (!entries.intact()) return fail(kSessionListUnreadable);
          return sink(piece);
        });
  };
  // The lists in the order they stand in the text.
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::function<Status()>>> lists;
  lists.emplace_back(*sessions_at, list_sessions);
  if (summaries) {
    const auto summaries_at = index_stand_in_at(text, "\n    \"summaries\": ", kSummariesStandIn);
    if (!summaries_at) return fail(kSummariesUnreadable);
    lists.emplace_back(*summaries_at, [&]() {
      return stored_index_elements([&](const auto &visit) { return list.for_each_text(0, visit); }, 3, sink,
                                   at_summaries_end);
    });
  }
  std::sort(lists.begin(), lists.end(), [](const auto &a, const auto &b) { return a.first.first < b.first.first; });
  std::size_t done = 0;
  for (const auto &[place, write_list] : lists) {
    TSY_TRY(sink(std::string_view(text).substr(done, place.first - done)));
    TSY_TRY(write_list());
    done = place.first + place.second;
  }
  return sink(std::string_view(text).substr(done));
}

// Parses index.json's text; a text that a kill cut in the middle of a fold is put back
// first as the log continues it (`restored`).
std::optional<json> parse_index_text(const fs::path &trace_root, std::string &text, UsageSummaryList &summaries,
                                     SessionEntryList &sessions, bool &restored) {
  restored = false;
  auto parsed = read_trace_index_text(text, summaries, sessions);
  if ((parsed && is_valid_index(*parsed)) || !restore_unfolded_index(trace_root, text)) return parsed;
  restored = true;
  summaries.clear();
  sessions = SessionEntryList();
  return read_trace_index_text(text, summaries, sessions);
}

// After index.json was read into the store and the log replayed: a restored text is not
// the file's, which the next save replaces whole.
void settle_restored_index(TraceStore &store, bool restored) {
  if (!restored) return;
  store.index_log.whole = true;
  store.index_log.text_prefix.reset();
}

// index.json is the file the index in memory was taken from, or last written to (or
// still absent), and index.log holds just the lines the store knows of: the index in
// memory is what reading them would give. Never for an index that was refused as corrupt
// (its blocking error stands until a valid file is read).
Result<bool> index_files_unchanged(const TraceStore &store) {
  if (store.blocking_error == std::optional<std::string>(kCorruptIndexBlocking)) return false;
  if (store.pending.index_changed) return false;
  TSY_ASSIGN_OR_RETURN(auto identity, index_file_identity(store.trace_root / kTraceIndexName));
  if (identity != store.last_index_file) return false;
  const IndexLogState &log = store.index_log;
  struct stat st {};
  if (::lstat((store.trace_root / kTraceIndexLogName).c_str(), &st) != 0) {
    if (errno != ENOENT) return platform::os_error(errno);
    return log.bytes == 0;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != log.bytes || log.bytes == 0) return false;
  return log.fd.valid() ? st.st_dev == log.device && st.st_ino == log.inode : !log.whole;
}

}  // namespace

json empty_trace_index() { return {{"sessions", json::array()}, {"version", 1}}; }

std::optional<std::string> index_text_tail(const json &index) {
  json rest = index_rest(index);
  auto usage_only = rest.find("usageOnly");
  if (usage_only == rest.end() || !usage_only->is_object()) return std::nullopt;
  (*usage_only)["summaries"] = kSummariesStandIn;
  rest["sessions"] = kSessionsStandIn;
  const std::string text = base::stored_json(rest);
  const auto at = index_stand_in_at(text, "\n    \"summaries\": ", kSummariesStandIn);
  if (!at) return std::nullopt;
  return "\n    ]" + text.substr(at->first + at->second);
}

namespace {

// The trace root's directory entry as the lease goes, and the start cache.
void note_lease_gone(TraceStore &store) {
  // With the lease file gone, the trace root stays as it is until a writer comes: the
  // next lease keeps the running size while nothing changed in it, and the next start
  // takes up what it needs from the cache.
  store.root_identity_at_release = store.root_bytes ? trace_root_identity(store.trace_root) : std::nullopt;
  save_start_cache(store);
}

}  // namespace

void release_trace_write_lease(TraceStore &store, std::unique_lock<std::mutex> &lock) {
  if (store.write_lease) report_commit_failure(commit_trace_writes(store));
  if (store.write_lease && store.index_log.bytes > 0 && !store.blocking_error) {
    report_commit_failure(save_whole_index(store, lock));
  }
  if (!store.write_lease) {
    release_trace_write_lease(store);
    return;
  }
  // What was written while the lock was let go, as a store used alone commits it.
  report_commit_failure(commit_trace_writes(store));
  if (store.index_log.bytes > 0 && !store.blocking_error) report_commit_failure(save_whole_index(store));
  close_all_pending_files(store, false);
  finish_set_aside_removals(store);
  // What is left is the journal's removal, after a sync of the file system that waits
  // for whatever else the machine writes: the commit task does it, with the lease kept
  // until then. A crash meanwhile leaves the journal to the next holder.
  store.retiring_lease = std::move(store.write_lease);
  store.write_lease.reset();
  ++store.retirements_begun;
  if (store.commit_task == nullptr || !store.commit_task->wake()) settle_lease_retirement(store, &lock);
}

void settle_lease_retirement(TraceStore &store, std::unique_lock<std::mutex> *lock) {
  if (store.retirements_ended == store.retirements_begun) return;
  const std::uint64_t retirement = store.retirements_begun;
  auto ours = [&] { return store.retiring_lease.has_value() && store.retirements_begun == retirement; };
  if (ours()) {
    if (Status trimmed = trim_whole_journal(store, lock, ours); !trimmed.ok()) {
      platform::log_event("Trace journal kept for the next writer: " + trimmed.error());
    }
    if (ours()) {
      store.retiring_lease.reset();
      note_lease_gone(store);
    }
  }
  store.retirements_ended = std::max(store.retirements_ended, retirement);
}

void release_trace_write_lease(TraceStore &store) {
  // A retirement the commit task did not get to ends here.
  settle_lease_retirement(store, nullptr);
  if (store.write_lease) report_commit_failure(commit_trace_writes(store));
  // Whoever reads index.json next, while nobody writes, finds the whole index in it.
  if (store.write_lease && store.index_log.bytes > 0 && !store.blocking_error) {
    report_commit_failure(save_whole_index(store));
  }
  // Whatever could not be committed is closed; the logs stay the truth.
  close_all_pending_files(store);
  // The next holder of the lease settles set-aside files as it finds them.
  finish_set_aside_removals(store);
  const bool held = store.write_lease.has_value();
  store.write_lease.reset();
  if (held) note_lease_gone(store);
}

Status read_trace_index(TraceStore &store) {
  const fs::path &trace_root = store.trace_root;
  // What the last writer left in the start cache, when index.json is still the file it
  // describes: the history is not parsed again.
  if (load_start_cache(store)) return {};
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(trace_root / kTraceIndexName));
  store.index = empty_trace_index();
  store.index.erase("sessions");
  UsageSummaryList read_summaries;
  bool restored = false;
  if (text.has_value()) {
    SessionEntryList read_sessions;
    auto parsed = parse_index_text(trace_root, *text, read_summaries, read_sessions, restored);
    if (parsed && is_valid_index(*parsed)) {
      parsed->erase("sessions");
      store.last_index_digest = note_index_text(store, *text, *parsed, read_summaries.size());
      store.index = std::move(*parsed);
      store.sessions = std::move(read_sessions);
    } else {
      store.last_index_digest = digest_of(*text);
      read_summaries.clear();
      store.blocking_error = kCorruptIndexBlocking;
    }
  }
  // What the writer logged since index.json was last written whole.
  if (!store.blocking_error) replay_index_log(store, std::move(read_summaries));
  settle_restored_index(store, restored);
  drop_logged_cost_snapshots(store.sessions);
  TSY_ASSIGN_OR_RETURN(auto identity, index_file_identity(trace_root / kTraceIndexName));
  store.last_index_file = identity;
  return {};
}

Result<IndexFileState> reload_trace_index(TraceStore &store) {
  // The files are read as the last save left them, its sync taken up.
  (void)finish_index_sync(store);
  const fs::path path = store.trace_root / kTraceIndexName;
  // The files the index in memory was read from (or last written to), untouched since:
  // reading them again would give what memory holds, at the cost of parsing the whole
  // history a second time as recording starts.
  TSY_ASSIGN_OR_RETURN(bool unchanged, index_files_unchanged(store));
  if (unchanged) {
    store.blocking_error.reset();
    store.record_failure.reset();
    return store.last_index_file ? IndexFileState::adopted : IndexFileState::missing;
  }
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  if (!text.has_value()) {
    // No file is a valid (empty) history: starting to record clears what blocked.
    store.blocking_error.reset();
    store.record_failure.reset();
    return IndexFileState::missing;
  }
  UsageSummaryList read_summaries;
  SessionEntryList read_sessions;
  bool restored = false;
  auto parsed = parse_index_text(store.trace_root, *text, read_summaries, read_sessions, restored);
  if (!parsed) return IndexFileState::not_json;
  if (!is_valid_index(*parsed)) return IndexFileState::not_index;
  TSY_ASSIGN_OR_RETURN(auto identity, index_file_identity(path));
  parsed->erase("sessions");
  store.last_index_digest = note_index_text(store, *text, *parsed, read_summaries.size());
  json previous = std::exchange(store.index, std::move(*parsed));
  SessionEntryList previous_sessions = std::exchange(store.sessions, std::move(read_sessions));
  store.last_index_file = identity;
  replay_index_log(store, std::move(read_summaries));
  settle_restored_index(store, restored);
  drop_logged_cost_snapshots(store.sessions);
  const bool differed = previous != store.index || !(previous_sessions == store.sessions);
  // A valid index is read again as recording starts: whatever blocked writing is
  // cleared, and records are tried again.
  store.blocking_error.reset();
  store.record_failure.reset();
  forget_session_lookups(store);
  if (differed) rebuild_usage_cache(store);
  return IndexFileState::adopted;
}

std::uint64_t detail_budget_bytes(double trace_warning_gb) {
  if (std::isnan(trace_warning_gb) || trace_warning_gb <= 0) return 0;
  long double bytes = static_cast<long double>(trace_warning_gb) * 1073741824.0L;
  if (bytes >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(bytes);
}

Status ensure_index_unchanged(TraceStore &store) {
  const fs::path path = store.trace_root / kTraceIndexName;
  TSY_ASSIGN_OR_RETURN(auto identity, index_file_identity(path));
  // The same file, untouched since we read or wrote it, holds what we read or wrote.
  if (identity == store.last_index_file) return {};
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  const std::optional<IndexTextDigest> now = text ? std::optional(digest_of(*text)) : std::nullopt;
  if (now != store.last_index_digest) {
    return fail(kIndexChangedOutside);
  }
  // Touched, or rewritten with the same bytes: nothing to refuse.
  store.last_index_file = identity;
  return {};
}

namespace {

std::function<void()> &whole_index_written_hook() {
  static std::function<void()> hook;
  return hook;
}

// index.json's whole text as it goes to the temporary file: its digest and size, and
// where its summaries end, for the next fold (trace_index_fold.hpp).
struct WholeIndexText {
  base::Sha256Stream digest;
  std::uint64_t size = 0;
  std::unique_ptr<base::Sha256Stream> summaries_end;
  std::uint64_t summaries_end_at = 0;
};

Status write_whole_index_pieces(TraceStore &store, WholeIndexText &text, const store::TextSink &sink) {
  text.summaries_end.reset();
  return stored_index_pieces(
      store,
      [&](std::string_view piece) {
        text.digest.update(piece);
        text.size += piece.size();
        return sink(piece);
      },
      [&]() {
        text.summaries_end = std::make_unique<base::Sha256Stream>(text.digest);
        text.summaries_end_at = text.size;
      });
}

// index.json was replaced by the whole text: the log it continued goes, and the next
// save appends to a log of the new file.
void settle_whole_index(TraceStore &store, WholeIndexText &text, const IndexFileIdentity &written) {
  store.last_index_digest = IndexTextDigest{text.size, text.digest.finish_raw()};
  store.last_index_file = written;
  forget_index_log(store);
  IndexLogState &log = store.index_log;
  log.text_prefix = std::move(text.summaries_end);
  log.text_prefix_bytes = text.summaries_end_at;
  log.text_summaries = store.usage_summaries.size();
  log.text_rest = log.rest;
  store.pending.index_changed = false;
  store.live_events->send("event: reset\ndata: {}\n\n");
}

// What a whole write of index.json started from: while all of it is unchanged, nothing
// the index in memory holds was changed, committed or written since.
struct IndexFilesMark {
  std::optional<IndexFileIdentity> index_file;
  std::optional<IndexTextDigest> digest;
  std::uint64_t log_bytes = 0;
  bool log_whole = false;
  std::size_t sessions = 0;
  std::size_t summaries = 0;
  std::uint64_t revision = 0;
  bool operator==(const IndexFilesMark &) const = default;
};

IndexFilesMark index_files_mark(const TraceStore &store) {
  return {store.last_index_file, store.last_index_digest,      store.index_log.bytes, store.index_log.whole,
          store.sessions.size(), store.usage_summaries.size(), store.history_revision};
}

}  // namespace

void set_whole_index_written_hook_for_tests(std::function<void()> hook) {
  whole_index_written_hook() = std::move(hook);
}

namespace {

// index.json written whole as the index in memory stands, `lock` holding the store's
// mutex: the text goes to the temporary file under the lock; its sync, which on a busy
// disk takes far longer than the writing, runs without it, and the lock is taken back to
// put the file in place. The commit task leaves the index files alone meanwhile. When
// anything was written meanwhile, the text is written again with the lock held.
Status write_whole_index_unlocked(TraceStore &store, std::unique_lock<std::mutex> &lock) {
  // The text holds every change made so far: one made meanwhile marks the index changed.
  const bool changed_before = store.pending.index_changed;
  store.pending.index_changed = false;
  const IndexFilesMark mark = index_files_mark(store);
  store.pending.whole_index_unlocked = true;
  bool changed = false;
  WholeIndexText text;
  auto written = store::replace_file_if_same_identity_in_pieces(
      store.trace_root / kTraceIndexName, store.last_index_file,
      [&](const store::TextSink &sink) -> Status {
        TSY_TRY(write_whole_index_pieces(store, text, sink));
        lock.unlock();
        if (whole_index_written_hook()) whole_index_written_hook()();
        return ok_status();
      },
      [&]() -> Status {
        if (!lock.owns_lock()) lock.lock();
        changed = !store.write_lease || index_files_mark(store) != mark || store.pending.index_changed;
        if (changed) return fail(kIndexChangedOutside);
        return {};
      });
  if (!lock.owns_lock()) lock.lock();
  store.pending.whole_index_unlocked = false;
  if (changed || !written.ok()) store.pending.index_changed = store.pending.index_changed || changed_before;
  if (changed) return save_whole_index(store);
  if (!written.ok()) return std::move(written).take_error();
  settle_whole_index(store, text, *written);
  return {};
}

}  // namespace

Status save_trace_index(TraceStore &store) {
  // Saves go one after another: the last commit's append is durable (or cut) first.
  (void)finish_index_sync(store);
  if (!store.write_lease) return fail(kWriteLeaseMissing);
  TSY_TRY(verify_trace_write_lease(*store.write_lease));
  // The index never counts a line that is not on stable storage.
  TSY_TRY(sync_pending_files(store));
  TSY_TRY(ensure_index_unchanged(store));
  const fs::path path = store.trace_root / kTraceIndexName;
  // The file is compared by identity rather than read back. Written whole only when the
  // change log cannot take the change (trace_index_log.hpp), and then streamed to the
  // file: with usage-only summaries the text runs to a kilobyte per record.
  WholeIndexText text;
  TSY_ASSIGN_OR_RETURN(auto written, store::replace_file_if_same_identity_in_pieces(
                                         path, store.last_index_file, [&](const store::TextSink &sink) -> Status {
                                           TSY_TRY(write_whole_index_pieces(store, text, sink));
                                           if (whole_index_written_hook()) whole_index_written_hook()();
                                           return ok_status();
                                         }));
  settle_whole_index(store, text, written);
  return {};
}

Status save_index_changes(TraceStore &store, bool &wrote_whole, UnsyncedIndexLogAppend *unsynced,
                          std::unique_lock<std::mutex> *lock) {
  wrote_whole = false;
  (void)finish_index_sync(store);
  if (!store.write_lease) return fail(kWriteLeaseMissing);
  TSY_TRY(verify_trace_write_lease(*store.write_lease));
  // The index never counts a line that is not on stable storage.
  TSY_TRY(sync_pending_files(store));
  TSY_TRY(ensure_index_unchanged(store));
  // A log of summaries alone is folded in once past its floor, at a cost that follows
  // the log rather than the history.
  if (store.index_log.bytes > store.index_log.floor_bytes) {
    TSY_ASSIGN_OR_RETURN(auto folded, fold_index_log(store));
    if (folded) {
      wrote_whole = true;
      store.pending.index_changed = false;
      store.live_events->send("event: reset\ndata: {}\n\n");
      return {};
    }
  }
  TSY_ASSIGN_OR_RETURN(auto appended, append_index_changes(store, {}, unsynced));
  if (!appended) {
    wrote_whole = true;
    return lock != nullptr ? write_whole_index_unlocked(store, *lock) : save_trace_index(store);
  }
  store.pending.index_changed = false;
  // Announced once durable, when the caller syncs it.
  if (unsynced == nullptr || !unsynced->file) store.live_events->send("event: reset\ndata: {}\n\n");
  return {};
}

namespace {

// `save_whole_index`, with the whole text's sync run with `lock` let go when there is a
// lock and nothing was changed since the last save.
Status save_whole_index_with(TraceStore &store, std::unique_lock<std::mutex> *lock) {
  (void)finish_index_sync(store);
  if (!store.write_lease) return fail(kWriteLeaseMissing);
  TSY_TRY(verify_trace_write_lease(*store.write_lease));
  TSY_TRY(sync_pending_files(store));
  TSY_TRY(ensure_index_unchanged(store));
  TSY_ASSIGN_OR_RETURN(auto folded, fold_index_log(store));
  if (folded) {
    store.pending.index_changed = false;
    store.live_events->send("event: reset\ndata: {}\n\n");
    return {};
  }
  if (lock == nullptr || store.pending.index_changed) return save_trace_index(store);
  return write_whole_index_unlocked(store, *lock);
}

}  // namespace

Status save_whole_index(TraceStore &store) { return save_whole_index_with(store, nullptr); }

Status save_whole_index(TraceStore &store, std::unique_lock<std::mutex> &lock) {
  return save_whole_index_with(store, &lock);
}

Result<fs::path> find_session_log(TraceStore &store, const std::string &session_id) {
  // Only "jsonlPath" is read, which the overlays never change: the entry itself serves.
  auto position = session_position(store, session_id);
  if (!position) return fail(kSessionNotFound);
  const SessionEntryFields &found = store.sessions.fields(*position);
  if (!found.has_log()) return fail(kIndexPathInvalid);
  fs::path path = found.log();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || !lies_directly_in(path, store.trace_root)) {
    return fail(kSessionLogGone);
  }
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  fs::path root = fs::canonical(store.trace_root, ec);
  if (ec) return fail(ec.message());
  if (canonical.parent_path() != root) return fail(kIndexPathEscapesRoot);
  return canonical;
}

void forget_session(TraceStore &store, const std::string &session_id) {
  // The lookups by conversation and position followed the entry's removal; the overlays
  // of a session no longer listed change no other session's conversation.
  store.usage_cache_overlay.erase(session_id);
  store.classification_overlay.erase(session_id);
  store.pending_refresh.erase(session_id);
  std::lock_guard lock(store.summary_cache->mutex);
  std::erase_if(store.summary_cache->entries, [&](const auto &entry) { return entry.first.stem() == session_id; });
}

}  // namespace tessary::trace
