#pragma once
// The background usage refresh: one thread per store that recomputes stale sessions
// from their logs without holding the store's lock, then merges the results into the
// usage-cache and classification overlays. A newer full refresh (or a synchronous
// flush) bumps the refresh generation and so supersedes a running pass; a session
// written while a pass read it keeps the writer's values.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "trace/trace_store.hpp"

namespace tessary::trace {

// What the refresh thread owns: a weak reference to the store (a replaced store is
// released and its thread ends at its next look) and the two shared refresh flags.
struct UsageRefreshContext {
  std::weak_ptr<SharedTraceStore> store;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::shared_ptr<std::atomic<bool>> scheduled;
};

// The results of one pass, by session id.
struct SessionStatistics {
  std::map<std::string, nlohmann::json> usage;
  std::map<std::string, nlohmann::json> classifications;
};

// Re-classifies and recomputes, in order, every summary of `sessions` whose log lies
// directly in `trace_root`. `keep_going` is asked before each session and before each
// line read; answering false stops the pass (its results are then incomplete).
SessionStatistics collect_session_statistics(const std::filesystem::path &trace_root,
                                             const nlohmann::json &sessions,
                                             const nlohmann::json &price_table,
                                             bool (*keep_going)(void *) = nullptr,
                                             void *context = nullptr);

// Starts the refresh thread for a store whose refresh-scheduled flag the caller has
// just set (under the store's lock). When no thread can be started the flag is cleared
// again and the work stays pending for the next request.
void start_usage_refresh(TraceStore &store);

// The body of the refresh thread: passes until no work is left or the store is gone.
void rebuild_trace_statistics(UsageRefreshContext context);

}  // namespace tessary::trace
