#pragma once
// The detail budget: when the trace root grows past traceWarningGB, the least recently
// updated sessions lose their details (their usage stays in the index). A budget of 0
// keeps usage only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {

// Total size of the regular files directly in `directory` (symbolic links, the writer
// lock and subdirectories are not counted). Never fails; an unreadable directory is 0.
std::uint64_t directory_size(const std::filesystem::path &directory);
// The trace root's size as `directory_size` counts it, from the running total the
// writer keeps (listing the root only when there is none yet).
std::uint64_t trace_root_bytes(TraceStore &store);
// A file of the trace root grew (or shrank) by `delta` bytes.
void add_root_bytes(TraceStore &store, std::int64_t delta);
// False while the candidate, or a session sharing its non-empty conversation key and
// source, holds a session lease. `leased` are the entries of the sessions that hold one.
bool session_is_evictable(const std::vector<const SessionEntryFields *> &leased, const SessionEntryFields &candidate);
// Deletes the details of the least recently updated evictable sessions until the trace
// root fits the budget.
Status enforce_detail_budget(TraceStore &store);
// Applies the storage policy and records the outcome as the cleanup notice. Sessions it
// had to leave because they were still being written are cleaned when their last lease
// goes (`cleanup_waits_for_leases`). Under the budget it touches no file.
void run_deferred_detail_cleanup(TraceStore &store);

}  // namespace tessary::trace
