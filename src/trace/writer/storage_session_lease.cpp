#include "trace/writer/storage_session_lease.hpp"

#include "base/digest.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/writer/shared_trace_store.hpp"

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
  store->store.session_leases.add(name);
  return SessionLease(std::move(name), store);
}

std::string SessionLease::hand_over() {
  store_.reset();
  return name_;
}

void release_session_lease_name(SharedTraceStore &shared, const std::string &name) {
  // A cleanup that left this session behind runs again once its last lease is gone, on
  // the writer's thread: the request that ends here does not wait for the store.
  TraceStore &store = shared.store;
  if (store.session_leases.remove(name) && store.cleanup_waits_for_leases->load()) {
    store.cleanup_due->store(true);
    shared.record_writer.poke();
  }
}

void release_session_lease(SessionLease &lease) {
  TraceStoreHandle handle = std::move(lease.store_);
  lease.store_.reset();
  if (!handle) return;
  release_session_lease_name(*handle, lease.name_);
}

}  // namespace tessary::trace
