#pragma once
// The detail budget: when the trace root grows past traceWarningGB, the least recently
// updated sessions lose their details (their usage stays in the index). A budget of 0
// keeps usage only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

// Total size of the regular files directly in `directory` (symbolic links, the writer
// lock and subdirectories are not counted). Never fails; an unreadable directory is 0.
std::uint64_t directory_size(const std::filesystem::path &directory);
// What the detail budget measures: the regular files directly in `directory` that belong
// to a session, "session-<24 hex>." followed by anything (its log, its content store
// with the store's companions, and such files set aside for removal, but those queued in
// `left_out`, which the running size counts as gone). The index and its change log hold
// usage, which outlives the details, and grow with every session ever recorded: counted
// against the budget, they would in time leave no room for any session's details. Never
// fails; an unreadable directory is 0.
std::uint64_t session_files_size(const std::filesystem::path &directory, const SetAsideRemovals *left_out = nullptr);
// Called with the name of each file `session_files_size` weighs, on the thread that
// weighs it (for tests).
void set_root_listing_hook_for_tests(std::function<void(std::string_view)> hook);
// Whether a file of the trace root of that name counts as a session's (above).
bool is_session_file_name(std::string_view name);
// The trace root's size as `session_files_size` counts it, from the running total the
// writer keeps (listing the root only when there is none yet).
std::uint64_t trace_root_bytes(TraceStore &store);
// A file of the trace root grew (or shrank) by `delta` bytes.
void add_root_bytes(TraceStore &store, std::int64_t delta);
// The root changed in a way the running size cannot follow: it is listed again when
// next needed.
void forget_root_bytes(TraceStore &store);
// The commit task's part (the store's lock held through `lock`): once a lease was taken
// at the budget without a running size, lists the trace root with the lock let go, so
// that the first records at the budget do not wait for it; the listing is kept only when
// nothing was written or changed in the root meanwhile. Over the budget the sessions'
// order by time is made then too.
void list_root_beside_writer(TraceStore &store, std::unique_lock<std::mutex> &lock);
// False while the candidate, or a session sharing its non-empty conversation key and
// source, holds a session lease. `leased` are the entries of the sessions that hold one.
bool session_is_evictable(const std::vector<const SessionEntryFields *> &leased, const SessionEntryFields &candidate);
class StagedDeletions;
// Deletes the details of the least recently updated evictable sessions until the trace
// root fits the budget, with one save of the index.
Status enforce_detail_budget(TraceStore &store);
// The same without the save: what goes is taken out of the index in memory and its files
// set aside into `staged`, for the caller's next save of the index to make durable and
// `settle_staged_deletions` to finish (the group commit saves the writer's changes and
// the budget's with one sync). A failure leaves what was staged before it.
Status stage_detail_budget(TraceStore &store, StagedDeletions &staged);

}  // namespace tessary::trace
