/*
 * Tests the sealed-document reader and writer, the rule that decides which paths hold credentials,
 * and the checks on private files. The first fixture creates a vault key and registers it for a
 * data root, after which the store functions find the vault from the file path alone. Documents
 * made by a separate sealing helper go through the reader, while those from the current writer are
 * examined both raw and decoded. The remaining tests work without a registered vault and look at
 * modes, links, pipes and where the key is kept.
 */
#include "store/credential_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/digest.hpp"
#include "older_store.hpp"
#include "platform/paths.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

using testing::read_file;
using testing::write_file;

// Serves both as the label given to the sealing helper and as the folder name under which the
// fallback store keeps the key.
constexpr const char *kLabel = "app.tessary.desktop.credentials";
// An id of 32 hex digits. It appears in the sealed documents and names the key's item.
const std::string kVaultId = "0123456789abcdef0123456789abcdef";

using older::b64;
using older::seal_like_older_store;

class CredentialStore : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("data");
    // The last argument allows a key to be created, which a fresh home needs because no key exists
    // there yet.
    auto key = keychain_vault_key_default(root_, kVaultId, true);
    ASSERT_TRUE(key.ok()) << key.error();
    key_ = *key;
    // Reader and writer receive just a path, so this registration is what links files under root_
    // to the key. Without it a sealed document is refused.
    register_legacy_vault({root_, kVaultId, kLabel, key_, true});
  }
  void TearDown() override {
    // The registration belongs to the process and not to the temporary home, so it has to be
    // dropped explicitly.
    unregister_legacy_vault(root_);
    TempHome::TearDown();
  }
  fs::path root_;
  std::string key_;
};

TEST_F(CredentialStore, OlderSealedDocumentIsReadBackDecryptedThroughTheReader) {
  const std::string plain = "{\n  \"theme\": \"night\"\n}";
  // The marker may be the boolean true or the number 1. The current writer emits 1, but the reader
  // has to accept both.
  for (nlohmann::json marker : {nlohmann::json(true), nlohmann::json(1)}) {
    write_file(root_ / "settings.json",
               seal_like_older_store(key_, kVaultId, "settings.json", plain, marker, kLabel).dump());
    auto text = store::read_state_file(root_ / "settings.json");
    ASSERT_TRUE(text.ok()) << text.error();
    // The result has two layers: an error, or an optional text. That is why both are checked
    // before the double dereference.
    ASSERT_TRUE(text->has_value());
    EXPECT_EQ(**text, plain);
  }
}

// Each variant damages one property of a valid document, so the expected error shows which check
// caught it.
TEST_F(CredentialStore, DamagedOrMisplacedSealedDocumentsAreRefused) {
  const auto doc = seal_like_older_store(key_, kVaultId, "settings.json", "secret", 1, kLabel);
  auto tampered = doc;
  {
    std::string c = tampered["ciphertext"];
    // Swaps one base64 character for another valid one. The text still decodes to the same length,
    // so the damage surfaces at authentication and not at decoding.
    c[0] = c[0] == 'A' ? 'B' : 'A';
    tampered["ciphertext"] = c;
  }
  auto short_nonce = doc;
  // Twelve bytes in proper base64 get past decoding and fail on length, while the *** below does
  // not decode at all.
  short_nonce["nonce"] = b64(std::string(12, 'n'));
  auto bad_nonce = doc;
  bad_nonce["nonce"] = "***";
  auto short_cipher = doc;
  // Four bytes decode without trouble but are too few for a sealed text, and this is reported as
  // corruption, not as failed authentication.
  short_cipher["ciphertext"] = b64("tiny");
  auto other_vault = doc;
  // Has the length of a proper id, so what rejects it is the comparison with the registered vault.
  other_vault["vaultId"] = std::string(32, 'f');
  // Moved, with its document id rewritten to match: the associated data still binds it
  // to the place it was sealed for.
  const auto not_utf8 = seal_like_older_store(key_, kVaultId, "settings.json", "{\"a\":\"\xff\xfe\"}", 1, kLabel);
  auto relabelled = doc;
  relabelled["documentId"] = "settings-before-native-migration.json";
  // The path says where a document is placed, which may differ from where it was sealed. The text
  // that is not UTF-8 is sealed with the right key and id, so it passes authentication and fails
  // in the check after decryption.
  const struct {
    const char *name;
    nlohmann::json doc;
    std::string path;
    const char *error;
  } cases[] = {
      {"tampered", tampered, "settings.json", kSealedAuthFailed},
      {"moved", doc, "settings-before-native-migration.json", kSealedIdentityMismatch},
      {"moved and relabelled", relabelled, "settings-before-native-migration.json", kSealedAuthFailed},
      {"moved to a path that holds no credentials", doc, "traces/settings.json", kSealedIdentityMismatch},
      {"other vault", other_vault, "settings.json", kSealedIdentityMismatch},
      {"short nonce", short_nonce, "settings.json", kSealedNonceLengthInvalid},
      {"bad nonce", bad_nonce, "settings.json", kSealedNonceCorrupt},
      {"short cipher", short_cipher, "settings.json", kSealedCipherCorrupt},
      {"plain text not UTF-8", not_utf8, "settings.json", kSecureConfigNotUtf8},
  };
  for (const auto &c : cases) {
    const auto path = root_ / c.path;
    // Uses the plain test helper because the store's own writer would seal the text again at a
    // credential path.
    write_file(path, c.doc.dump());
    auto text = store::read_state_file(path);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error(), c.error) << c.name;
    // A refused read must leave the document byte for byte, so that it can still be recovered.
    EXPECT_EQ(read_file(path), c.doc.dump()) << c.name;
  }
  // Outside every registered vault a sealed document cannot be opened.
  const auto outside = dir("other") / "settings.json";
  // The document is intact and its key is still registered, but for another directory, so the
  // place alone causes the refusal.
  write_file(outside, doc.dump());
  EXPECT_EQ(store::read_state_file(outside).error(), kSealedWithoutVault);
}

TEST_F(CredentialStore, WriterSealsCredentialPathsOnlyAndReaderOpensThem) {
  ASSERT_TRUE(store::replace_file_atomically(root_ / "settings.json", "{\"a\":1}").ok());
  // Reads the raw file to see the envelope. The decoded view through the store's reader follows
  // below.
  const auto stored = nlohmann::json::parse(read_file(root_ / "settings.json"));
  EXPECT_EQ(stored["nativeEncryptedDocument"], 1);
  // The document id is the path relative to the root. The reader compares it with the file's
  // place, which is how a moved document is noticed.
  EXPECT_EQ(stored["documentId"], "settings.json");
  EXPECT_EQ(stored["vaultId"], kVaultId);
  EXPECT_EQ(**store::read_state_file(root_ / "settings.json"), "{\"a\":1}");

  // Same directory and same writer, but the name is not a credential path, so the content is
  // stored as given.
  ASSERT_TRUE(store::replace_file_atomically(root_ / "plain-cache.json", "{\"b\":2}").ok());
  EXPECT_EQ(read_file(root_ / "plain-cache.json"), "{\"b\":2}");
}

TEST(CredentialPaths, RecognisesTheCredentialFilesOfTheDataDirectory) {
  // The function judges a relative path by its text, so no files are created here. Accepted names
  // stand next to near misses, such as a right name one folder too deep or with the wrong
  // extension.
  const std::pair<const char *, bool> cases[] = {
      // Named files.
      {"settings.json", true},
      {"settings-before-native-migration.json", true},
      {"subscription-accounts.json", true},
      {"official-chatgpt-accounts.json", true},
      {"copilot-accounts.json", true},
      {"cursor-accounts.json", true},
      {"claude-subscription-accounts.json", true},
      {"codex-direct.json", true},
      {"claude-direct.json", true},
      {"client-direct-vscode.json", true},
      {"gateway-recovery.json", true},
      {"desktop-ledger.json", true},
      {"desktop-sync-ledger.json", true},
      {"desktop-recovery.json", true},
      {"codex-local-proxy-suspension.json", true},
      {"codex-direct-config-state.json", true},
      {"codex-direct-restore.json", true},
      {"compatible-image-gen.json", true},
      {"claude-desktop-sync-state.json", true},
      {"gateway/bootstrap.json", true},
      {"gateway/control.token", true},
      {"gateway/client-fallbacks.json", true},
      {"gateway/other.json", false},
      {"subscription-routing.json", false},
      {"native-webcrypto-key.json", false},
      {"traces/index.json", false},
      // Backups: single names directly under backups/, also inside migration backups.
      {"backups/settings-1.json", true},
      {"backups/config-backup-2.toml", true},
      {"backups/desktop-migration-3.json", true},
      {"backups/settings.json", false},
      {"backups/other.json", false},
      {"backups/deeper/settings-1.json", false},
      {"credential-migration-backups/backups/settings-1.json", true},
      {"credential-migration-backups/credential-migration-backups/settings.json", true},
      {"credential-migration-backups/backups/deeper/settings-1.json", false},
      {"credential-private-migration-originals/settings.json", false},
      // Reset archives.
      {"reset-backup-7/settings.json", true},
      {"reset-backup-7/other.json", false},
      // Vendor homes: exactly three parts.
      {"grok-accounts/grok-a/auth.json", true},
      {"grok-accounts/other/auth.json", false},
      {"grok-accounts/grok-a/deeper/auth.json", false},
      {"grok-accounts/accounts.json", false},
      {"claude-subscription-homes/claude-x/.credentials.json", true},
      {"claude-subscription-homes/other/.credentials.json", false},
      // Prefixed ledgers.
      {"trace-client-backups/x.json", true},
      {"legacy-recovery-1.json", true},
      {"client-repair-codex.json", true},
      {"client-wiring-codex.json", true},
      {"client-wiring-codex.toml", false},
      {"settings-backup-2.json", true},
      {"gateway-recovered-1.json", true},
      // Codex configuration backups.
      {"codex/backup-1.toml", true},
      {"codex/config-backup-1.toml", true},
      {"codex/backup-1.json", false},
      {"codex/config.toml", false},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists every path that is judged
  // wrongly.
  for (auto [path, want] : cases) EXPECT_EQ(is_credential_path(path), want) << path;
}

class PrivateFiles : public tessary::testing::TempHome {};

TEST_F(PrivateFiles, CheckPrivatePathSetsOwnerOnlyModesAndRefusesLinks) {
  const auto d = dir("p");
  write_file(d / "f", "x");
  ::chmod((d / "f").c_str(), 0644);
  ::chmod(d.c_str(), 0755);
  // The check also repairs: it narrows 0644 to 0600 for the file and 0755 to 0700 for the folder.
  // Its second argument says whether a folder is expected.
  ASSERT_TRUE(check_private_path(d / "f", false).ok());
  ASSERT_TRUE(check_private_path(d, true).ok());
  struct stat st;
  ::lstat((d / "f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::lstat(d.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The link points at a file that has just passed the check, so it is refused for being a link
  // and not for its target.
  ASSERT_EQ(::symlink((d / "f").c_str(), (d / "l").c_str()), 0);
  const char *refused = kPrivatePathWrongType;
  EXPECT_EQ(check_private_path(d / "l", false).error(), refused);
  // A type mismatch is refused in both directions, a file where a folder is expected and the
  // reverse.
  EXPECT_EQ(check_private_path(d / "f", true).error(), refused);
  EXPECT_EQ(check_private_path(d, false).error(), refused);
}

TEST_F(PrivateFiles, LinkSwappedInDuringTheCheckNeverLosesItsTargetsMode) {
  // Another program keeps swapping the checked entry between a regular file and a link
  // to a file outside; the check must never change the mode of the link's target.
  const auto d = dir("p");
  const auto outside = dir("outside") / "victim";
  write_file(outside, "not ours");
  ::chmod(outside.c_str(), 0644);
  const auto entry = d / "entry";
  write_file(entry, "ours");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const auto link = d / "link.new";
    const auto file = d / "file.new";
    // Each round puts a link at the entry and then a regular file. rename replaces the name in one
    // step, so the checker finds one or the other and not a gap.
    while (!done.load()) {
      ::unlink(link.c_str());
      if (::symlink(outside.c_str(), link.c_str()) == 0) ::rename(link.c_str(), entry.c_str());
      write_file(file, "ours");
      ::rename(file.c_str(), entry.c_str());
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int checked = 0;
  // Stops after 20,000 checks or three seconds, whichever comes first. The results are ignored
  // because success and refusal are both right, depending on what was there at that moment.
  while (checked < 20000 && std::chrono::steady_clock::now() < until) {
    (void)check_private_path(entry, false);
    ++checked;
  }
  // Has to come before the join, since the swapper loops until it sees this flag.
  done = true;
  swapper.join();
  struct stat st;
  ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
  // A check that followed the link would have narrowed the outside file to 0600, so an unchanged
  // 0644 is the proof.
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "after " << checked << " checks";
}

TEST_F(PrivateFiles, PipeAtAPrivatePathIsRefusedWithoutWaiting) {
  const auto pipe = dir("p") / "fifo";
  // Opening a pipe for reading normally waits for a writer, and none exists here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  EXPECT_EQ(check_private_path(pipe, false).error(), kPrivatePathWrongType);
}

TEST_F(PrivateFiles, VaultKeyIsCreatedOnceOutsideTheDataRoot) {
  const auto root = dir("data");
  // Without permission to create, a missing key is an error. The same call succeeds further down,
  // once the key exists.
  EXPECT_EQ(keychain_vault_key_default(root, kVaultId, false).error(),
            "无法读取 macOS 钥匙串，请解锁或恢复原凭据后重试；未生成替代密钥或覆盖配置");
  auto first = keychain_vault_key_default(root, kVaultId, true);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 32u);
  auto again = keychain_vault_key_default(root, kVaultId, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  // No Secret Service answers in tests: the owner-only file store keeps it, outside root.
  const auto item = platform::secret_items_fallback_dir() / std::string(kLabel) / kVaultId;
  EXPECT_EQ(read_file(item), base::hex_encode(*first));
  EXPECT_FALSE(fs::exists(root / "secret-items"));
}

}  // namespace
}  // namespace tessary::store
