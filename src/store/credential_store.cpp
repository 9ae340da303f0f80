/*
 * Seals and opens credential documents with a vault key and checks the paths they are kept under.
 * A process-wide registry holds the open vaults, private roots and migration marks.
 * encrypt_document and decrypt_document find the vault by path, derive the document id from the
 * path relative to the vault's root and hand both to seal or open_sealed. The registry's mutex is
 * locked inside the functions that use it and is separate from private_store_mutex, which callers
 * hold across longer sequences. The remaining functions check or create private paths, read and
 * write whole files, and fetch or create the vault key.
 */
#include "store/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/lexical_paths.hpp"
#include "base/utf8_text.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/random.hpp"
#include "store/secret_items.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Counts base64 characters, not bytes: 67108864 characters decode to at most 50331648 bytes.
constexpr std::size_t kMaxCiphertextText = 64ull * 1024 * 1024;
constexpr std::size_t kMaxSecureStoreFile = 64ull * 1024 * 1024;

static_assert(kNonceBytes == 24 && kTagBytes == 16);
static_assert(kVaultKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// Process-wide registry of open older vaults and private-store roots. One mutex
// serialises every seal, open and private-path check.
struct Registry {
  // Not recursive: code that holds it must not call the register, mark or document functions,
  // which lock it again.
  std::mutex mutex;
  std::vector<LegacyVault> vaults;
  std::vector<fs::path> private_roots;
  std::vector<fs::path> migration_roots;
};

Registry &registry() {
  static Registry r;
  return r;
}

// sodium_init answers 0 on success, 1 when it was already done and -1 on failure, hence the >= 0.
// The static runs it once, so a failure lasts for the life of the process.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// "a/b/c" relative to the root; nothing when the path has "." or ".." components or
// names the root itself.
std::optional<std::string> relative_document_id(const fs::path &path, const fs::path &root) {
  for (const auto &part : path)
    if (part == "." || part == "..") return std::nullopt;
  // Purely lexical, the disk is not read. With root /d, /d/a/b.json gives "a/b.json", while /d
  // gives "." and /e/x gives "../e/x", both refused.
  fs::path rel = path.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  std::string id = rel.generic_string();
  while (!id.empty() && id.back() == '/') id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

// The result points into the registry's vector, so it is valid only while the caller holds the
// registry mutex. When roots nest, the vault earlier in the vector wins.
const LegacyVault *find_vault(const Registry &r, const fs::path &path) {
  for (const auto &v : r.vaults)
    if (base::path_is_at_or_under(path, v.root)) return &v;
  return nullptr;
}

// For label L, vault id V and document a/b.json this is "L/v1/V/a/b.json". It is authenticated
// with the ciphertext, so sealed text moved to another path or vault does not open. Changing the
// format would make existing documents unreadable.
std::string associated_data(const LegacyVault &vault, std::string_view document_id) {
  return vault.label + "/v1/" + vault.id + "/" + std::string(document_id);
}

Result<std::string> seal(const LegacyVault &vault, const std::string &document_id, std::string_view content) {
  // Each seal needs a fresh nonce, since repeating one under the same key breaks the cipher's
  // protection. 24 bytes are enough to pick it at random.
  auto nonce = platform::random_bytes(kNonceBytes);
  if (!nonce.ok()) return fail(kSystemRandomUnavailableNotWritten);
  if (vault.key.size() != kVaultKeyBytes || !ensure_sodium()) return fail(kVaultKeyInvalid);
  const std::string ad = associated_data(vault, document_id);
  // The 16-byte tag is appended to the ciphertext, so 100 bytes of content need room for 116.
  std::string cipher(content.size() + kTagBytes, '\0');
  unsigned long long cipher_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char *>(cipher.data()), &cipher_len,
                                                 reinterpret_cast<const unsigned char *>(content.data()),
                                                 content.size(), reinterpret_cast<const unsigned char *>(ad.data()),
                                                 ad.size(), nullptr,
                                                 reinterpret_cast<const unsigned char *>(nonce->data()),
                                                 reinterpret_cast<const unsigned char *>(vault.key.data())) != 0)
    return fail(kSealFailed);
  cipher.resize(cipher_len);
  // dump throws on a string that is not UTF-8. The base64 fields are ASCII, but the document id
  // comes from file names.
  try {
    nlohmann::json envelope = {{"ciphertext", base::encode_base64(cipher)},
                               {"documentId", document_id},
                               {"nativeEncryptedDocument", 1},
                               {"nonce", base::encode_base64(*nonce)},
                               {"vaultId", vault.id}};
    return envelope.dump();
  } catch (const nlohmann::json::exception &) {
    return fail(kSealWrapFailed);
  }
}

Result<std::string> open_sealed(const LegacyVault &vault, const std::string &document_id, const nlohmann::json &doc) {
  const auto nonce_field = doc.find("nonce");
  std::optional<std::string> nonce;
  if (nonce_field != doc.end() && nonce_field->is_string())
    nonce = base::decode_base64_strict(nonce_field->get_ref<const std::string &>());
  if (!nonce) return fail(kSealedNonceCorrupt);
  if (nonce->size() != kNonceBytes) return fail(kSealedNonceLengthInvalid);

  const auto cipher_field = doc.find("ciphertext");
  std::optional<std::string> cipher;
  if (cipher_field != doc.end() && cipher_field->is_string()) {
    const auto &text = cipher_field->get_ref<const std::string &>();
    if (text.size() > kMaxCiphertextText) return fail(kSealedTooLarge);
    cipher = base::decode_base64_strict(text);
  }
  // Exactly 16 bytes is accepted: the tag of an empty document. Fewer would make the size
  // subtraction below wrap round.
  if (!cipher || cipher->size() < kTagBytes) return fail(kSealedCipherCorrupt);
  if (vault.key.size() != kVaultKeyBytes || !ensure_sodium()) return fail(kVaultKeyInvalid);

  const std::string ad = associated_data(vault, document_id);
  std::string plain(cipher->size() - kTagBytes, '\0');
  unsigned long long plain_len = 0;
  // A wrong key, a changed nonce or ciphertext and different associated data all end in the same
  // failure; `plain` is not used before this succeeds.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(plain.data()), &plain_len, nullptr,
                                                 reinterpret_cast<const unsigned char *>(cipher->data()),
                                                 cipher->size(), reinterpret_cast<const unsigned char *>(ad.data()),
                                                 ad.size(), reinterpret_cast<const unsigned char *>(nonce->data()),
                                                 reinterpret_cast<const unsigned char *>(vault.key.data())) != 0)
    return fail(kSealedAuthFailed);
  plain.resize(plain_len);
  if (!base::is_valid_utf8(plain)) return fail(kSecureConfigNotUtf8);
  return plain;
}

// The root must be reached without a symbolic link, and so must every existing
// directory between it and `path`.
Status check_private_target(const fs::path &root, const fs::path &path) {
  if (!path.is_absolute()) return fail(kCredentialPathInvalid);
  for (const auto &part : path)
    if (part == "." || part == "..") return fail(kCredentialPathInvalid);
  if (!relative_document_id(path, root)) return fail(kCredentialPathOutsideApp);
  std::vector<fs::path> chain;
  // For root /d and path /d/a/b/c the chain is /d/a/b, /d/a, /d. The break is for a root of "/",
  // which is its own parent and would keep the loop going for ever.
  for (fs::path dir = path.parent_path(); base::path_is_at_or_under(dir, root); dir = dir.parent_path()) {
    chain.push_back(dir);
    if (!dir.has_relative_path() || dir.parent_path() == dir) break;
  }
  for (const auto &dir : chain) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      // A directory that does not exist yet cannot be a link; check_credential_path may create it
      // afterwards.
      if (errno == ENOENT) continue;
      return platform::os_error(errno);
    }
    if (S_ISLNK(st.st_mode)) return fail(kPrivateDirLinked);
  }
  return {};
}

}  // namespace

std::mutex &private_store_mutex() {
  static std::mutex m;
  return m;
}

// Replaces an entry with the same root, so opening a directory again does not leave an old key in
// front. Roots are compared as written: "/d" and "/d/" count as different.
void register_legacy_vault(LegacyVault vault) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.vaults, [&](const LegacyVault &v) { return v.root == vault.root; });
  r.vaults.push_back(std::move(vault));
}

void unregister_legacy_vault(const fs::path &root) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.vaults, [&](const LegacyVault &v) { return v.root == root; });
}

void register_private_store_root(const fs::path &root) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  if (std::find(r.private_roots.begin(), r.private_roots.end(), root) == r.private_roots.end())
    r.private_roots.push_back(root);
}

void unregister_private_store_root(const fs::path &root) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.private_roots, root);
}

void mark_for_migration(const fs::path &root, bool marked) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.migration_roots, root);
  if (marked) r.migration_roots.push_back(root);
}

bool is_marked_for_migration(const fs::path &root) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  return std::find(r.migration_roots.begin(), r.migration_roots.end(), root) != r.migration_roots.end();
}

std::optional<nlohmann::json> is_encrypted_document(std::string_view text) {
  // Every state file passes through here; skip parsing large plain documents unless the
  // marker could be present (literally, or spelled with \u escapes).
  if (text.find("nativeEncryptedDocument") == std::string_view::npos && text.find("\\u") == std::string_view::npos)
    return std::nullopt;
  auto value = base::try_parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto marker = value->find("nativeEncryptedDocument");
  if (marker == value->end()) return std::nullopt;
  // Documents carry the number 1; an earlier build of ours wrote true.
  const bool sealed = (marker->is_boolean() && marker->get<bool>()) ||
                      (marker->is_number_integer() && marker->get<std::int64_t>() == 1);
  // The values false, 0, 2, 1.0 and "1" leave the document plain.
  if (!sealed) return std::nullopt;
  return value;
}

// Plain text comes back unchanged and needs no vault. A vault with `enabled` false still opens
// documents, which lets the migration read sealed text while encrypt_document passes new content
// through as plain.
Result<std::string> decrypt_document(const fs::path &path, std::string text) {
  auto doc = is_encrypted_document(text);
  if (!doc) return text;
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  const LegacyVault *vault = find_vault(r, path);
  if (!vault) return fail(kSealedWithoutVault);
  auto document_id = relative_document_id(path, vault->root);
  if (!document_id) return fail(kSecureConfigPathInvalid);
  // These two fields are not authenticated themselves; comparing them gives a clear identity error
  // before decryption. The id used to open the document comes from its path, not from the
  // envelope.
  if (base::json_text_member(*doc, "vaultId") != vault->id ||
      base::json_text_member(*doc, "documentId") != *document_id || !is_credential_path(*document_id))
    return fail(kSealedIdentityMismatch);
  return open_sealed(*vault, *document_id, *doc);
}

// Content is returned unsealed when no vault covers the path, the vault is not enabled or the path
// is not a credential path. A path with no usable document id under an enabled vault is an error.
Result<std::string> encrypt_document(const fs::path &path, std::string_view content) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  const LegacyVault *vault = find_vault(r, path);
  if (!vault || !vault->enabled) return std::string(content);
  auto document_id = relative_document_id(path, vault->root);
  if (!document_id) return fail(kSecureConfigPathInvalid);
  if (!is_credential_path(*document_id)) return std::string(content);
  return seal(*vault, *document_id, content);
}

// True means a private root covers the path and no link was found on the way; false means no root
// covers it. A link or malformed path under a root is a failure, so it cannot be mistaken for an
// ordinary file.
Result<bool> private_file_options(const fs::path &path) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto &root : r.private_roots) {
    if (!base::path_is_at_or_under(path, root)) continue;
    TSY_TRY(check_private_target(root, path));
    return true;
  }
  return false;
}

// Besides checking, this sets the mode to 0700 for a directory or 0600 for a file, whatever it was
// before. The entry must already exist.
Status check_private_path(const fs::path &path, bool directory_expected) {
  constexpr const char *kWrongType = "应用私有路径不是预期的普通文件或目录，原位置已保留";
  // The entry is opened without following a link and without waiting on a pipe; its
  // type is read from and its mode set on that descriptor, so a link swapped in at the
  // path meanwhile is never followed.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (directory_expected ? O_DIRECTORY : 0);
  platform::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENXIO) return fail(kWrongType);
    return platform::os_error(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return platform::os_error(errno);
  const bool right_type = directory_expected ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!right_type) return fail(kWrongType);
  if (::fchmod(fd.get(), directory_expected ? 0700 : 0600) != 0) return platform::os_error(errno);
  return {};
}

// Also creates the missing folders above `path`, but not `path` itself. The data root must exist:
// check_private_target lets a missing one pass, the lstat here does not.
Status check_credential_path(const fs::path &data_root, const fs::path &path) {
  TSY_TRY(check_private_target(data_root, path));
  struct stat st;
  if (::lstat(data_root.c_str(), &st) != 0) return platform::os_error(errno);
  if (S_ISLNK(st.st_mode)) return fail(kPrivateDirLinked);
  // Parents from the root down; check_private_target refused links among existing ones.
  std::vector<fs::path> missing;
  for (fs::path dir = path.parent_path(); base::path_lies_under(dir, data_root); dir = dir.parent_path()) {
    if (::lstat(dir.c_str(), &st) == 0) break;
    if (errno != ENOENT) return platform::os_error(errno);
    missing.push_back(dir);
  }
  // With only /d present, /d/a/b/c collects /d/a/b and then /d/a, so the reverse walk makes the
  // outer folder first. EEXIST means something else created the entry meanwhile;
  // check_private_path then confirms that it is a real directory and sets its mode.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return platform::os_error(errno);
    TSY_TRY(check_private_path(*it, true));
  }
  return {};
}

// O_EXCL makes this fail when the path already exists, so an existing vault record or test key is
// not overwritten.
Status write_secure_store_record(const fs::path &path, std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return platform::os_error(errno);
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return platform::os_error(errno);
  TSY_TRY(check_private_path(path, false));
  TSY_TRY(platform::write_all(fd.get(), text));
  TSY_TRY(platform::full_sync_fd(fd.get()));
  // release gives up ownership first, so the result of close can be reported and UniqueFd does not
  // close the descriptor a second time.
  if (::close(fd.release()) != 0) return platform::os_error(errno);
  return {};
}

// A missing file is a success without a value, an empty file a success with an empty string.
// Callers rely on the difference to tell a new directory from a damaged record.
Result<std::optional<std::string>> read_secure_store_file(const fs::path &path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail(kIsolatedDirNoLinks);
    return platform::os_error(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return platform::os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(kPrivatePathWrongType);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSecureStoreFile) return fail(kSecureFileTooLarge);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::os_error(errno);
    if (n == 0) break;
    // The file may have grown since fstat.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxSecureStoreFile) return fail(kSecureFileTooLarge);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

// A missing item with `create` false is an error and not a reason to make a key, because a new key
// could not open documents sealed with the old one. A stored key is returned at whatever length it
// has; open_legacy_vault checks that.
Result<std::string> keychain_vault_key(const fs::path &data_root, std::string_view service, std::string_view account,
                                       bool create) {
  constexpr const char *kReadFailed = "无法读取 macOS 钥匙串，请解锁或恢复原凭据后重试；未生成替代密钥或覆盖配置";
  constexpr const char *kStoreFailed = "无法保存到 macOS 钥匙串，请解锁钥匙串后重试；原文件已保留";
  auto item = store::read_secret_item(data_root, service, account);
  if (!item.ok()) return fail(kReadFailed);
  if (item->has_value()) return std::move(**item);
  if (!create) return fail(kReadFailed);
  auto key = platform::random_bytes(kVaultKeyBytes);
  if (!key.ok()) return fail(kVaultKeyCreateFailed);
  auto added = store::add_secret_item(data_root, service, account, *key);
  if (!added.ok()) return fail(kStoreFailed);
  // The store reports an item although the read found none. It is overwritten, so that the stored
  // key and the returned one agree.
  if (*added == SecretItemAnswer::duplicate) {
    auto updated = store::update_secret_item(data_root, service, account, *key);
    if (!updated.ok() || *updated != SecretItemAnswer::done) return fail(kStoreFailed);
  }
  return key;
}

Result<std::string> keychain_vault_key_default(const fs::path &data_root, std::string_view account, bool create) {
  return keychain_vault_key(data_root, kVaultKeyService, account, create);
}

}  // namespace tessary::store
