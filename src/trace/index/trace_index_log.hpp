#pragma once
// The index's change log, `index.log` beside index.json: what the writer changed since
// index.json was last written whole. A commit appends the entries it changed instead of
// writing the whole history again, so its work follows the records of the group, not
// the size of the trace.
//
// Format: one compact JSON object per line, each ended by "\n":
//   {"base": {"sha256": hex, "size": N}}   first line: the text of index.json the lines
//                                           apply to
//   {"rest": {...}}                         every member of the index but "sessions" (its
//                                           "usageOnly" without "summaries")
//   {"session": N, "entry": {...}}          "sessions"[N] is this entry (N = length: added)
//   {"removed": [N, ...]}                   the entries at these positions (ascending)
//                                           left "sessions" (a deletion)
//   {"summary": N, "value": {...}}          "usageOnly"."summaries"[N], likewise
//   {"fold": {"at": N, "tail": text}}       the log is being folded into index.json in
//                                           place (trace_index_fold.hpp); changes nothing
// A log whose first line names another text of index.json (which was written whole since,
// by us or by anyone) is stale and ignored. The first line that is unfinished or does not
// fit, and everything after it, is ignored: a kill cuts at most the last append, and the
// session logs, not the index, are the truth the next lease holder catches up from.
//
// The log is folded into index.json, and removed, when it has grown past a floor and
// when the write lease is released: readers of index.json alone (the data copy, the
// repair) then see the whole index whenever nobody is writing. A log of usage-only
// summaries alone is folded in place (trace_index_fold.hpp); otherwise index.json is
// written whole, once the log has also grown past index.json's size, and after any
// change other than the writer's.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/file_io.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

inline constexpr const char *kTraceIndexLogName = "index.log";

// What replaying a log over an index found.
struct IndexLogReplay {
  // The log names another text of index.json (or has no readable first line).
  bool stale = false;
  // Something after the complete, fitting lines: an unfinished append or a foreign line.
  bool torn = false;
  // Bytes of the lines applied, the first line included (0 when stale).
  std::uint64_t bytes = 0;
  std::size_t lines = 0;
  // Lines other than usage-only summaries (and folds) were applied.
  bool other_changes = false;
};

// Applies the lines of `text` (a log's bytes) to `index` and its entries `sessions`,
// which were read from the text of index.json `base` describes.
IndexLogReplay apply_index_log(nlohmann::json &index, SessionEntryList &sessions, std::string_view text,
                               const IndexTextDigest &base);
// The same for an index whose entries are its own "sessions" array.
IndexLogReplay apply_index_log(nlohmann::json &index, std::string_view text, const IndexTextDigest &base);

// Everything of the index that is neither a session entry nor a usage-only summary.
nlohmann::json index_rest(const nlohmann::json &index);

// After index.json was read into the store (its digest set): applies index.log when it
// continues that text, and sets what the next commit appends. `read` holds the
// summaries `read_trace_index_text` took out of the text.
void replay_index_log(TraceStore &store, UsageSummaryList read = {});

// After index.json was written whole: the log is removed and counts from the index now
// in memory.
void forget_index_log(TraceStore &store);

// Lines appended to the log whose sync is left to the caller: it runs without the
// store's lock (`sync_index_log_append`), and the store takes its outcome afterwards
// (`take_index_log_sync_failure` when it failed).
struct UnsyncedIndexLogAppend {
  // A descriptor of its own for the sync; none when nothing was appended.
  platform::UniqueFd file;
  // The log's size before the append, and after it.
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  // The log is new: the trace root's directory is synced after it.
  bool created = false;
  std::filesystem::path root;
};

// Appends what changed since the last save to the log and makes it durable. False when
// the change cannot go to the log (index.json must be written whole): a change other
// than the writer's or a deletion's, no index.json yet, a log grown past its bound or
// replaced from outside. A fold's `fold_line` goes after the changes, in the same
// write, whatever the log's size. With `unsynced`, the lines are written and counted as
// the log's, and their sync is left to the caller through it.
Result<bool> append_index_changes(TraceStore &store, std::string_view fold_line = {},
                                  UnsyncedIndexLogAppend *unsynced = nullptr);
// The sync of appended lines (and of the directory, for a new log); needs no lock.
Status sync_index_log_append(const UnsyncedIndexLogAppend &append);
// That sync failed: the lines are cut off the log again (when nothing came after them),
// and the next save writes index.json whole, which holds everything they held.
void take_index_log_sync_failure(TraceStore &store, const UnsyncedIndexLogAppend &append);
// Called each time appended changes are about to be synced, before the sync (for tests).
void set_index_log_sync_hook_for_tests(std::function<void()> hook);

}  // namespace tessary::trace
