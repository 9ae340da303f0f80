/*
 * Creates a locked temporary directory and undoes it when the CliLease object dies.
 * lease_cli_auth_dir makes the directory, locks its marker, writes the owner and lastly lists the
 * path in the ledger; the destructor unlocks, removes through recover_cli_lease_dirs and strikes
 * the entry. Both ledger updates lock cli_lease_ledger_mutex, which is not recursive, so a caller
 * must not hold it while a lease is made or destroyed.
 */
#include "store/cli_leases.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "store/cli_lease_recovery.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

// The ledger's entries; nothing (with the message) when it cannot be read or is damaged.
Result<std::pair<std::string, nlohmann::json>> read_ledger(const fs::path &ledger) {
  TSY_ASSIGN_OR_RETURN(auto text, read_state_file(ledger));
  if (!text.has_value()) return std::pair<std::string, nlohmann::json>{"", nlohmann::json::array()};
  auto entries = base::try_parse_json(*text);
  bool valid = entries && entries->is_array();
  // One entry that is not a string rejects the whole ledger; get_ref in strike_from_ledger would
  // throw on it.
  if (valid)
    for (const auto &entry : *entries) valid = valid && entry.is_string();
  if (!valid) return fail(kLeaseLedgerCorruptNotWritten);
  return std::pair<std::string, nlohmann::json>{*text, std::move(*entries)};
}

Status add_to_ledger(const fs::path &data_root, const fs::path &directory) {
  std::lock_guard lock(cli_lease_ledger_mutex());
  const fs::path ledger = data_root / kCliLeaseLedger;
  TSY_ASSIGN_OR_RETURN(auto read, read_ledger(ledger));
  auto &[text, entries] = read;
  entries.push_back(directory.string());
  return replace_file_if_unchanged(ledger, text, base::stored_json(entries));
}

void strike_from_ledger(const fs::path &data_root, const fs::path &directory) {
  std::lock_guard lock(cli_lease_ledger_mutex());
  const fs::path ledger = data_root / kCliLeaseLedger;
  auto read = read_ledger(ledger);
  // The entry then stays, and a later recover_cli_lease_ledger can drop it because the directory
  // is gone.
  if (!read.ok()) return;
  auto &[text, entries] = *read;
  nlohmann::json kept = nlohmann::json::array();
  for (const auto &entry : entries)
    if (entry.get_ref<const std::string &>() != directory.string()) kept.push_back(entry);
  if (kept.size() != entries.size()) (void)replace_file_if_unchanged(ledger, text, base::stored_json(kept));
}

}  // namespace

CliLease::~CliLease() {
  if (directory_.empty()) return;  // moved from
  // Has to come first: recover_cli_lease_dirs opens the marker anew, and its flock would clash
  // with a lock still held here. While a tool holds a copy of the descriptor, directory and entry
  // stay.
  lock_.reset();
  auto gone = recover_cli_lease_dirs(data_root_, directory_);
  if (gone.ok() && *gone) strike_from_ledger(data_root_, directory_);
}

Result<CliLease> lease_cli_auth_dir(const fs::path &data_root) {
  auto bytes = platform::random_bytes(16);
  if (!bytes.ok()) return fail(kLeaseDirCreateFailed);
  std::error_code ec;
  const fs::path temp = fs::canonical(platform::system_temp_dir(), ec);
  if (ec) return fail(kLeaseDirCreateFailed);
  const fs::path directory = temp / ("tessary-cli-" + base::hex_encode(*bytes));
  // mkdir fails on any existing entry, so a lease does not take over a directory already there.
  if (::mkdir(directory.c_str(), 0700) != 0) return fail(kLeaseDirCreateFailed);
  // From here on the lease's destructor undoes whatever was made.
  CliLease lease(data_root, directory);
  if (!write_secure_store_record(directory / ".tessary-cli-lease", "").ok()) return fail(kLeaseDirLockFailed);
  lease.lock_ = platform::UniqueFd(::open((directory / ".tessary-cli-lease").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lease.lock_ || ::flock(lease.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    lease.lock_.reset();
    return fail(kLeaseDirLockFailed);
  }
  TSY_TRY(write_secure_store_record(directory / ".tessary-cli-owner", base::sha256_hex(data_root.string())));
  TSY_TRY(add_to_ledger(data_root, directory));
  // The move clears directory_ in the local object, whose destructor then does nothing; otherwise
  // it would remove the new directory.
  return lease;
}

}  // namespace tessary::store
