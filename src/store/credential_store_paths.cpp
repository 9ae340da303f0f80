// Which files of the data directory hold credentials, and finding them.
#include <algorithm>
#include <array>
#include <string_view>

#include "platform/full_sync.hpp"
#include "store/credential_store.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace {

// A text shorter than the prefix compares unequal, because substr(0, n) stops at the end of `s`
// instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
// The length test keeps prefix and suffix from sharing characters. The middle may be empty:
// "settings-.json" has 14 characters, exactly 9 + 5, and passes. It may also hold slashes, so a
// caller that wants a single name must test for them itself.
bool between(std::string_view s, std::string_view prefix, std::string_view suffix) {
  return s.size() >= prefix.size() + suffix.size() && starts_with(s, prefix) && ends_with(s, suffix);
}

// A single file name directly under backups/.
bool is_credential_backup_name(std::string_view name) {
  // Needed because between() lets slashes through: "settings-a/b.json" would otherwise count as a
  // backup name.
  if (name.find('/') != std::string_view::npos) return false;
  return between(name, "settings-", ".json") || between(name, "config-backup-", ".toml") ||
         between(name, "desktop-migration-", ".json");
}

// "<dir>/<prefix>…/<file>" with exactly three parts.
bool is_home_login_file(std::string_view path, std::string_view dir, std::string_view prefix, std::string_view file) {
  // The size test keeps path[dir.size()] in range, and the slash test turns away a sibling such as
  // "grok-accounts-old/grok-1/auth.json".
  if (!starts_with(path, dir) || path.size() <= dir.size() || path[dir.size()] != '/') return false;
  std::string_view rest = path.substr(dir.size() + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  // For "grok-accounts/grok-1/auth.json" the rest is "grok-1/auth.json" with its slash at 6, so
  // "grok-1" is tested against the prefix and "auth.json" against the file. One folder more would
  // leave "x/auth.json" to compare, which fails.
  return starts_with(rest.substr(0, slash), prefix) && rest.substr(slash + 1) == file;
}

// Compared with the whole remaining path, not with the file name alone: "gateway/control.token"
// matches, while "control.token" and "codex/settings.json" do not.
constexpr std::array<std::string_view, 22> kCredentialFiles = {"settings.json",
                                                               "settings-before-native-migration.json",
                                                               "subscription-accounts.json",
                                                               "official-chatgpt-accounts.json",
                                                               "copilot-accounts.json",
                                                               "cursor-accounts.json",
                                                               "claude-subscription-accounts.json",
                                                               "codex-direct.json",
                                                               "claude-direct.json",
                                                               "client-direct-vscode.json",
                                                               "gateway-recovery.json",
                                                               "desktop-ledger.json",
                                                               "desktop-sync-ledger.json",
                                                               "desktop-recovery.json",
                                                               "codex-local-proxy-suspension.json",
                                                               "codex-direct-config-state.json",
                                                               "codex-direct-restore.json",
                                                               "compatible-image-gen.json",
                                                               "claude-desktop-sync-state.json",
                                                               "gateway/bootstrap.json",
                                                               "gateway/control.token",
                                                               "gateway/client-fallbacks.json"};

constexpr std::array<std::string_view, 6> kCredentialJsonPrefixes = {"trace-client-backups/", "legacy-recovery-",
                                                                     "client-repair-",        "client-wiring-",
                                                                     "settings-backup-",      "gateway-recovered-"};

// Shared by the whole scan, since the recursive calls append to one list.
constexpr std::size_t kMaxCredentialFiles = 10000;
constexpr int kMaxDepth = 3;

// The scan enters a folder only if is_searched_folder accepts it. A new credential pattern inside
// another folder therefore needs that folder added there too, or collect_credential_files will not
// reach its files.
constexpr std::array<std::string_view, 6> kSearchedFolders = {
    "codex", "gateway", "backups", "trace-client-backups", "grok-accounts", "claude-subscription-homes"};

// The folders (relative paths) that may hold credential files.
bool is_searched_folder(std::string_view rel) {
  // The number of slashes gives the nesting: none for a folder directly in the data directory, one
  // for a single account's home. Anything deeper is not searched.
  const auto slashes = std::count(rel.begin(), rel.end(), '/');
  if (slashes == 0)
    return std::find(kSearchedFolders.begin(), kSearchedFolders.end(), rel) != kSearchedFolders.end() ||
           starts_with(rel, "reset-backup-");
  return slashes == 1 &&
         (starts_with(rel, "grok-accounts/grok-") || starts_with(rel, "claude-subscription-homes/claude-"));
}

// Scans one folder and calls itself for the searched folders below. `prefix` is the folder's path
// relative to the data directory, either empty or ending in "/", so that `rel` has the form
// is_credential_path expects. The first error ends the whole scan.
Status collect_in(const fs::path &dir, const std::string &prefix, int depth, std::vector<fs::path> &out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  // The loop stops both at the end of the folder and on an error; this test tells them apart, so a
  // partly read folder is not taken for a complete one.
  if (ec) return platform::os_error(ec.value());
  // Directory order is unspecified; sorting gives the same result, and the same first error, for
  // the same tree.
  std::sort(entries.begin(), entries.end());
  for (const auto &entry : entries) {
    const std::string rel = prefix + entry.path().filename().string();
    // Describes the entry itself. A status call that follows links would report the target's type,
    // and the link branch below would not be taken.
    const auto type = entry.symlink_status(ec).type();
    if (ec) return platform::os_error(ec.value());
    if (type == fs::file_type::symlink) {
      // A link matters only where a credential file or searched folder is expected; there it fails
      // the scan rather than being skipped, so the caller doesn't mistake the list for complete.
      // Other links are passed over.
      if (is_credential_path(rel) || is_searched_folder(rel)) return fail(kCredentialPathIsLink);
      continue;
    }
    // The data directory is scanned at depth 1, "grok-accounts" at 2 and "grok-accounts/grok-1" at
    // 3, where the descent ends.
    if (type == fs::file_type::directory && depth < kMaxDepth && is_searched_folder(rel)) {
      TSY_TRY(collect_in(entry.path(), rel + "/", depth + 1, out));
    } else if (type == fs::file_type::regular && is_credential_path(rel)) {
      out.push_back(entry.path());
      // Tested after the append, so 10000 files pass and the 10001st fails the scan.
      if (out.size() > kMaxCredentialFiles) return fail(kCredentialFileTooLarge);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<fs::path>> collect_credential_files(const fs::path &data_root) {
  std::vector<fs::path> files;
  TSY_TRY(collect_in(data_root, "", 1, files));
  return files;
}

// Strips leading backup folders, then matches what is left. Each round shortens the path, so the
// loop ends, and the folders may be nested in any order:
// "credential-migration-backups/settings.json" is judged as "settings.json". The path must be
// relative and use "/" as its separator.
bool is_credential_path(std::string_view path) {
  bool under_backups = false;
  for (;;) {
    if (starts_with(path, "credential-migration-backups/")) {
      path.remove_prefix(std::string_view("credential-migration-backups/").size());
    } else if (starts_with(path, "backups/")) {
      path.remove_prefix(std::string_view("backups/").size());
      under_backups = true;
    } else {
      break;
    }
  }
  // Once a "backups/" was stripped, only the backup name patterns apply: "backups/settings-1.json"
  // is accepted, but "backups/settings.json" is not, although "settings.json" is in the list
  // below.
  if (under_backups) return is_credential_backup_name(path);
  if (between(path, "reset-backup-", "/settings.json")) return true;
  if (is_home_login_file(path, "grok-accounts", "grok-", "auth.json") ||
      is_home_login_file(path, "claude-subscription-homes", "claude-", ".credentials.json"))
    return true;
  for (auto name : kCredentialFiles)
    if (path == name) return true;
  for (auto prefix : kCredentialJsonPrefixes)
    if (between(path, prefix, ".json")) return true;
  return between(path, "codex/config-backup-", ".toml") || between(path, "codex/backup-", ".toml");
}

}  // namespace tessary::store
