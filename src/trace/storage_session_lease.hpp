#pragma once
// Session leases keep the files of a session whose capture is still open out of detail
// cleanup. The store counts live leases per session id ("session-" + 24 hex digits of
// the SHA-256 of the session key).
#include <string>

#include "trace/trace_store.hpp"

namespace tessary::trace {

// "session-" followed by the first 24 hex digits of the SHA-256 of the session key.
std::string session_id_for_key(const std::string &session_key);

class SessionLease {
 public:
  SessionLease(std::string name, TraceStoreHandle store);
  SessionLease(SessionLease &&other) noexcept;
  SessionLease &operator=(SessionLease &&) = delete;
  SessionLease(const SessionLease &) = delete;
  ~SessionLease();

  const std::string &name() const { return name_; }
  const TraceStoreHandle &store() const { return store_; }

 private:
  friend void release_session_lease(SessionLease &lease);
  std::string name_;
  TraceStoreHandle store_;
};

// Takes the store's lock and counts one more lease for the session.
SessionLease acquire_session_lease(const TraceStoreHandle &store, const std::string &session_key);
// Takes the store's lock, counts the lease off and runs the deferred detail cleanup,
// which may now remove sessions that waited for their last lease. Idempotent.
void release_session_lease(SessionLease &lease);

}  // namespace tessary::trace
