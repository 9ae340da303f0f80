/*
 * Removes leased directories that an ended run left behind and shortens the ledger to what
 * remains. recover_cli_lease_ledger reads the list under the ledger mutex and passes each path to
 * recover_cli_lease_dirs, which checks place, name, type, owner and lock in that order before it
 * deletes. The latter takes no mutex itself, so it can be called with the mutex held, as here, or
 * without it, as in the CliLease destructor.
 */
#include "store/cli_lease_recovery.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "platform/event_log.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxLedgerEntries = 64;

bool is_lease_name(const std::string &name) {
  constexpr std::string_view prefix = "tessary-cli-";
  if (name.size() != prefix.size() + 32 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The path lies directly in the canonical system temporary directory and is named as a
// lease; nothing is touched before this holds.
Status check_lease_path(const fs::path &path) {
  std::error_code ec;
  const fs::path temp = fs::canonical(platform::system_temp_dir(), ec);
  // The parent is compared as a path text, so "/tmp/a/../tessary-cli-..." and deeper paths are
  // refused too.
  if (ec || !path.is_absolute() || path.parent_path() != temp || !is_lease_name(path.filename().string()))
    return fail(kLeaseRecoveryPathInvalid);
  return {};
}

}  // namespace

std::mutex &cli_lease_ledger_mutex() {
  static std::mutex m;
  return m;
}

Result<bool> recover_cli_lease_dirs(const fs::path &data_root, const fs::path &path) {
  TSY_TRY(check_lease_path(path));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Already gone counts as recovered, so the ledger entry can be dropped.
    if (errno == ENOENT) return true;
    return platform::os_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) return fail(kLeaseRecoveryDirUnusual);
  auto canonical = path_is_canonical(path);
  if (!canonical.ok() || !*canonical) return fail(kLeaseRecoveryPathInvalid);

  // The marker holds a hash of the path text, so the same data directory spelled differently
  // counts as a foreign owner.
  auto owner = read_secure_store_file(path / ".tessary-cli-owner");
  if (!owner.ok() || !owner->has_value() || **owner != base::sha256_hex(data_root.string()))
    return fail(kLeaseRecoveryOwnerConflict);

  platform::UniqueFd lease(::open((path / ".tessary-cli-lease").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lease) {
    if (errno == ENOENT) return fail(kLegacyLeaseWithoutProcess);
    return platform::os_error(errno);
  }
  // LOCK_NB makes the call answer at once instead of waiting. A flock belongs to the open file,
  // not to the process, so a descriptor handed to a tool keeps the lock after the application has
  // ended. The lock won here is held through the removal, until the function returns.
  if (::flock(lease.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;  // a running tool holds it
    return platform::os_error(errno);
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return platform::os_error(ec.value());
  return true;
}

Status recover_cli_lease_ledger(const fs::path &data_root) {
  std::lock_guard lock(cli_lease_ledger_mutex());
  const fs::path ledger = data_root / kCliLeaseLedger;
  auto text = read_state_file(ledger);
  if (!text.ok()) return fail(kLeaseLedgerUnavailable);
  if (!text->has_value()) return {};
  auto entries = base::try_parse_json(**text);
  if (!entries || !entries->is_array()) return fail(kLeaseLedgerCorruptKept);
  if (entries->size() > kMaxLedgerEntries) return fail(kLeaseLedgerTooLarge);
  // Each entry is checked before the first removal, so a damaged ledger costs no directory.
  for (const auto &entry : *entries)
    if (!entry.is_string()) return fail(kLeaseLedgerCorruptKept);

  // Of three entries, one removed, one still held and one refused, the last two are written back.
  nlohmann::json remaining = nlohmann::json::array();
  for (const auto &entry : *entries) {
    const std::string &path = entry.get_ref<const std::string &>();
    auto gone = recover_cli_lease_dirs(data_root, path);
    if (gone.ok() && *gone) continue;
    if (!gone.ok()) platform::log_event(path + ": " + gone.error());
    remaining.push_back(entry);
  }
  if (remaining.size() == entries->size()) return {};
  return replace_file_if_unchanged(ledger, **text, base::stored_json(remaining));
}

}  // namespace tessary::store
