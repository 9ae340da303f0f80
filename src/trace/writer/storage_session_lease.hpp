#pragma once
// Session leases keep the files of a session whose capture is still open out of detail
// cleanup. The store counts live leases per session id ("session-" + 24 hex digits of
// the SHA-256 of the session key).
#include <string>
#include <vector>

#include "trace/writer/shared_trace_store.hpp"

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
  // Gives up the lease without counting it off: whoever takes the name counts it off
  // later with `release_session_lease_name`.
  std::string hand_over();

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
// Counts off a lease that was handed over, as `release_session_lease` does.
void release_session_lease_name(SharedTraceStore &store, const std::string &name);
// Leases handed over to records on their way to the writer: counted off when the last
// holder drops them (after the records are written, or when they could not be queued).
// Holds the store by a plain pointer: only the store's writer and the request that
// queued the records drop it, and the store outlives both.
class HandedOverLeases {
 public:
  HandedOverLeases(SharedTraceStore &store, std::vector<std::string> names)
      : store_(&store), names_(std::move(names)) {}
  HandedOverLeases(const HandedOverLeases &) = delete;
  HandedOverLeases &operator=(const HandedOverLeases &) = delete;
  ~HandedOverLeases() {
    for (const auto &name : names_) release_session_lease_name(*store_, name);
  }

 private:
  SharedTraceStore *store_;
  std::vector<std::string> names_;
};

}  // namespace tessary::trace
