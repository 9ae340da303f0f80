#include "store/credential_mode.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/full_sync.hpp"
#include "platform/process_args.hpp"
#include "platform/random.hpp"
#include "store/credential_store.hpp"
#include "store/secret_items.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace fs = std::filesystem;
namespace {

constexpr const char *kVaultRecord = "native-credential-vault.json";
constexpr const char *kTestKey = "native-test-vault-key.bin";

// Label of each mode's vault: the first part of its documents' associated data.
struct VaultMode {
  std::string_view mode;
  std::string_view service;  // where its key is kept; empty for the simulated key
  std::string_view label;
};
constexpr VaultMode kPlatform{"platform", kVaultKeyService, kVaultKeyService};
constexpr VaultMode kIsolatedPlatform{"isolated-platform", kValidationKeyService, kValidationKeyService};
constexpr VaultMode kSimulation{"isolated-simulation", "", "app.tessary.test.credentials"};

// Test switches count as set when they hold "1", as everywhere else they are read.
bool env_set(const char *name) {
  const char *value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

bool is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool exists_no_follow(const fs::path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The test key of a simulated vault, created with a new vault.
Result<std::string> simulated_key(const fs::path &data_root, bool new_vault) {
  const fs::path path = data_root / kTestKey;
  if (new_vault && !exists_no_follow(path)) {
    auto key = platform::random_bytes(kVaultKeyBytes);
    if (!key.ok()) return fail(kTestKeyCreateFailed);
    TSY_TRY(write_secure_store_record(path, *key));
  }
  TSY_ASSIGN_OR_RETURN(auto key, read_secure_store_file(path));
  if (!key.has_value()) return fail(kTestKeyMissing);
  return std::move(*key);
}

// Registers the vault of `data_root` in `mode` after reading (or, for a new one,
// writing) its record and getting its key.
Status open_legacy_vault(const fs::path &data_root, const VaultMode &mode, bool may_create, bool enabled) {
  if (exists_no_follow(data_root / kStorageRecord)) return fail(kLegacyModeRetired);
  TSY_ASSIGN_OR_RETURN(auto text, read_secure_store_file(data_root / kVaultRecord));
  std::string id;
  bool new_vault = false;
  if (text.has_value()) {
    auto record = base::try_parse_json(*text);
    if (!record || !record->is_object()) return fail(kVaultMetadataCorrupt);
    const auto *version = base::json_member(*record, "version");
    if (!version || base::json_unsigned(*version) != 1u || base::json_text_member(*record, "mode") != mode.mode ||
        base::json_text_member(*record, "service") != mode.service)
      return fail(kVaultModeMismatch);
    id = std::string(base::json_text_member(*record, "id"));
    if (!is_hex(id, 32)) return fail(kVaultIdInvalid);
  } else {
    if (!may_create) return fail(kLegacyVaultRecordMissing);
    auto random = platform::random_bytes(16);
    if (!random.ok()) return fail(kVaultIdCreateFailed);
    id = base::hex_encode(*random);
    nlohmann::json record = {{"id", id}, {"mode", mode.mode}, {"service", mode.service}, {"version", 1}};
    TSY_TRY(write_secure_store_record(data_root / kVaultRecord, base::wire_json(record)));
    new_vault = true;
  }

  TSY_ASSIGN_OR_RETURN(auto key, mode.service.empty() ? simulated_key(data_root, new_vault)
                                                      : keychain_vault_key(data_root, mode.service, id, new_vault));
  if (key.size() != kVaultKeyBytes) return fail(kSystemKeyLengthInvalid);
  register_legacy_vault({data_root, id, std::string(mode.label), std::move(key), enabled});
  return {};
}

Result<bool> any_sealed_document(const fs::path &data_root) {
  TSY_ASSIGN_OR_RETURN(auto files, collect_credential_files(data_root));
  for (const fs::path &file : files) {
    TSY_ASSIGN_OR_RETURN(auto text, read_secure_store_file(file));
    if (text.has_value() && is_encrypted_document(*text)) return true;
  }
  return false;
}

// A directory that already keeps private files: its record must be exact and no sealed
// document may have come back.
Status confirm_private_files(const fs::path &data_root, const std::string &record_text) {
  auto record = base::try_parse_json(record_text);
  if (!record) return fail(kPrivateFilesRecordCorrupt);
  const auto *version = base::json_member(*record, "version");
  if (!record->is_object() || !version || base::json_unsigned(*version) != 1u ||
      base::json_text_member(*record, "mode") != "private-files")
    return fail(kPrivateFilesRecordVersionInvalid);
  struct stat st;
  if (::lstat((data_root / "credential-migration-backups").c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(kCredentialBackupDirLinkedNotRewritten);
  TSY_ASSIGN_OR_RETURN(auto sealed, any_sealed_document(data_root));
  if (sealed) return fail(kOldCipherFileAfterMigration);
  return {};
}

// The sealed store a run without a test switch may migrate: the platform one on a normal
// root, the simulated one in an isolated root.
Status open_for_migration(const fs::path &data_root, bool isolated) {
  TSY_ASSIGN_OR_RETURN(auto text, read_secure_store_file(data_root / kVaultRecord));
  if (!text.has_value()) return fail(kLegacyVaultRecordMissing);
  auto record = base::try_parse_json(*text);
  if (!record || !record->is_object()) return fail(kOldVaultRecordCorrupt);
  const VaultMode &mode = isolated ? kSimulation : kPlatform;
  if (base::json_text_member(*record, "mode") != mode.mode) return fail(kOldVaultModeMismatch);
  TSY_TRY(open_legacy_vault(data_root, mode, false, false));
  mark_for_migration(data_root, true);
  return {};
}

}  // namespace

Status open_credential_store(const fs::path &data_root, bool isolated, const std::vector<std::string> &arguments) {
  std::lock_guard lock(private_store_mutex());
  TSY_TRY(move_data_root_secret_items(data_root));

  const bool os_credentials = platform::has_argument(arguments, "--pilot-os-credentials");
  const bool secure = env_set("TESSARY_TEST_SECURE_STORE");
  const bool private_test = env_set("TESSARY_TEST_PRIVATE_STORE");
  const bool migrate_test = env_set("TESSARY_TEST_MIGRATE_PRIVATE_STORE");

  if (os_credentials || (isolated && secure && !private_test && !migrate_test)) {
    if (os_credentials && (!isolated || secure)) return fail(kSystemCredentialsNeedIsolatedDir);
    return open_legacy_vault(data_root, os_credentials ? kIsolatedPlatform : kSimulation, true, true);
  }

  TSY_ASSIGN_OR_RETURN(auto record, read_secure_store_file(data_root / kStorageRecord));
  if (record.has_value()) {
    TSY_TRY(confirm_private_files(data_root, *record));
    register_private_store_root(data_root);
    return {};
  }

  // A plain test run must not turn a sealed test directory into plain files; only the
  // migration switch may.
  if (isolated && private_test && !migrate_test && exists_no_follow(data_root / kVaultRecord))
    return fail(kNoDowngradeToPlainTest);
  TSY_ASSIGN_OR_RETURN(auto sealed, any_sealed_document(data_root));
  if (sealed) {
    TSY_TRY(open_for_migration(data_root, isolated));
  } else if (exists_no_follow(data_root / kVaultRecord) || exists_no_follow(data_root / "credential-migration.json")) {
    // A sealed directory whose documents were all rewritten before the run stopped: the
    // migration still has to confirm its backups and write the storage record.
    mark_for_migration(data_root, true);
  }
  register_private_store_root(data_root);
  return {};
}

Status open_credential_store(const fs::path &data_root, bool isolated) {
  return open_credential_store(data_root, isolated, platform::process_arguments());
}

}  // namespace tessary::store
