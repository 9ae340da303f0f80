#pragma once
// The trace index, `index.json` in the trace root, and the store that owns it.
//
// Format: UTF-8 JSON, two-space indented, members in ascending key order, no line
// feed after the closing brace:
//   {"sessions": [session summary, ...],      in the order sessions were first written
//    "usageOnly": {"legacy", "nativeUsage", "summaries",   usage kept without details
//                  "priceRules": {name: rule}},  the rules usage-only snapshots name by
//                                                "priceRuleRef" instead of holding
//                                                "priceRule" (older files hold it)
//    "usageResetAt": Unix ms,                 optional
//    "version": 1}
// A session summary names its log in "jsonlPath", which must lie directly in the trace
// root. Per-record cost snapshots stay in the log lines; an entry has "nativeUsage" only
// when an earlier writer left snapshots there that still need repricing
// (session_entry.hpp). The index reaches the disk only through `save_trace_index` and
// `save_index_changes`, which need the write lease and refuse when the file changed
// since we last read or wrote it. The trace writer changes the index in memory and
// leaves saving it to the group commit (trace_commit.hpp), which appends the entries it
// changed to index.log (trace_index_log.hpp); readers use the index in memory, under the
// store's lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "trace/files/session_file_names.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

inline constexpr const char *kTraceIndexName = "index.json";

// Lines appended to index.log whose sync is left to the caller (trace_index_log.hpp).
struct UnsyncedIndexLogAppend;

// {"sessions": [], "version": 1}
nlohmann::json empty_trace_index();

// Reads index.json into a store that holds no index yet, with what index.log holds
// beyond it (or takes both from the start cache while index.json is the file it
// describes). A corrupt index (not JSON, or without a "sessions" array) loads as the
// empty index with a blocking error; the file keeps its bytes.
Status read_trace_index(TraceStore &store);

// traceWarningGB × 2^30 as bytes: negative and NaN give 0, too large gives the maximum.
std::uint64_t detail_budget_bytes(double trace_warning_gb);
// What `reload_trace_index` found in index.json.
enum class IndexFileState { missing, not_json, not_index, adopted };
// Reads index.json again before a writer starts. A valid index replaces the one in
// memory and becomes the text last read (when the two differed, the usage caches are
// rebuilt), and a blocking error and the record failure are cleared; so does a missing
// file. Anything else leaves the store as it was.
Result<IndexFileState> reload_trace_index(TraceStore &store);

// The file still holds the text last read or written (or is still absent): the same
// file (device, inode, size and modification time) as then, or else a text of the same
// size and SHA-256.
Status ensure_index_unchanged(TraceStore &store);
// Makes the pending log and content-store writes durable, then writes the index through
// the guarded writer and announces "event: reset".
Status save_trace_index(TraceStore &store);
// The group commit's save: appends the writer's changes to index.log and makes it
// durable, or, when the log cannot take them, `save_trace_index` (`wrote_whole` set);
// a log past its floor is folded into index.json (trace_index_fold.hpp). With
// `unsynced`, an append to index.log is left unsynced there for the caller (who
// announces the save once it is durable). With `lock` (holding the store's mutex, while
// no records are being written), a whole write syncs its text with the lock let go, as
// `save_whole_index` does. An index sync still in flight is finished first
// (trace_commit.hpp), here as in every save.
Status save_index_changes(TraceStore &store, bool &wrote_whole, UnsyncedIndexLogAppend *unsynced = nullptr,
                          std::unique_lock<std::mutex> *lock = nullptr);
// Leaves the whole index in index.json and no log: folds the log in when it can, else
// `save_trace_index`.
Status save_whole_index(TraceStore &store);
// The same with `lock` holding the store's mutex: the whole text's sync runs
// with the lock let go, and the file is put in place only when nothing was written to
// the store meanwhile (else it is written again with the lock held). `lock` holds the
// mutex again on return.
Status save_whole_index(TraceStore &store, std::unique_lock<std::mutex> &lock);
// Called once index.json's whole text has gone to its temporary file, before the file
// is synced and put in place (for tests).
void set_whole_index_written_hook_for_tests(std::function<void()> hook);
// The text of index.json after its last usage-only summary, for an index of this rest
// (`index_rest`); none when it has no "usageOnly" object.
std::optional<std::string> index_text_tail(const nlohmann::json &index);
// The canonical path of a listed session's log, which must lie in the trace root.
Result<std::filesystem::path> find_session_log(TraceStore &store, const std::string &session_id);
// Commits what the writer appended, then drops the store's write lease, if any. A
// failed commit is reported on standard error; the next lease holder catches the index
// up from the logs.
void release_trace_write_lease(TraceStore &store);
// The same with `lock` holding the store's mutex: the slow file work of the whole
// index's save runs with the lock let go (save_whole_index), so that readers and the
// writer are not held by it. The sync of the file system the journal's removal waits
// for is left to the commit task (`retiring_lease`): it waits for whatever else the
// machine writes, and the caller (a stop) need not.
void release_trace_write_lease(TraceStore &store, std::unique_lock<std::mutex> &lock);
// The lock held: the retirement of the lease left, if any. Syncs the file system (with
// `lock`, let go meanwhile), removes the journal and drops the lease, unless it was
// taken back meanwhile.
void settle_lease_retirement(TraceStore &store, std::unique_lock<std::mutex> *lock);
// How long work on the whole root waits for a retirement: its sync waits for whatever
// else the machine writes.
inline constexpr std::chrono::minutes kLeaseRetirementWait{1};
// Drops a session from the overlays, the pending refresh set and the summary cache.
void forget_session(TraceStore &store, const std::string &session_id);

}  // namespace tessary::trace
