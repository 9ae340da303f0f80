#pragma once
// The open trace store: everything trace recording, the dashboard and the command
// surface share about one trace root. One mutex guards all of it (see
// `SharedTraceStore`); every operation that takes a `TraceStore &` expects the caller
// to hold that mutex. Lock order: the application state, then the trace store, then
// the summary cache's own lock. A response capture's lock is never held while the
// store's lock is taken.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "net/async_streams.hpp"
#include "trace/trace_summary_cache.hpp"
#include "trace/trace_writer.hpp"

namespace tessary::trace {

struct SharedTraceStore;

// "event: trace", "event: reset" and "event: theme" texts for the dashboard's event
// streams; a receiver that falls behind is told how many it missed.
using LiveEventChannel = net::BroadcastChannel<std::string>;

struct TraceStore {
  std::filesystem::path data_root;
  std::filesystem::path trace_root;
  // Pricing rules (a JSON array), read under the store's lock.
  nlohmann::json price_table = nlohmann::json::array();
  std::string theme_text = "day";
  std::string language_text;
  // The exact text of index.json as last read or written; none when it did not exist.
  std::optional<std::string> last_index_text;
  std::optional<TraceWriteLease> write_lease;
  std::optional<std::string> cleanup_notice;
  // While set, every trace write fails with this text.
  std::optional<std::string> blocking_error;
  // Always an object whose "sessions" is an array.
  nlohmann::json index;
  std::shared_ptr<LiveEventChannel> live_events = std::make_shared<LiveEventChannel>(16);
  std::shared_ptr<SessionSummaryCache> summary_cache = std::make_shared<SessionSummaryCache>();
  std::weak_ptr<SharedTraceStore> self;
  std::shared_ptr<std::atomic<std::uint64_t>> refresh_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> refresh_scheduled = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, nlohmann::json> classification_overlay;
  std::map<std::string, nlohmann::json> usage_cache_overlay;
  // Bytes of detail the trace root may hold; 0 means usage only.
  std::uint64_t detail_budget = 0;
  // Session id -> number of open captures writing it.
  std::map<std::string, std::uint64_t> session_leases;
  std::set<std::string> pending_refresh;
  std::uint64_t history_revision = 0;
  bool block_on_error = false;
  bool auto_cleanup = false;
  bool usage_only = false;
  bool deferred_refresh = true;
  bool refresh_all = false;
};

// The store behind its one mutex; shared between the gateway, the dashboard and the
// command surface.
struct SharedTraceStore {
  std::mutex mutex;
  TraceStore store;
};
using TraceStoreHandle = std::shared_ptr<SharedTraceStore>;

// Drops the store's write lease, if any.
void release_trace_write_lease(TraceStore &store);

}  // namespace tessary::trace
