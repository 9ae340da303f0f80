#pragma once
// The detail budget: when the trace root grows past traceWarningGB, the least recently
// updated sessions lose their details (their usage stays in the index). A budget of 0
// keeps usage only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/result.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {

// Total size of the regular files directly in `directory` (symbolic links, the writer
// lock and subdirectories are not counted). Never fails; an unreadable directory is 0.
std::uint64_t directory_size(const std::filesystem::path &directory);
// False while the candidate, or a session sharing its non-empty conversation key and
// source, holds a session lease.
bool session_is_evictable(const nlohmann::json &index,
                          const std::map<std::string, std::uint64_t> &session_leases,
                          const nlohmann::json &candidate);
// Deletes the details of the least recently updated evictable sessions until the trace
// root fits the budget.
Status enforce_detail_budget(TraceStore &store);
// Applies the storage policy and records the outcome as the cleanup notice.
void run_deferred_detail_cleanup(TraceStore &store);

}  // namespace tessary::trace
