#pragma once
// Start-up clean-up of temporary CLI authorization directories: vendor tools run in a
// leased directory "<system temp>/tessary-cli-<32 hex>" holding
//   .tessary-cli-owner  SHA-256 hex of the data directory's path text
//   .tessary-cli-lease  a marker file locked (flock, exclusive) for the life of the lease
// and every leased path is listed in the data directory's ledger `native-cli-work.json`
// (a JSON array of path strings). A crash leaves both behind; the next start removes the
// directories no running tool still holds.
#include <filesystem>
#include <mutex>

#include "base/result.hpp"

namespace tessary::store {

// The ledger's name inside the data directory.
inline constexpr const char *kCliLeaseLedger = "native-cli-work.json";

// Serialises every read-modify-write of the ledger (process-wide).
std::mutex &cli_lease_ledger_mutex();

// Removes one leased directory when it belongs to `data_root` and no process holds its
// lease. True when the directory is gone (removed now or already), false when a running
// process still holds it. Refuses, removing nothing, a path outside the system temporary
// directory or not named as a lease, an entry that is not a plain directory, a foreign
// owner marker and a directory without a lease marker.
Result<bool> recover_cli_lease_dirs(const std::filesystem::path &data_root, const std::filesystem::path &path);

// Runs the recovery for every ledger entry and writes back the entries that remain.
// A damaged or oversized ledger stops with its message; an entry whose recovery is
// refused stays in the ledger and its message goes to standard error.
Status recover_cli_lease_ledger(const std::filesystem::path &data_root);

}  // namespace tessary::store
