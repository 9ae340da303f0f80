/*
 * Rewrites the sealed credential documents of a marked data directory as plain files, in steps
 * that a stopped run can resume. migrate_credentials first checks earlier backups and leftover
 * temporaries, so a problem there stops it before a document is changed, then loads the record and
 * passes the documents one after another to migrate_document. That puts the plain backup, the
 * record entry and the sealed original on disk ahead of the rewrite. Migration holds the record in
 * memory, and save_record writes the whole map back after a change. The storage record comes last,
 * because its presence makes the next start skip the migration.
 */
#include "store/credential_migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "store/cli_lease_recovery.hpp"
#include "store/credential_mode.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// credential_mode.cpp spells out this name and that of kRecord in its own checks, so a change here
// must be made there too.
constexpr const char *kBackups = "credential-migration-backups";
constexpr const char *kOriginals = "credential-private-migration-originals";
constexpr const char *kRecord = "credential-migration.json";

// before_sha256 covers the document as stored, backup_sha256 the text read back from the backup
// file. For a document that was plain from the start and got a fresh backup the two are equal.
struct Entry {
  std::string backup;
  std::string backup_sha256;
  std::string before_sha256;
  bool completed = false;
};

struct Migration {
  fs::path root;
  // Held by reference, so the caller's hook must outlive the Migration. An empty hook is allowed;
  // step then does nothing.
  const MigrationStepHook &after_step;
  std::map<std::string, Entry> documents;

  void step(std::string_view name) const {
    if (after_step) after_step(name);
  }
};

// A missing record gives an empty map, the state of a first run. One entry with a missing or
// wrongly typed member refuses the whole record, so no document is migrated on half-known state.
Result<std::map<std::string, Entry>> read_record(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto text, read_state_file(path));
  std::map<std::string, Entry> documents;
  if (!text.has_value()) return documents;
  auto record = base::try_parse_json(*text);
  if (!record || !record->is_object()) return fail(kMigrationRecordDamaged);
  const json *version = base::json_member(*record, "version");
  const json *entries = base::json_member(*record, "documents");
  if (!version || base::json_unsigned(*version) != 1u || !entries || !entries->is_object())
    return fail(kMigrationRecordVersionInvalid);
  for (const auto &[rel, value] : entries->items()) {
    const json *backup = base::json_member(value, "backup");
    const json *backup_sha = base::json_member(value, "backupSha256");
    const json *before_sha = base::json_member(value, "beforeSha256");
    const json *completed = base::json_member(value, "completed");
    if (!backup || !backup->is_string() || !backup_sha || !backup_sha->is_string() || !before_sha ||
        !before_sha->is_string() || !completed || !completed->is_boolean())
      return fail(kMigrationRecordDamaged);
    documents[rel] = Entry{backup->get<std::string>(), backup_sha->get<std::string>(), before_sha->get<std::string>(),
                           completed->get<bool>()};
  }
  return documents;
}

Status save_record(const Migration &m) {
  json documents = json::object();
  for (const auto &[rel, e] : m.documents)
    documents[rel] = {{"backup", e.backup},
                      {"backupSha256", e.backup_sha256},
                      {"beforeSha256", e.before_sha256},
                      {"completed", e.completed}};
  return replace_file_atomically(m.root / kRecord, base::stored_json({{"documents", documents}, {"version", 1}}));
}

// On false, `error` is 0 for a path that does not exist and the errno otherwise; on true it keeps
// the caller's value.
bool entry_exists_no_follow(const fs::path &path, int &error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  error = errno == ENOENT ? 0 : errno;
  return false;
}

// None of the folders from `top` down to `path`'s parent may be a symbolic link.
bool reached_through_link(const fs::path &top, const fs::path &path) {
  // For top /d and path /d/x/y/f.json the loop looks at /d/x/y, /d/x and /d, then stops, so `top`
  // is included. Folders that do not exist yet pass, since ensure_backup creates them afterwards.
  for (fs::path dir = path.parent_path();; dir = dir.parent_path()) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) return false;
  }
}

// Every backup left by an earlier run must still read (and open, when sealed) before
// anything is touched.
Status check_backups(const fs::path &root) {
  const fs::path dir = root / kBackups;
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(kCredentialBackupDirLinked);
  std::vector<fs::path> files;
  TSY_TRY(check_data_tree(dir, files));
  for (const fs::path &file : files) {
    TSY_ASSIGN_OR_RETURN(auto text, read_secure_store_file(file));
    if (!text.has_value()) return fail(kMigrationSourceChanged);
    if (!base::is_valid_utf8(*text)) return fail(kCredentialConfigNotUtf8);
    TSY_TRY(decrypt_document(file, std::move(*text)));
  }
  return {};
}

// A temporary file of the writer next to any file the migration writes means a write was
// cut short; it is left for the user to look at.
Status check_leftover_temporaries(const fs::path &root, const std::vector<fs::path> &documents) {
  constexpr const char *kUncheckable = "无法检查迁移临时文件，原目录已保留";
  constexpr const char *kBackupUncheckable = "无法检查迁移备份，原目录已保留";
  std::vector<std::pair<fs::path, const char *>> targets = {{root / kStorageRecord, kUncheckable},
                                                            {root / kRecord, kUncheckable}};
  // Two documents give 2 + 2 * 3 = 8 targets, as each one is written in three places.
  for (const fs::path &doc : documents) {
    const fs::path rel = doc.lexically_relative(root);
    targets.emplace_back(doc, kUncheckable);
    targets.emplace_back(root / kOriginals / rel, kUncheckable);
    targets.emplace_back(root / kBackups / rel, kBackupUncheckable);
  }
  for (const auto &[target, uncheckable] : targets) {
    int error = 0;
    if (entry_exists_no_follow(temporary_path_for(target), error)) return fail(kLeftoverTemporaryKept);
    if (error != 0) return fail(uncheckable);
  }
  return {};
}

// Reads a document as stored; it must still be there and be UTF-8.
Result<std::string> read_stored(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto text, read_secure_store_file(path));
  if (!text.has_value()) return fail(kMigrationFileChanged);
  if (!base::is_valid_utf8(*text)) return fail(kCredentialConfigNotUtf8NotMigrated);
  return std::move(*text);
}

// Writes the plain backup when missing and answers the text read back.
Result<std::string> ensure_backup(const Migration &m, const std::string &rel, const std::string &plain) {
  const fs::path backup = m.root / kBackups / rel;
  // check_credential_path refuses a link as well, but here that would give the general path
  // message. It also creates the missing parent folders that the write below needs.
  if (reached_through_link(m.root, backup)) return fail(kCredentialBackupDirLinked);
  if (!check_credential_path(m.root, backup).ok()) return fail(kCredentialBackupPathInvalid);
  // A backup from an earlier run is reused, not overwritten. Reading it back from disk makes the
  // recorded hash describe the file and not the string in memory.
  TSY_ASSIGN_OR_RETURN(auto existing, read_state_file(backup));
  if (!existing.has_value()) {
    TSY_TRY(replace_file_atomically(backup, plain));
    m.step("backup");
  }
  TSY_ASSIGN_OR_RETURN(auto back, read_state_file(backup));
  if (!back.has_value()) return fail(kMigrationBackupMissing);
  return std::move(*back);
}

// Keeps the sealed text under the originals folder. A document an earlier run already
// rewrote is plain now: its kept original must then be the text recorded before the
// migration, and the document the verified backup.
Status ensure_original(const Migration &m, const std::string &rel, const std::string &stored, bool sealed,
                       const Entry &entry) {
  const fs::path original = m.root / kOriginals / rel;
  TSY_TRY(check_credential_path(m.root, original));
  TSY_ASSIGN_OR_RETURN(auto kept, read_secure_store_file(original));
  if (!kept.has_value()) {
    if (!sealed) return {};
    TSY_TRY(replace_file_atomically(original, stored));
    m.step("original");
    return {};
  }
  const bool matches =
      sealed ? *kept == stored
             : base::sha256_hex(*kept) == entry.before_sha256 && base::sha256_hex(stored) == entry.backup_sha256;
  if (!matches) return fail(kOldCipherBackupMismatch);
  return {};
}

// The entry and `sealed` decide the path taken. Completed and plain: nothing to do. No entry, or
// completed but sealed again: a new entry is recorded. Not completed and sealed: the run goes on
// with the old entry. Not completed and plain: if an original was kept, the rewrite was already
// done, so the copies are checked and the entry is marked completed.
Status migrate_document(Migration &m, const fs::path &doc) {
  const std::string rel = doc.lexically_relative(m.root).generic_string();
  TSY_ASSIGN_OR_RETURN(auto stored, read_stored(doc));
  const bool sealed = is_encrypted_document(stored).has_value();
  TSY_ASSIGN_OR_RETURN(auto plain, decrypt_document(doc, stored));

  auto found = m.documents.find(rel);
  if (found != m.documents.end() && found->second.completed && !sealed) return {};

  TSY_ASSIGN_OR_RETURN(auto backup_text, ensure_backup(m, rel, plain));
  if (found == m.documents.end() || found->second.completed) {
    m.documents[rel] =
        Entry{std::string(kBackups) + "/" + rel, base::sha256_hex(backup_text), base::sha256_hex(stored), false};
    // The hashes must reach the disk before the rewrite: once the document is plain,
    // ensure_original can check the kept original only against before_sha256.
    TSY_TRY(save_record(m));
    m.step("record");
  }

  TSY_TRY(ensure_original(m, rel, stored, sealed, m.documents[rel]));
  // The backup and the hashes describe `stored`. If the document was written to since, a rewrite
  // would lose that change, so the run stops.
  TSY_ASSIGN_OR_RETURN(auto again, read_secure_store_file(doc));
  if (!again.has_value() || *again != stored) return fail(kCredentialsChangedDuringMigration);
  if (sealed) {
    // The reader opens the sealed text, so the expected text is the plain one.
    TSY_TRY(replace_file_if_unchanged(doc, plain, plain));
    m.step("rewrite");
  }
  auto back = read_secure_store_file(doc);
  if (!back.ok() || !back->has_value() || **back != plain) return fail(kPrivateCredentialReadBackFailed);

  m.documents[rel].completed = true;
  TSY_TRY(save_record(m));
  m.step("completed");
  return {};
}

}  // namespace

Status migrate_credentials(const fs::path &data_root, const MigrationStepHook &after_step) {
  TSY_TRY(recover_cli_lease_ledger(data_root));

  std::lock_guard lock(private_store_mutex());
  if (!is_marked_for_migration(data_root)) return {};
  Migration m{data_root, after_step, {}};

  TSY_ASSIGN_OR_RETURN(auto files, collect_credential_files(data_root));
  TSY_TRY(check_backups(data_root));
  TSY_TRY(check_leftover_temporaries(data_root, files));
  TSY_ASSIGN_OR_RETURN(auto documents, read_record(data_root / kRecord));
  m.documents = std::move(documents);

  // The first failure ends the run; documents finished by then are plain and marked completed, so
  // the next run passes over them.
  for (const fs::path &doc : files) TSY_TRY(migrate_document(m, doc));

  TSY_TRY(replace_file_atomically(data_root / kStorageRecord, kStorageRecordText));
  m.step("storage-record");
  // Vault and mark are dropped only once the storage record is written, so a failure up to there
  // leaves both in place.
  unregister_legacy_vault(data_root);
  mark_for_migration(data_root, false);
  register_private_store_root(data_root);
  return {};
}

}  // namespace tessary::store
