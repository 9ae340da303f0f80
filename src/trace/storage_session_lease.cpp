/*
 * Live leases are counted per session id in a map guarded by the handle's mutex: acquiring adds
 * one, and release or destruction takes it off. A lease owns its count only while its store handle
 * is set, so a move clears the source's handle.
 */
#include "trace/storage_session_lease.hpp"

#include "base/digest.hpp"
#include "trace/trace_index_budget.hpp"

namespace tessary::trace {

std::string session_id_for_key(const std::string &session_key) {
  return "session-" + base::sha256_hex(session_key).substr(0, 24);
}

SessionLease::SessionLease(std::string name, TraceStoreHandle store)
    : name_(std::move(name)), store_(std::move(store)) {}

SessionLease::SessionLease(SessionLease &&other) noexcept
    : name_(std::move(other.name_)), store_(std::move(other.store_)) {
  other.store_.reset();
}

SessionLease::~SessionLease() { release_session_lease(*this); }

SessionLease acquire_session_lease(const TraceStoreHandle &store, const std::string &session_key) {
  std::string name = session_id_for_key(session_key);
  {
    std::lock_guard lock(store->mutex);
    ++store->store.session_leases[name];
  }
  return SessionLease(std::move(name), store);
}

void release_session_lease(SessionLease &lease) {
  // Emptying the lease first makes a second release do nothing. The local handle is declared
  // before the lock guard, so it is destroyed after the mutex is unlocked.
  TraceStoreHandle handle = std::move(lease.store_);
  lease.store_.reset();
  if (!handle) return;
  std::lock_guard lock(handle->mutex);
  TraceStore &store = handle->store;
  auto it = store.session_leases.find(lease.name_);
  if (it != store.session_leases.end() && --it->second == 0) store.session_leases.erase(it);
  run_deferred_detail_cleanup(store);
}

}  // namespace tessary::trace
