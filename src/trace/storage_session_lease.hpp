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

// Counts one more lease for the session (the lease map's own lock, not the store's).
SessionLease acquire_session_lease(const TraceStoreHandle &store, const std::string &session_key);
// Counts the lease off; when it was the session's last and a cleanup waits for such
// sessions, the store's writer runs the deferred detail cleanup. Idempotent; never
// waits for the store's lock.
void release_session_lease(SessionLease &lease);

}  // namespace tessary::trace
