#pragma once
// The background usage refresh: the store's refresh task (background_task.hpp)
// recomputes stale sessions from their logs without holding the store's lock, then
// merges the results into the usage-cache and classification overlays. A newer full
// refresh (or a synchronous flush) bumps the refresh generation and so supersedes a
// running pass; a session written while a pass read it keeps the writer's values.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {

// The results of one pass, by session id.
struct SessionStatistics {
  std::map<std::string, nlohmann::json> usage;
  std::map<std::string, nlohmann::json> classifications;
};

// Re-classifies and recomputes, in order, every summary of `sessions` whose log lies
// directly in `trace_root`. `keep_going` is asked before each session and before each
// line read; answering false stops the pass (its results are then incomplete).
SessionStatistics collect_session_statistics(const std::filesystem::path &trace_root, const nlohmann::json &sessions,
                                             const nlohmann::json &price_table, bool (*keep_going)(void *) = nullptr,
                                             void *context = nullptr);
// The same over the store's entries, parsed one at a time.
SessionStatistics collect_session_statistics(const std::filesystem::path &trace_root, const SessionEntryList &sessions,
                                             const nlohmann::json &price_table);

// Asks the store's refresh task for a pass, the caller having just set the
// refresh-scheduled flag (under the store's lock). A store without a task keeps the flag
// and its work waits for the synchronous flush; a task that cannot start clears it, and
// the work stays pending for the next request.
void start_usage_refresh(TraceStore &store);

// Called by every background pass once it has taken its work, without the store's lock:
// lets a test hold a pass there to write meanwhile. Nothing by default.
void set_usage_refresh_pause(std::function<void()> pause);

// The refresh task's step: passes until no work is left or the task is stopped. After a
// pass of a usage-only store, `cleanup` applies the storage policy (its finished sessions
// lose their details once their usage is current).
BackgroundTask::Clock::time_point usage_refresh_step(TraceStore &store, std::unique_lock<std::mutex> &lock,
                                                     std::stop_token stop, void (*cleanup)(TraceStore &));

}  // namespace tessary::trace
