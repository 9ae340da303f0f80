#include "trace/writer/write_lease.hpp"

#include <optional>

#include "platform/event_log.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_cache.hpp"
#include "trace/state/background_task.hpp"
#include "trace/writer/trace_index_recovery.hpp"

namespace tessary::trace {

Status take_store_write_lease(TraceStore &store) {
  if (store.write_lease) return {};
  if (store.retiring_lease) {
    // Our own lease, let go a moment ago and still held while its journal waits for the
    // file system's sync: taken back as it is. Nobody else wrote the root meanwhile, so
    // nothing is to be recovered; the journal is appended to again, and a later trim
    // removes it with what it covers.
    store.write_lease = std::move(store.retiring_lease);
    store.retiring_lease.reset();
    if (Status opened = open_journal_if_closed(store); !opened.ok()) {
      platform::log_event("Trace journal not opened: " + opened.error());
    }
    if (commit_pending(store) && store.commit_task != nullptr) store.commit_task->wake();
    return {};
  }
  // The running size holds while nothing was created, removed or renamed in the trace
  // root since the last lease went (or the start cache was written).
  const std::optional<std::uint64_t> known =
      store.root_identity_at_release && trace_root_identity(store.trace_root) == store.root_identity_at_release
          ? store.root_bytes
          : std::nullopt;
  store.root_identity_at_release.reset();
  TSY_ASSIGN_OR_RETURN(auto lease, acquire_trace_write_lease(store.trace_root));
  store.write_lease.emplace(std::move(lease));
  // A writer before us may have died: its temporary files go, its unfinished deletions
  // are finished or undone, and the index catches up with what its logs hold.
  if (Status recovered = recover_trace_root(store); !recovered.ok()) {
    store.write_lease.reset();
    return recovered;
  }
  // Recovery may have cut lines and removed files; when it touched no entry of the root
  // (nothing was left to recover), the running size still holds.
  forget_root_bytes(store);
  if (store.recovery_kept_root) store.root_bytes = known;
  // At the budget the first commit needs the root's size: listed beside the writer.
  store.root_listing_due = !store.root_bytes && !store.usage_only && store.auto_cleanup && store.detail_budget != 0;
  // Changes made while no lease was held wait for this one.
  if ((commit_pending(store) || store.root_listing_due) && store.commit_task != nullptr) store.commit_task->wake();
  return {};
}

Status take_write_lease_if_missing(TraceStore &store, bool &temporary) {
  temporary = false;
  if (store.write_lease) return {};
  TSY_TRY(take_store_write_lease(store));
  temporary = true;
  return {};
}

}  // namespace tessary::trace
