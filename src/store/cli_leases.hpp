#pragma once
// Temporary CLI authorization directories: a vendor tool that must read or write a login
// of its own runs with its home in a leased directory "<system temp>/tessary-cli-<32 hex>"
// (mode 0700) that holds the owner marker and the locked lease marker described in
// store/cli_lease_recovery.hpp, and whose path is listed in the data directory's ledger
// `native-cli-work.json` until the lease is released. The lease's lock descriptor can be
// handed to the tool, so the directory stays held as long as the tool runs.
#include <filesystem>

#include "base/result.hpp"
#include "platform/file_io.hpp"

namespace tessary::store {

class CliLease {
 public:
  CliLease(CliLease &&other) noexcept
      : data_root_(std::move(other.data_root_)),
        directory_(std::move(other.directory_)),
        lock_(std::move(other.lock_)) {
    other.directory_.clear();
  }
  CliLease &operator=(CliLease &&) = delete;
  CliLease(const CliLease &) = delete;
  // Releases the lease: the lock is dropped, the directory removed (when no process still
  // holds it) and its ledger entry struck out. Failures are ignored.
  ~CliLease();

  const std::filesystem::path &directory() const { return directory_; }
  // The locked lease marker's descriptor; -1 once released.
  int lock_descriptor() const { return lock_.get(); }

 private:
  friend Result<CliLease> lease_cli_auth_dir(const std::filesystem::path &data_root);
  CliLease(std::filesystem::path data_root, std::filesystem::path directory)
      : data_root_(std::move(data_root)), directory_(std::move(directory)) {}
  std::filesystem::path data_root_;
  std::filesystem::path directory_;
  platform::UniqueFd lock_;
};

// A new lease for `data_root`'s tools, or "无法创建临时授权目录", "无法锁定临时授权目录",
// "临时授权账本暂不可用", "临时授权目录账本损坏，未覆盖" or a writer's message.
Result<CliLease> lease_cli_auth_dir(const std::filesystem::path &data_root);

}  // namespace tessary::store
