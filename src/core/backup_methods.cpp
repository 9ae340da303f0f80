/*
 * Lists the kept backups, puts one back, rebuilds a settings file or Codex configuration, and
 * reads or acknowledges the stored reset result. A history entry carries digests of the backup and
 * of the file it would replace; the restore takes that entry back and compares both digests with
 * fresh reads, so a listing has to come first. Restore and repairs share one order: read the
 * current text, store a copy of it, then replace the file on condition that it still holds that
 * text. Settings written to disk are afterwards adopted into the state, which keeps memory and
 * file in step.
 */
#include "core/backup_methods.hpp"

#include <system_error>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "core/gateway_control.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"
#include "store/backups.hpp"
#include "store/reset_archive.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Resolved from the isolation root at each call, so listing, restore and repair all act on the
// same Codex file.
fs::path codex_config_file(const Dadod &state) {
  return clients::codex_config_path(platform::codex_home_dir(isolation_root(state)));
}

// An empty result means that this kind of backup has nowhere to go back to; the restore then
// answers that it can only be viewed.
std::optional<fs::path> restore_target(const Dadod &state, const store::BackupRecord &backup) {
  return store::backup_restore_target(state.data_root, codex_config_file(state), backup.restore_kind);
}

// Whether something other than a plain file stands at `path` (a link included).
bool present_but_not_plain(const fs::path &path) {
  std::error_code ec;
  // The error code needs no check: a missing path gives not_found, while any other failure gives
  // none or unknown, which counts as not plain and blocks the restore.
  const fs::file_type type = fs::symlink_status(path, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::regular;
}

// A kind other than "settings" or "codex" never validates, and neither does a backup whose text
// could not be obtained.
bool backup_validates(const store::BackupRecord &backup, const std::optional<std::string> &text) {
  if (!text) return false;
  if (backup.restore_kind == "settings") return store::parse_settings_backup(*text).ok();
  if (backup.restore_kind == "codex") return clients::parse_codex_toml(*text).ok();
  return false;
}

// Null stands for an absent file. An existing empty file still has a digest, so the two remain
// distinguishable when the entry comes back.
json digest_or_null(const std::optional<std::string> &text) {
  return text ? json(base::sha256_hex(*text)) : json(nullptr);
}

Result<json> backup_entry(const Dadod &state, const store::BackupRecord &backup) {
  // Reset archives are directories, and directories are not read: they have no digest.
  std::optional<std::string> source;
  // A file that cannot be read makes the whole entry fail, and with it the history, instead of
  // being shown as invalid.
  if (store::is_plain_file(backup.path)) {
    TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(backup.path));
    source = std::move(read);
  }
  const std::optional<fs::path> target = restore_target(state, backup);
  std::optional<std::string> current;
  if (target && store::is_plain_file(*target)) {
    TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(*target));
    current = std::move(read);
  }

  // The first obstacle found is the one reported. A damaged settings backup listed while the
  // gateway runs says "invalid-backup", not "trace-active", because stopping the trace would not
  // make it restorable.
  std::string restore_state = "ready";
  if (backup.restore_kind == "archive")
    restore_state = "unsupported";
  else if (!backup_validates(backup, source))
    restore_state = "invalid-backup";
  else if (!target || present_but_not_plain(*target))
    restore_state = "unsafe-target";
  else if (state.gateway)
    restore_state = "trace-active";

  // Hashing the path gives the same id at every listing, so the restore can find the backup again
  // by recomputing it.
  return json{{"id", base::sha256_hex(backup.path.string())},
              {"title", backup.label},
              {"path", backup.path.string()},
              {"createdAt", backup.modified_ms},
              {"canRestore", restore_state == "ready"},
              {"restoreState", restore_state},
              {"sourceDigest", digest_or_null(source)},
              {"targetDigest", digest_or_null(current)}};
}

// The parent of `target` must be reached without a symbolic link.
Status check_target_parent(const fs::path &target) {
  // The parent has to exist and already be in canonical form, because the two paths are compared
  // as written. If the directory `.codex` links to `/data/x`, canonical() answers `/data/x` and
  // the target is refused. A root path, being its own parent, is refused before that.
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) return fail(kConfigPathInvalid);
  std::error_code ec;
  const fs::path canonical = fs::canonical(parent, ec);
  if (ec) return platform::os_error(ec.value());
  if (canonical != parent) return fail(kConfigDirHasLink);
  return ok_status();
}

// Replaces `target` only while it still holds `expected` (nothing: still absent).
Status replace_if_still(const fs::path &target, const std::optional<std::string> &expected, const std::string &text) {
  // The replacing call takes plain text, in which an absent file and an empty one look alike, so
  // absence is confirmed here first.
  if (!expected) {
    TSY_ASSIGN_OR_RETURN(auto now, store::read_state_file(target));
    if (now.has_value()) return fail(kChangedBeforeRestore);
  }
  return store::replace_file_if_unchanged(target, expected.value_or(std::string()), text);
}

}  // namespace

Result<json> get_backup_history(Dadod &state) {
  TSY_ASSIGN_OR_RETURN(auto backups, store::list_backups(state.data_root));
  json entries = json::array();
  for (const store::BackupRecord &backup : backups) {
    auto entry = backup_entry(state, backup);
    if (!entry.ok()) return entry;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<json> restore_backup(Dadod &state, const json &entry) {
  if (state.gateway) return fail(kStopTraceBeforeRestore);
  TSY_ASSIGN_OR_RETURN(auto backups, store::list_backups(state.data_root));
  // `backup` points into `backups`, which must stay unchanged until the end of the method. An
  // empty id selects nothing.
  const std::string_view id = base::json_text_member(entry, "id");
  const store::BackupRecord *backup = nullptr;
  for (const store::BackupRecord &listed : backups)
    if (!id.empty() && base::sha256_hex(listed.path.string()) == id) backup = &listed;
  if (backup == nullptr) return fail(kBackupGoneRefresh);

  const std::optional<fs::path> target = restore_target(state, *backup);
  if (!target) return fail(kBackupViewOnly);
  if (present_but_not_plain(*target)) return fail(kTargetPathHasLink);
  TSY_TRY(check_target_parent(*target));

  TSY_ASSIGN_OR_RETURN(auto source, store::read_state_file(backup->path));
  if (!source.has_value()) return fail("备份已不存在");
  TSY_ASSIGN_OR_RETURN(auto current, store::read_state_file(*target));
  // The source must match a real digest, whereas a null targetDigest is a valid match as long as
  // the target is still absent.
  if (base::json_member_or_null(entry, "sourceDigest") != json(base::sha256_hex(*source)) ||
      base::json_member_or_null(entry, "targetDigest") != digest_or_null(current))
    return fail(kBackupTargetChanged);

  std::string restored;
  std::optional<store::Settings> restored_settings;
  // Settings are rendered anew because two of their fields are overridden, so the result may
  // differ from the backup's bytes. A Codex text is parsed just as a check and goes back
  // unchanged.
  if (backup->restore_kind == "settings") {
    TSY_ASSIGN_OR_RETURN(auto parsed, store::parse_settings_backup(*source));
    // The trace history and the logs stay where they are now.
    parsed.trace_root = state.settings.settings.trace_root;
    parsed.log_root = state.settings.settings.log_root;
    restored = store::render_settings_document(parsed);
    restored_settings = std::move(parsed);
  } else {
    TSY_TRY(clients::parse_codex_toml(*source));
    restored = *source;
  }

  json backup_path = nullptr;
  // With no current file there is nothing to keep, and backupPath is answered as null.
  if (current.has_value()) {
    const bool settings = backup->restore_kind == "settings";
    TSY_ASSIGN_OR_RETURN(auto kept,
                         store::write_backup(state.data_root, settings ? "settings-before-restore" : "config-backup",
                                             settings ? "json" : "toml", *current));
    backup_path = kept.string();
  }

  // Both files are read again because parsing and writing the copy took time. The optionals are
  // compared whole, so a file that appeared or vanished counts as changed too.
  TSY_ASSIGN_OR_RETURN(auto source_again, store::read_state_file(backup->path));
  TSY_ASSIGN_OR_RETURN(auto current_again, store::read_state_file(*target));
  if (source_again != source || current_again != current) return fail(kChangedBeforeRestore);
  TSY_TRY(replace_if_still(*target, current, restored));

  // Adopted after the replace has succeeded; earlier, a failed write would leave the state holding
  // settings that the disk does not.
  if (restored_settings) state.settings.adopt_written(std::move(*restored_settings), restored);
  return json{{"backupPath", backup_path}, {"restored", true}};
}

Result<json> repair_unreadable_settings(Dadod &state) {
  const fs::path path = state.settings.settings_path();
  // An absent file is an error here, not an invitation to create one. The text read now is also
  // the condition for the replace below, so an edit made in between is not overwritten.
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  if (!text.has_value()) return fail(kSettingsFileMissing);
  TSY_ASSIGN_OR_RETURN(auto kept, store::write_backup(state.data_root, "settings-backup", "json", *text));
  store::Settings defaults = store::settings_default();
  std::string rendered = store::render_settings_document(defaults);
  TSY_TRY(store::replace_file_if_unchanged(path, *text, rendered));
  state.settings.adopt_written(std::move(defaults), std::move(rendered));
  return json{{"backupPath", kept.string()}, {"lostProviderSettings", true}};
}

Result<json> repair_invalid_codex_configuration(Dadod &state) {
  if (state.gateway) return fail(kStopTraceBeforeRepair);
  const fs::path path = codex_config_file(state);
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  if (!text.has_value()) return fail(kConfigMissing);
  // A configuration that parses is left alone, since the repair empties the file.
  if (clients::parse_codex_toml(*text).ok()) return fail(kConfigReadableNoRepair);
  TSY_ASSIGN_OR_RETURN(auto kept, store::write_backup(state.data_root, "config-backup", "toml", *text));
  // Empty text is valid TOML, which gives the provider step a readable file to start from. If that
  // step fails, the file is already emptied and the old text is in the backup.
  TSY_TRY(store::replace_file_if_unchanged(path, *text, ""));
  // The emptied file no longer holds what the direct-connection ledger recorded; the
  // entries are written as after a confirmed takeover.
  TSY_TRY(clients::apply_codex_provider(client_wiring_state(state), true));
  return json{{"backupPath", kept.string()},
              {"mode", selected_codex_connection(state) != nullptr ? "compatible" : "official"},
              {"conflicts", json::array()}};
}

Result<json> get_application_reset_result(Dadod &state) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(state.data_root / store::kResetResultFile));
  // Null means there is no result file; malformed text in an existing file is answered as an error
  // instead.
  if (!text.has_value()) return json(nullptr);
  return base::parse_json(*text);
}

Result<json> ack_application_reset_result(Dadod &state, const json &params) {
  const fs::path path = state.data_root / store::kResetResultFile;
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  if (!text.has_value()) return fail(kResetResultMissing);
  auto stored = base::parse_json(*text);
  if (!stored.ok()) return stored;
  // Guards against marking a newer result: with 200 stored and 100 in the argument, the call is
  // refused and noticeSeen stays as it was.
  if (!stored->is_object() || base::json_member_or_null(params, "atMs") != base::json_member_or_null(*stored, "atMs"))
    return fail(kResetResultChanged);
  (*stored)["noticeSeen"] = true;
  TSY_TRY(store::replace_file_if_unchanged(path, *text, base::wire_json(*stored)));
  return stored;
}

}  // namespace tessary::core
