#pragma once
// Backup files of documents the application is about to overwrite, and the backup
// history shown to the user.
//
// A backup is `<data root>/backups/<kind>-<unix ms>-<16 hex>.<json|toml>`, mode 600,
// written with the atomic writer. The history also lists settings copies left in the
// data root, Codex configuration copies in `<data root>/codex`, and the reset archives
// beside the data root whose job file names this data root. Nothing here deletes a
// backup.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/settings.hpp"

namespace tessary::store {

namespace fs = std::filesystem;

// One listed backup. `restore_kind` is "settings", "codex" or "archive".
struct BackupRecord {
  fs::path path;
  std::string label;
  std::string restore_kind;
  std::uint64_t modified_ms = 0;
};

fs::path backups_dir(const fs::path &data_root);

// Writes `content` as a new backup of `kind` ("settings-import", "settings-backup",
// "settings-before-restore", "config-backup", "desktop-migration") with `extension`
// ("json" or "toml"); answers the path written. Never overwrites an existing entry.
Result<fs::path> write_backup(const fs::path &data_root, std::string_view kind, std::string_view extension,
                              std::string_view content);

// The backup history, newest first (equal times by ascending path).
Result<std::vector<BackupRecord>> list_backups(const fs::path &data_root);

// The file a restore kind writes back to: "settings" -> `<data root>/settings.json`,
// "codex" -> `codex_config` (Codex's config.toml as the caller located it); any other
// kind has no target.
std::optional<fs::path> backup_restore_target(const fs::path &data_root, const fs::path &codex_config,
                                              std::string_view restore_kind);

// A settings backup as the document a restore would bring back; the older layout
// (connections and selection under "providers") is lifted first.
Result<Settings> parse_settings_backup(std::string_view text);

}  // namespace tessary::store
