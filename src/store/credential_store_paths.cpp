// Which files of the data directory hold credentials.
#include <array>
#include <string_view>

#include "store/credential_store.hpp"

namespace tessary::store {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool between(std::string_view s, std::string_view prefix, std::string_view suffix) {
  return s.size() >= prefix.size() + suffix.size() && starts_with(s, prefix) && ends_with(s, suffix);
}

// A single file name directly under backups/.
bool is_credential_backup_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  return between(name, "settings-", ".json") || between(name, "config-backup-", ".toml") ||
         between(name, "desktop-migration-", ".json");
}

// "<dir>/<prefix>…/<file>" with exactly three parts.
bool is_home_login_file(std::string_view path, std::string_view dir, std::string_view prefix,
                        std::string_view file) {
  if (!starts_with(path, dir) || path.size() <= dir.size() || path[dir.size()] != '/') return false;
  std::string_view rest = path.substr(dir.size() + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  return starts_with(rest.substr(0, slash), prefix) && rest.substr(slash + 1) == file;
}

constexpr std::array<std::string_view, 22> kCredentialFiles = {
    "settings.json", "settings-before-native-migration.json", "subscription-accounts.json",
    "official-chatgpt-accounts.json", "copilot-accounts.json", "cursor-accounts.json",
    "claude-subscription-accounts.json", "codex-direct.json", "claude-direct.json",
    "client-direct-vscode.json", "gateway-recovery.json", "desktop-ledger.json",
    "desktop-sync-ledger.json", "desktop-recovery.json", "codex-local-proxy-suspension.json",
    "codex-direct-config-state.json", "codex-direct-restore.json", "compatible-image-gen.json",
    "claude-desktop-sync-state.json", "gateway/bootstrap.json", "gateway/control.token",
    "gateway/client-fallbacks.json"};

constexpr std::array<std::string_view, 6> kCredentialJsonPrefixes = {
    "trace-client-backups/", "legacy-recovery-", "client-repair-",
    "client-wiring-",        "settings-backup-", "gateway-recovered-"};

}  // namespace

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
