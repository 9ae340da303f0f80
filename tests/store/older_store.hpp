#pragma once
// Builds data directories the way the older sealed store left them, independently of the
// code under test: sealed documents, the vault record and its key.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "store/credential_store.hpp"
#include "support/test_home.hpp"

namespace tessary::store::older {

inline std::string b64(const std::string &bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Seals `plain` for `document_id` with XChaCha20-Poly1305, associated data
// "<label>/v1/<vault id>/<document id>".
inline nlohmann::json seal_like_older_store(const std::string &key, const std::string &vault_id,
                                            const std::string &document_id, const std::string &plain,
                                            nlohmann::json marker = 1,
                                            const std::string &label = std::string(kVaultKeyService)) {
  EXPECT_GE(sodium_init(), 0);
  std::string nonce(24, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  const std::string ad = label + "/v1/" + vault_id + "/" + document_id;
  std::string cipher(plain.size() + 16, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char *>(cipher.data()), &len, reinterpret_cast<const unsigned char *>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char *>(ad.data()), ad.size(), nullptr,
      reinterpret_cast<const unsigned char *>(nonce.data()), reinterpret_cast<const unsigned char *>(key.data()));
  return {{"ciphertext", b64(cipher)},
          {"documentId", document_id},
          {"nativeEncryptedDocument", marker},
          {"nonce", b64(nonce)},
          {"vaultId", vault_id}};
}

// A data directory of the older store in "platform" mode: the vault record, its key in
// the secret-item store, and each document sealed at its path.
struct OlderStore {
  std::filesystem::path root;
  std::string vault_id = "00112233445566778899aabbccddeeff";
  std::string key;

  void write_vault_record(const std::string &mode = "platform",
                          const std::string &service = std::string(kVaultKeyService)) const {
    tessary::testing::write_file(
        root / "native-credential-vault.json",
        nlohmann::json({{"id", vault_id}, {"mode", mode}, {"service", service}, {"version", 1}}).dump());
  }
  // Creates the key in the secret-item store (the file store in tests).
  void create_key() {
    auto made = keychain_vault_key_default(root, vault_id, true);
    ASSERT_TRUE(made.ok()) << made.error();
    key = *made;
  }
  std::string sealed(const std::string &rel, const std::string &plain) const {
    return seal_like_older_store(key, vault_id, rel, plain).dump();
  }
  void write_sealed(const std::string &rel, const std::string &plain) const {
    tessary::testing::write_file(root / rel, sealed(rel, plain));
  }
};

}  // namespace tessary::store::older
