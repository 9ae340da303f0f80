#pragma once
// The data-directory lock `pilot.lock`: an exclusive descriptor lock that makes one
// process the owner of a data root. The file holds the holder's decimal process id (no
// line feed) and is never removed; the system drops the lock with the process, so a
// stale file never blocks.
//
// The native-auth token helper may hold the lock briefly while it works on a root
// without a running application; it marks that with the regular file
// `native-auth-lease`, and a starting process that sees the marker waits up to 40 s
// instead of 100 ms.
#include <chrono>
#include <filesystem>

#include "base/result.hpp"
#include "core/core_messages.hpp"
#include "platform/file_io.hpp"

namespace tessary::core {

// The marker a token command writes in the data root while it works under the lock.
inline constexpr const char *kNativeAuthLeaseFile = "native-auth-lease";

class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) : fd_(fd) {}
  DataDirLock(DataDirLock &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock &operator=(DataDirLock &&other) noexcept;
  DataDirLock(const DataDirLock &) = delete;
  DataDirLock &operator=(const DataDirLock &) = delete;
  ~DataDirLock();

  bool held() const { return fd_ >= 0; }
  // Unlocks and closes; the file stays.
  Status unlock();

 private:
  int fd_ = -1;
};

struct DataDirLockTimings {
  std::chrono::milliseconds short_wait{100};
  std::chrono::milliseconds lease_wait{40'000};
  std::chrono::milliseconds retry{25};
};

// Opens <root>/pilot.lock for reading and writing, created owner-only when missing and
// never reached through a symbolic link.
Result<platform::UniqueFd> open_data_dir_lock_file(const std::filesystem::path &root);

// Takes the exclusive lock on an opened lock file without waiting: false while another
// process holds it.
Result<bool> try_data_dir_lock(int fd);

// Takes the lock on <root>/pilot.lock, writes this process's id into it and removes a
// leftover `native-auth-lease`. Fails with `kDataDirContention` when another process
// keeps it past the applicable wait.
Result<DataDirLock> take_data_dir_lock(const std::filesystem::path &root, const DataDirLockTimings &timings = {});

}  // namespace tessary::core
