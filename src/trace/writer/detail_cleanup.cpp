#include "trace/writer/detail_cleanup.hpp"

#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/record/trace_messages.hpp"
#include "trace/writer/write_lease.hpp"

namespace tessary::trace {
namespace {

// Lease and index checks before a cleanup writes anything. A temporary lease is taken
// when the store holds none and dropped again by the caller.
Status prepare_cleanup(TraceStore &store, bool &temporary_lease) {
  TSY_TRY(take_write_lease_if_missing(store, temporary_lease));
  Status checked = verify_trace_write_lease(*store.write_lease);
  if (checked.ok()) checked = ensure_index_unchanged(store);
  if (!checked.ok() && store.block_on_error) store.blocking_error = checked.error();
  return checked;
}

Status run_with_cleanup_lease(TraceStore &store, Status (*work)(TraceStore &)) {
  bool temporary = false;
  Status result = prepare_cleanup(store, temporary);
  if (result.ok()) result = work(store);
  if (temporary) release_trace_write_lease(store);
  return result;
}

}  // namespace

void run_deferred_detail_cleanup(TraceStore &store) {
  store.cleanup_waits_for_leases->store(false);
  if (store.usage_only && store.detail_budget != 0) {
    store.cleanup_notice.reset();
    return;
  }
  if (store.detail_budget != 0) {
    // Within the budget there is nothing to delete: no lease, no file is touched (this
    // runs whenever a waited-for session ends).
    if (!store.auto_cleanup || trace_root_bytes(store) <= store.detail_budget) {
      store.cleanup_notice.reset();
      return;
    }
    Status result = run_with_cleanup_lease(store, &enforce_detail_budget);
    if (result.ok())
      store.cleanup_notice.reset();
    else
      store.cleanup_notice = kCleanupIncompletePrefix + result.error() + kCleanupIncompleteEnd;
    return;
  }
  Status result = run_with_cleanup_lease(store, &delete_session_files);
  if (!result.ok()) {
    store.cleanup_notice = kSettingsSavedCleanupIncompletePrefix + result.error() + kCleanupIncompleteEnd;
  } else if (!store.session_leases.empty()) {
    store.cleanup_waits_for_leases->store(true);
    store.cleanup_notice = kCleanupWaitsForRunning;
  } else {
    store.cleanup_notice.reset();
  }
}

}  // namespace tessary::trace
