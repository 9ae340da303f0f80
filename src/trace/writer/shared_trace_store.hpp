#pragma once
// The trace store behind its one mutex, with the background tasks and the record writer
// that work on it: what the gateway, the dashboard and the command surface share.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "trace/state/background_task.hpp"
#include "trace/state/trace_store_state.hpp"
#include "trace/writer/record_writer.hpp"

namespace tessary::trace {

// The store behind its one mutex; shared between the gateway, the dashboard and the
// command surface. Dropping the last handle stops the background tasks, commits what
// the writer appended and releases the write lease.
struct SharedTraceStore {
  SharedTraceStore();
  SharedTraceStore(const SharedTraceStore &) = delete;
  SharedTraceStore &operator=(const SharedTraceStore &) = delete;
  ~SharedTraceStore();

  std::mutex mutex;
  TraceStore store;
  // Whether requests build their records lean, with only what the usage summary reads:
  // the store's usage-only mode as last published under the lock, read without it. The
  // writer still decides how each record is written (a lean record counts its usage
  // only, whatever the mode is by then).
  std::atomic<bool> lean_records{false};
  // Publishes the store's mode to `lean_records`; the lock held.
  void publish_record_mode() {
    lean_records.store(store.usage_only || store.detail_budget == 0, std::memory_order_relaxed);
  }
  // After a group of records was written: what they freed goes back to the system, at
  // most once a second; and at once when the writer went quiet after a burst
  // (`burst_ended`). The writer's thread only.
  void return_written_memory(bool burst_ended = false);
  std::chrono::steady_clock::time_point last_memory_return{};
  // Readers someone is waiting on (lock_for_reader) waiting for `mutex`: the trace
  // writer lets the lock go to them between two records.
  std::atomic<int> readers_waiting{0};
  std::condition_variable_any refresh_settled;
  // Told whenever a lease's retirement ended.
  std::condition_variable lease_retired;
  BackgroundTask usage_refresh;
  BackgroundTask group_commit;
  // Declared last: stopped (and drained) first.
  RecordWriter record_writer;
};
using TraceStoreHandle = std::shared_ptr<SharedTraceStore>;

// `release_trace_write_lease` for the shared store, taking its lock (trace_index.hpp).
void release_trace_write_lease(SharedTraceStore &shared);
// Waits (at most `limit`) until no retirement of the lease is left; false when one is.
bool wait_for_lease_retirement(SharedTraceStore &shared, std::chrono::milliseconds limit);

// The store's lock for a reader someone is waiting on (the dashboard's state, the command
// surface's): a trace writer writing a long group lets it go to such a reader at its next
// record. A plain lock of the mutex may wait for many of the writer's slices, as the
// writer takes the lock back before a woken reader runs.
std::unique_lock<std::mutex> lock_for_reader(SharedTraceStore &shared);

// Waits (at most `limit`) until no background usage refresh is scheduled; false when
// one still is.
bool wait_for_usage_refresh(SharedTraceStore &shared, std::chrono::milliseconds limit);

// Puts newly loaded price rules into the store and reprices its usage when they differ
// from the rules in use. Takes the store's lock.
void swap_price_table(SharedTraceStore &shared, nlohmann::json rules);

}  // namespace tessary::trace
