#pragma once
// The right of one process to write a trace root.
//
// Two files guard the root: `trace-writer.lock` (empty, mode 600, never removed) is
// held with an exclusive non-blocking flock for as long as the writer lives, and
// `.native-trace-writer.lock` (the lease, mode 600, at most 4,096 bytes) names the
// writer as compact JSON {"leaseId": 32 hex digits, "pid", "startedAt": RFC 3339,
// "version": 1}. Every save checks the lease, so a writer stops as soon as anybody
// replaces it: the file is read again whenever it is no longer the file we wrote.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "store/state_files.hpp"

namespace tessary::trace {

inline constexpr const char *kTraceWriterLockName = "trace-writer.lock";
inline constexpr const char *kTraceWriterLeaseName = ".native-trace-writer.lock";

// Holds the lock descriptor. Dropping it removes the lease file (only while it still
// holds our text) and then closes the descriptor, which ends the flock.
class TraceWriteLease {
 public:
  TraceWriteLease(std::filesystem::path lock_path, std::filesystem::path lease_path, std::string lease_text,
                  int lock_fd, std::optional<store::FileIdentity> lease_file = std::nullopt);
  TraceWriteLease(TraceWriteLease &&other) noexcept;
  TraceWriteLease &operator=(TraceWriteLease &&other) noexcept;
  TraceWriteLease(const TraceWriteLease &) = delete;
  TraceWriteLease &operator=(const TraceWriteLease &) = delete;
  ~TraceWriteLease();

  const std::filesystem::path &lock_path() const { return lock_path_; }
  const std::filesystem::path &lease_path() const { return lease_path_; }
  const std::string &lease_text() const { return lease_text_; }
  // The lease file as we wrote it: while the path still names it, it holds our text.
  const std::optional<store::FileIdentity> &lease_file() const { return lease_file_; }

 private:
  void release();

  std::filesystem::path lock_path_;
  std::filesystem::path lease_path_;
  std::string lease_text_;
  int lock_fd_ = -1;
  std::optional<store::FileIdentity> lease_file_;
};

// Never waits: a lock held by anybody else is refused at once.
Result<TraceWriteLease> acquire_trace_write_lease(const std::filesystem::path &trace_root);
// The lease file must still hold exactly the text this lease wrote.
Status verify_trace_write_lease(const TraceWriteLease &lease);

}  // namespace tessary::trace
