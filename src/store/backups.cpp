/*
 * Writes time-stamped copies of documents and builds the history of the copies found on disk. The
 * file name carries the meaning: write_backup composes it from kind, time and random hex, and
 * classify_name later turns prefix and ending into a label and a restore kind. list_backups
 * gathers named files from three directories and reset archives from the data root's parent, then
 * sorts them. backup_restore_target maps a restore kind to a destination and parse_settings_backup
 * checks a settings text; neither writes anything.
 */
#include "store/backups.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "platform/full_sync.hpp"
#include "platform/random.hpp"
#include "store/credential_store.hpp"
#include "store/reset_job.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace {

// write_backup refuses any other kind. A kind added here also needs a matching entry in
// kNameRules, or its files do not appear in the history.
constexpr std::array<std::string_view, 5> kBackupKinds = {
    "settings-import", "settings-backup", "settings-before-restore", "config-backup", "desktop-migration"};

struct NameRule {
  std::string_view prefix;
  std::string_view suffix;  // empty: any ending
  std::string_view restore_kind;
  std::string_view label;
};

// Tried in order; the first match classifies the entry.
constexpr std::array<NameRule, 5> kNameRules = {{
    {"settings-", ".json", "settings", kBackupTitleSettings},
    {"config-backup-", ".toml", "codex", kBackupTitleChatGpt},
    {"desktop-migration-", "", "archive", kBackupTitleClaudeDesktop},
    {"legacy-recovery-desktop-", "", "archive", kBackupTitleClaudeDesktop},
    {"claude-environment-before-", "", "archive", kBackupTitleClaude},
}};

const NameRule *classify_name(std::string_view name) {
  for (const NameRule &rule : kNameRules) {
    // An empty suffix fits any name. "settings-import-1700000000000-0123456789abcdef.json" matches
    // the first rule, while the live "settings.json" lacks the dash and is not listed.
    if (name.starts_with(rule.prefix) && name.ends_with(rule.suffix)) return &rule;
  }
  return nullptr;
}

// Modification time in Unix milliseconds, 0 before 1970. Follows no link: callers only
// ask for entries already known to be plain files or canonical directories.
Result<std::uint64_t> modified_ms(const fs::path &path) {
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return platform::os_error(ec.value());
  auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Whether `dir` should be scanned: it exists and is reached without a link.
Result<bool> scannable_directory(const fs::path &dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return false;
  return path_is_canonical(dir);
}

Result<std::vector<fs::path>> list_directory(const fs::path &dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // An error ends the loop just as the end of the directory does, so it is checked afterwards and
  // a partial listing is not returned.
  if (ec) return platform::os_error(ec.value());
  return entries;
}

Status collect_named_backups(const fs::path &dir, std::vector<BackupRecord> &out) {
  Result<bool> scan = scannable_directory(dir);
  TSY_TRY(scan);
  if (!*scan) return {};
  Result<std::vector<fs::path>> entries = list_directory(dir);
  TSY_TRY(entries);
  for (const fs::path &entry : *entries) {
    const NameRule *rule = classify_name(entry.filename().string());
    // The name is tested first, so unrelated entries are skipped without a file check.
    if (!rule || !is_plain_file(entry)) continue;
    Result<std::uint64_t> when = modified_ms(entry);
    TSY_TRY(when);
    out.push_back({entry, std::string(rule->label), std::string(rule->restore_kind), *when});
  }
  return {};
}

bool is_reset_archive_name(std::string_view name) {
  const std::string_view prefix = kResetBackupPrefix;
  if (!name.starts_with(prefix)) return false;
  std::string_view suffix = name.substr(prefix.size());
  // Exactly 32 hex digits must follow the prefix, in either case; a further ending such as ".old"
  // rules the name out.
  return suffix.size() == 32 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Whether `archive` is a reset archive made from `data_root`: its job file is a plain
// file that parses as JSON and whose "root" names this data root.
Result<bool> archive_belongs_to(const fs::path &archive, const fs::path &data_root) {
  Result<bool> canonical = path_is_canonical(archive);
  TSY_TRY(canonical);
  if (!*canonical) return false;
  fs::path job = archive / "job.json";
  // A missing or malformed job file means "not ours" and only skips the directory, whereas a
  // failure to read an existing one ends the listing.
  if (!is_plain_file(job)) return false;
  Result<std::optional<std::string>> text = read_state_file(job);
  TSY_TRY(text);
  if (!*text) return false;
  std::optional<nlohmann::json> parsed = base::try_parse_json(**text);
  if (!parsed || !parsed->is_object()) return false;
  auto root = parsed->find("root");
  // Paths are compared element by element without asking the file system, so "/home/u/data/" does
  // not equal "/home/u/data".
  return root != parsed->end() && root->is_string() && fs::path(root->get<std::string>()) == data_root;
}

Status collect_reset_archives(const fs::path &data_root, std::vector<BackupRecord> &out) {
  // Reset archives are siblings of the data root, not children, hence the scan of its parent.
  fs::path parent = data_root.parent_path();
  Result<bool> scan = scannable_directory(parent);
  TSY_TRY(scan);
  if (!*scan) return {};
  Result<std::vector<fs::path>> entries = list_directory(parent);
  TSY_TRY(entries);
  for (const fs::path &entry : *entries) {
    if (!is_reset_archive_name(entry.filename().string())) continue;
    Result<bool> belongs = archive_belongs_to(entry, data_root);
    TSY_TRY(belongs);
    if (!*belongs) continue;
    Result<std::uint64_t> when = modified_ms(entry);
    TSY_TRY(when);
    out.push_back({entry, "应用数据", "archive", *when});
  }
  return {};
}

}  // namespace

fs::path backups_dir(const fs::path &data_root) { return data_root / "backups"; }

Result<fs::path> write_backup(const fs::path &data_root, std::string_view kind, std::string_view extension,
                              std::string_view content) {
  bool known_kind = std::find(kBackupKinds.begin(), kBackupKinds.end(), kind) != kBackupKinds.end();
  if (!known_kind || (extension != "json" && extension != "toml")) return fail(kBackupKindInvalid);
  Result<fs::path> dir = prepare_private_directory(data_root, backups_dir(data_root));
  TSY_TRY(dir);
  Result<std::string> random = platform::random_bytes(8);
  TSY_TRY(random);
  // Eight random bytes give the 16 hex digits that keep apart two backups of one kind written in
  // the same millisecond.
  std::string name = std::string(kind) + "-" + std::to_string(base::now_unix_ms()) + "-" + base::hex_encode(*random) +
                     "." + std::string(extension);
  fs::path target = *dir / name;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as a taken place. A
  // missing entry has the type not_found; the type none means the status could not be determined
  // and is reported as the system's error.
  fs::file_type existing = fs::symlink_status(target, ec).type();
  if (existing != fs::file_type::not_found) {
    if (existing == fs::file_type::none) return platform::os_error(ec.value());
    return fail(kBackupPlaceTaken);
  }
  TSY_TRY(replace_file_atomically(target, content));
  TSY_TRY(store::check_private_path(target, false));
  return target;
}

Result<std::vector<BackupRecord>> list_backups(const fs::path &data_root) {
  std::vector<BackupRecord> records;
  for (const fs::path &dir : {data_root, data_root / "codex", backups_dir(data_root)}) {
    // A directory that does not exist adds nothing, but a failure while listing one discards the
    // records gathered so far.
    TSY_TRY(collect_named_backups(dir, records));
  }
  TSY_TRY(collect_reset_archives(data_root, records));
  // Directory iteration has no defined order; the path as tie-break makes the result repeatable
  // for equal times.
  std::sort(records.begin(), records.end(), [](const BackupRecord &a, const BackupRecord &b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.path < b.path;
  });
  return records;
}

std::optional<fs::path> backup_restore_target(const fs::path &data_root, const fs::path &codex_config,
                                              std::string_view restore_kind) {
  if (restore_kind == "settings") return data_root / "settings.json";
  if (restore_kind == "codex") return codex_config;
  return std::nullopt;
}

Result<Settings> parse_settings_backup(std::string_view text) {
  Result<nlohmann::json> parsed = base::parse_json(text);
  TSY_TRY(parsed);
  nlohmann::json &value = *parsed;
  if (!value.is_object()) return fail(kBackupNotSettings);
  // Has to run before the two lookups: an older document has neither member at the top level yet,
  // and changing the object could invalidate iterators taken earlier.
  lift_older_connections(value);
  auto connections = value.find("connections");
  auto selected = value.find("selected");
  if (connections == value.end() || !connections->is_array() || selected == value.end() || !selected->is_object()) {
    return fail(kBackupNotRestorable);
  }
  return read_settings(value);
}

}  // namespace tessary::store
