#include "trace/writer/shared_trace_store.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/free_memory.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/usage_refresh.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_price_table.hpp"
#include "trace/writer/detail_cleanup.hpp"
#include "trace/writer/storage_writer.hpp"

namespace tessary::trace {
namespace {

// Unused memory the allocator may keep after a burst of records: about what a burst of a
// few thousand records leaves (3-20 MiB seen), a small part of what the process holds.
constexpr std::uint64_t kBurstUnusedBytesKept = std::uint64_t{32} << 20;

}  // namespace

SharedTraceStore::SharedTraceStore()
    : usage_refresh(mutex,
                    [this](std::unique_lock<std::mutex> &lock, std::stop_token stop) {
                      return usage_refresh_step(store, lock, std::move(stop), &run_deferred_detail_cleanup);
                    }),
      group_commit(mutex,
                   [this](std::unique_lock<std::mutex> &lock, std::stop_token) {
                     if (store.retirements_ended != store.retirements_begun) {
                       settle_lease_retirement(store, &lock);
                       lease_retired.notify_all();
                     }
                     list_root_beside_writer(store, lock);
                     return group_commit_step(store);
                   }),
      record_writer(
          [this](std::vector<RecordJob> &jobs) {
            write_record_jobs(*this, jobs);
            if (!jobs.empty()) return_written_memory();
          },
          [this] { settle_record_writes(*this); }, kRecordGatherWait,
          // A burst of records has ended: what its groups held goes back now rather
          // than at the next group, which may be a long way off.
          [this] { return_written_memory(true); },
          // Only a writer that is gone turns a record away: the loss stays shown, as
          // no later record clears it. A journaled exchange stays in the journal, for
          // the next holder of the lease to write.
          [this](const RecordJob &job) {
            if (job.capture != 0) store.journal.capture_settled(job.capture);
            std::lock_guard lock(mutex);
            note_record_outcome(store, fail(kRecordWriterStopped));
          }) {
  store.usage_refresh_task = &usage_refresh;
  store.commit_task = &group_commit;
  // Files of deleted sessions are removed by the queue's own thread, without the lock.
  store.set_aside_removals.allow_background();
  store.record_writer = &record_writer;
  store.refresh_settled = &refresh_settled;
}

SharedTraceStore::~SharedTraceStore() {
  // Records still queued are written before anything else stops.
  record_writer.stop();
  usage_refresh.stop();
  group_commit.stop();
  store.set_aside_removals.stop_background();
  std::lock_guard lock(mutex);
  store.usage_refresh_task = nullptr;
  store.commit_task = nullptr;
  store.record_writer = nullptr;
  store.refresh_settled = nullptr;
  // What the writer appended since the last commit is committed before the lease goes.
  release_trace_write_lease(store);
  lease_retired.notify_all();
}

void SharedTraceStore::return_written_memory(bool burst_ended) {
  // The records of a group were built on many threads and freed on many: their memory
  // stays with the allocator's heaps, spread thin, and under a steady flow of records
  // the process would keep the most it ever held. Given back now and then, and never
  // on the request path.
  constexpr auto kReturnInterval = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  if (!burst_ended && now - last_memory_return < kReturnInterval) return;
  last_memory_return = now;
  // In between, what the next records would take again stays with the allocator. A
  // burst's end gives everything back, unless the allocator keeps little unused: that
  // stays for the next burst. Giving pages back costs a flush of every processor's
  // address cache per run of pages, which on a virtual machine cost a burst of records
  // 5-8% of the process's work again, and the next burst pays once more to fault them in.
  if (!burst_ended) {
    platform::return_settled_free_memory();
    return;
  }
  const std::optional<std::uint64_t> unused = platform::unused_heap_bytes();
  if (!unused || *unused > kBurstUnusedBytesKept) platform::return_free_memory();
}

std::unique_lock<std::mutex> lock_for_reader(SharedTraceStore &shared) {
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  shared.readers_waiting.fetch_add(1);
  lock.lock();
  shared.readers_waiting.fetch_sub(1);
  return lock;
}

bool wait_for_lease_retirement(SharedTraceStore &shared, std::chrono::milliseconds limit) {
  std::unique_lock lock(shared.mutex);
  const TraceStore &store = shared.store;
  return shared.lease_retired.wait_for(lock, limit, [&] { return store.retirements_ended == store.retirements_begun; });
}

void release_trace_write_lease(SharedTraceStore &shared) {
  std::unique_lock lock(shared.mutex);
  release_trace_write_lease(shared.store, lock);
}

void swap_price_table(SharedTraceStore &shared, nlohmann::json rules) {
  std::lock_guard lock(shared.mutex);
  TraceStore &store = shared.store;
  if (rules == store.prices->rules()) return;
  store.prices = make_price_table(rules);
  rebuild_usage_cache(store);
}

bool wait_for_usage_refresh(SharedTraceStore &shared, std::chrono::milliseconds limit) {
  std::unique_lock lock(shared.mutex);
  return shared.refresh_settled.wait_for(lock, limit, [&] { return !shared.store.refresh_scheduled->load(); });
}

}  // namespace tessary::trace
