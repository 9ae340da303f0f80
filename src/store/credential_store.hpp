#pragma once
// The credential store's sealing of credential documents and its owner-only file checks,
// as used by the state-file reader and writer.
//
// The current storage mode keeps credential files as private plain files (directories
// 0700, files 0600, never reached through a symbolic link). An older mode kept each
// credential file as a sealed document, a compact JSON object
//   {"ciphertext": base64, "documentId": relative path, "nativeEncryptedDocument": 1,
//    "nonce": base64 of 24 bytes, "vaultId": 32 hex characters}
// sealed with XChaCha20-Poly1305 under the vault's 32-byte key; the associated data is
// "<vault label>/v1/<vault id>/<document id>", which binds a document to its place.
// Such documents are opened here while an older vault is registered.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::store {

namespace fs = std::filesystem;

// Keychain service of the vault keys of the older store.
inline constexpr std::string_view kVaultKeyService = "app.tessary.desktop.credentials";

// Length of a vault key.
inline constexpr std::size_t kVaultKeyBytes = 32;

// An open vault of the older store. `root` is the data directory it covers.
struct LegacyVault {
  fs::path root;
  std::string id;     // 32 lowercase hex characters
  std::string label;  // first part of the associated data
  std::string key;    // kVaultKeyBytes bytes
  bool enabled = true;
};

// Serialises the mode decision and the migration of a data directory (process-wide).
std::mutex &private_store_mutex();

// Adds a vault to the process-wide registry (replacing one with the same root).
void register_legacy_vault(LegacyVault vault);
void unregister_legacy_vault(const fs::path &root);
// Marks a data directory as kept by the private-file store.
void register_private_store_root(const fs::path &root);
void unregister_private_store_root(const fs::path &root);
// Marks a data directory whose sealed documents the start-up migration rewrites.
void mark_for_migration(const fs::path &root, bool marked);
bool is_marked_for_migration(const fs::path &root);

// The parsed object when `text` is a sealed document, else nothing.
std::optional<nlohmann::json> is_encrypted_document(std::string_view text);
// Plain text unchanged; a sealed document opened with the registered vault.
Result<std::string> decrypt_document(const fs::path &path, std::string text);
// The sealed envelope for a credential path inside an enabled vault, else `content`.
Result<std::string> encrypt_document(const fs::path &path, std::string_view content);
// Whether `path` lies under a registered private root, after checking that no link
// leads there; the writer then creates it owner-only.
Result<bool> private_file_options(const fs::path &path);
// Refuses a link or an entry of the wrong type; sets mode 0700 (directory) or 0600.
Status check_private_path(const fs::path &path, bool directory_expected);
// `path` must lie inside `data_root` with no symbolic link on the way; missing parent
// directories are created owner-only.
Status check_credential_path(const fs::path &data_root, const fs::path &path);
// Creates the file exclusively (mode 0600), checks it, writes `text`, syncs and closes.
Status write_secure_store_record(const fs::path &path, std::string_view text);
// The whole file (at most 64 MiB, links not followed), or nothing when it is missing.
Result<std::optional<std::string>> read_secure_store_file(const fs::path &path);

// Whether a path relative to the data directory ("/" separators) holds credentials.
bool is_credential_path(std::string_view relative);
// The regular files of the data directory whose relative paths are credential paths,
// found in the folders that can hold them (three levels deep at most). A credential path
// or a searched folder that is a symbolic link is refused.
Result<std::vector<fs::path>> collect_credential_files(const fs::path &data_root);

// The vault key kept as a secret item (service, account = vault id); created with 32
// random bytes when missing and `create` is set.
Result<std::string> keychain_vault_key(const fs::path &data_root, std::string_view service, std::string_view account,
                                       bool create);
Result<std::string> keychain_vault_key_default(const fs::path &data_root, std::string_view account, bool create);

}  // namespace tessary::store
