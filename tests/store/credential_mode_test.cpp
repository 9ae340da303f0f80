/*
 * Tests how opening a credential store picks between plain private files and sealed documents. The
 * choice is steered by three environment switches, a boolean argument, the command-line arguments
 * and the records already in the data directory, and the tests vary these one at a time. A shared
 * fixture clears both the switches and the per-directory registrations, because either would carry
 * over into the next test in the process. Most refusals are checked twice: by the exact error, and
 * by showing that the directory was left as it was. The last group covers the listing of
 * credential files, with its folder rules, its treatment of links and its count limit.
 */
#include "store/credential_mode.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "older_store.hpp"
#include "platform/paths.hpp"
#include "store/credential_migration.hpp"
#include "store/credential_store.hpp"
#include "store/secret_items.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

// These names are read from the process environment, so a value set in one test stays visible to
// the next until the fixture clears it.
constexpr const char *kSecure = "TESSARY_TEST_SECURE_STORE";
constexpr const char *kPrivate = "TESSARY_TEST_PRIVATE_STORE";
constexpr const char *kMigrate = "TESSARY_TEST_MIGRATE_PRIVATE_STORE";

class CredentialMode : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // A switch inherited from the shell would change which mode the first open picks, so the
    // clearing happens before the test body as well as after it.
    for (const char *name : {kSecure, kPrivate, kMigrate}) ::unsetenv(name);
    root_ = dir("data");
  }
  void TearDown() override {
    for (const char *name : {kSecure, kPrivate, kMigrate}) ::unsetenv(name);
    // The vault, the migration mark and the private-store root are registered per directory inside
    // the process, so they outlast the test body unless dropped here.
    unregister_legacy_vault(root_);
    mark_for_migration(root_, false);
    unregister_private_store_root(root_);
    TempHome::TearDown();
  }
  // A fresh process's view: nothing registered for the directory.
  void forget_process_state() {
    // Called between two opens to stand for a restart. Files and environment switches stay as they
    // are, so the next open has to work from the disk.
    unregister_legacy_vault(root_);
    mark_for_migration(root_, false);
    unregister_private_store_root(root_);
  }
  // Maps each relative path to its content, so comparing two snapshots shows a file added, removed
  // or changed. Empty folders and file modes do not show up in it.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) out[e.path().lexically_relative(root_).string()] = read_file(e.path());
    return out;
  }
  fs::path root_;
};

TEST_F(CredentialMode, NewDirectoryKeepsPrivateFilesAndWritesNothing) {
  // With no switch and no record on disk, opening succeeds without leaving a trace, which is why
  // the emptiness check comes before the test adds its own link.
  ASSERT_TRUE(open_credential_store(root_, false, {}).ok());
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(is_marked_for_migration(root_));
  // The writer now checks the folders it writes into.
  const fs::path elsewhere = dir("elsewhere");
  // The link replaces the parent folder, not the file: a write to codex/backup-1.toml that
  // followed it would land outside the data root.
  fs::create_directory_symlink(elsewhere, root_ / "codex");
  auto refused = replace_file_atomically(root_ / "codex/backup-1.toml", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kPrivateDirLinked);
  // The error alone would not rule out a temporary file left behind the link, so the target folder
  // must be empty too.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(CredentialMode, DamagedStorageRecordIsRefusedAndKept) {
  // The first text is cut off and fails to parse. The others are valid JSON with a wrong version,
  // an unknown mode or no object at all, and these share one error.
  const std::pair<const char *, const char *> cases[] = {
      {"{\"version\":1,", kPrivateFilesRecordCorrupt},
      {R"({"version":2,"mode":"private-files"})", kPrivateFilesRecordVersionInvalid},
      {R"({"version":1,"mode":"sealed"})", kPrivateFilesRecordVersionInvalid},
      {"[]", kPrivateFilesRecordVersionInvalid},
  };
  for (auto [text, error] : cases) {
    write_file(root_ / "native-credential-storage.json", text);
    auto opened = open_credential_store(root_, false, {});
    ASSERT_FALSE(opened.ok()) << text;
    EXPECT_EQ(opened.error(), error) << text;
    // The bytes must survive the refusal: replacing a damaged record with a fresh one would lose
    // what it said about the directory's mode.
    EXPECT_EQ(read_file(root_ / "native-credential-storage.json"), text);
  }
}

// Runs one vault through four stages: creation, reopening, a refused downgrade and the migration
// to plain files. Each stage depends on the files left by the one before, so their order matters.
TEST_F(CredentialMode, SimulatedVaultSealsWritesAndOnlyTheMigrationSwitchTurnsItPlain) {
  ::setenv(kSecure, "1", 1);
  ASSERT_TRUE(open_credential_store(root_, true, {}).ok());
  const auto record = nlohmann::json::parse(read_file(root_ / "native-credential-vault.json"));
  EXPECT_EQ(record["mode"], "isolated-simulation");
  EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(record["id"].get<std::string>().size(), 32u);
  struct stat st;
  // lstat reports on the entry itself, so a link to a suitable key file would not pass for the
  // key.
  ASSERT_EQ(::lstat((root_ / "native-test-vault-key.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(replace_file_atomically(root_ / "settings.json", "{\"a\":1}").ok());
  EXPECT_TRUE(is_encrypted_document(read_file(root_ / "settings.json")).has_value());

  // The next test run opens the same vault.
  forget_process_state();
  ASSERT_TRUE(open_credential_store(root_, true, {}).ok());
  // The text was sealed before the registrations were dropped, so reading it back shows that the
  // reopened vault took its key and id from disk and did not generate new ones.
  EXPECT_EQ(read_state_file(root_ / "settings.json").value().value(), "{\"a\":1}");

  // A plain test run may not downgrade it.
  forget_process_state();
  ::setenv(kPrivate, "1", 1);
  // The secure switch is still set at this point, so the refusal covers the case where both
  // switches are present.
  const auto before = files();
  auto refused = open_credential_store(root_, true, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNoDowngradeToPlainTest);
  EXPECT_EQ(files(), before);

  // The migration switch does.
  ::unsetenv(kPrivate);
  ::setenv(kMigrate, "1", 1);
  // Opening and migrating are separate steps: the vault has to be opened first, and
  // migrate_credentials then turns the sealed settings back into the bytes first written.
  ASSERT_TRUE(open_credential_store(root_, true, {}).ok());
  ASSERT_TRUE(migrate_credentials(root_).ok());
  EXPECT_EQ(read_file(root_ / "settings.json"), "{\"a\":1}");
  EXPECT_EQ(read_file(root_ / "native-credential-storage.json"), kStorageRecordText);

  // And the sealed mode never comes back.
  forget_process_state();
  ::unsetenv(kMigrate);
  ::setenv(kSecure, "1", 1);
  // The storage record written by the migration outlives the process state, so setting the secure
  // switch again is refused even after a simulated restart.
  auto again = open_credential_store(root_, true, {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kLegacyModeRetired);
}

TEST_F(CredentialMode, SealedOpeningRefusesWhatItCannotTrust) {
  ::setenv(kSecure, "1", 1);
  struct Case {
    const char *name;
    std::function<void()> prepare;
    const char *error;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Writes a well-formed record in which just the mode and id vary, so that a case fails for the
  // one thing it gets wrong.
  auto record = [&](const std::string &mode, const std::string &the_id) {
    write_file(root_ / "native-credential-vault.json",
               nlohmann::json({{"id", the_id}, {"mode", mode}, {"service", ""}, {"version", 1}}).dump());
  };
  // The cases follow how far an opening gets: parsing, mode, id, presence of the key, length of
  // the key. Each one is correct in what the earlier ones got wrong.
  const Case cases[] = {
      {"record not JSON", [&] { write_file(root_ / "native-credential-vault.json", "{"); }, kVaultMetadataCorrupt},
      {"record of another mode", [&] { record("platform", id); }, kVaultModeMismatch},
      {"id not 32 hex", [&] { record("isolated-simulation", "xyz"); }, kVaultIdInvalid},
      {"test key missing", [&] { record("isolated-simulation", id); }, kTestKeyMissing},
      {"test key of the wrong length",
       [&] {
         record("isolated-simulation", id);
         // The key is 31 bytes, one short of the 32 that a new vault writes.
         write_file(root_ / "native-test-vault-key.bin", std::string(31, 'k'));
       },
       kSystemKeyLengthInvalid},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty root, so a record or key from the previous case cannot change which
    // check fails.
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.prepare();
    // Taken after the preparation, so the later comparison shows that a refused opening neither
    // created the missing key nor repaired the record.
    const auto before = files();
    auto opened = open_credential_store(root_, true, {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_EQ(files(), before);
  }
}

TEST_F(CredentialMode, SystemCredentialValidationOnlyInIsolatedRootsWithoutTheSimulatedKey) {
  const std::vector<std::string> args = {"tessary", "--pilot-os-credentials"};
  const char *refused = kSystemCredentialsNeedIsolatedDir;
  // The argument is refused for two separate reasons: here the boolean is false, and below it is
  // true but the simulated-key switch is set.
  EXPECT_EQ(open_credential_store(root_, false, args).error(), refused);
  ::setenv(kSecure, "1", 1);
  EXPECT_EQ(open_credential_store(root_, true, args).error(), refused);
  EXPECT_TRUE(files().empty());

  ::unsetenv(kSecure);
  ASSERT_TRUE(open_credential_store(root_, true, args).ok());
  const auto record = nlohmann::json::parse(read_file(root_ / "native-credential-vault.json"));
  EXPECT_EQ(record["mode"], "isolated-platform");
  EXPECT_EQ(record["service"], std::string(kValidationKeyService));
  // The key lives in the secret-item store, not in the directory it protects.
  auto key = read_secret_item(root_, kValidationKeyService, record["id"].get<std::string>());
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->size(), 32u);
  EXPECT_FALSE(fs::exists(root_ / "native-test-vault-key.bin"));
}

TEST_F(CredentialMode, VaultKeyKeptInsideTheDataRootByAnEarlierBuildIsMovedOutAndUsed) {
  // Builds the older layout with its own helper, so the test does not depend on what the current
  // writer produces.
  older::OlderStore older;
  older.root = root_;
  older.key = std::string(32, '\x5a');
  older.write_vault_record();
  older.write_sealed("settings.json", "{\"theme\":\"day\"}");
  // The key is stored as hex text under the service name and vault id. Opening must carry that
  // same relative path over to the fallback folder outside the root.
  write_file(root_ / "secret-items" / std::string(kVaultKeyService) / older.vault_id, base::hex_encode(older.key));

  ASSERT_TRUE(open_credential_store(root_, false, {}).ok());
  EXPECT_FALSE(fs::exists(root_ / "secret-items"));
  EXPECT_EQ(read_file(platform::secret_items_fallback_dir() / std::string(kVaultKeyService) / older.vault_id),
            base::hex_encode(older.key));
  ASSERT_TRUE(migrate_credentials(root_).ok());
  // Getting the plain text back proves that the relocated key was the one used, since a newly made
  // key could not open the document.
  EXPECT_EQ(read_file(root_ / "settings.json"), "{\"theme\":\"day\"}");
}

class CredentialFileList : public tessary::testing::TempHome {};

TEST_F(CredentialFileList, FindsCredentialFilesThreeLevelsDeepInTheSearchedFolders) {
  const fs::path root = dir("data");
  // Eight of these thirteen files are expected. The others have a wrong name in a searched folder
  // (backups/other.json), a wrong account prefix (grok-accounts/x) or lie in a folder that is not
  // searched.
  for (const char *rel : {"settings.json", "backups/settings-1.json", "backups/other.json", "codex/backup-1.toml",
                          "gateway/control.token", "grok-accounts/grok-a/auth.json", "grok-accounts/x/auth.json",
                          "claude-subscription-homes/claude-b/.credentials.json", "reset-backup-1/settings.json",
                          "trace-client-backups/t.json", "traces/settings.json", "other/settings.json",
                          "credential-migration-backups/settings.json"})
    write_file(root / rel, "x");
  auto found = collect_credential_files(root);
  ASSERT_TRUE(found.ok()) << found.error();
  std::vector<std::string> rels;
  for (const auto &p : *found) rels.push_back(p.lexically_relative(root).string());
  // The lists are compared without sorting, so this also fixes the order of the result as
  // ascending by path.
  EXPECT_EQ(rels,
            (std::vector<std::string>{"backups/settings-1.json", "claude-subscription-homes/claude-b/.credentials.json",
                                      "codex/backup-1.toml", "gateway/control.token", "grok-accounts/grok-a/auth.json",
                                      "reset-backup-1/settings.json", "settings.json", "trace-client-backups/t.json"}));
}

TEST_F(CredentialFileList, LinksAtCredentialPlacesAreRefusedOthersPassedOver) {
  const fs::path root = dir("data");
  const fs::path target = dir("outside") / "f.json";
  write_file(target, "x");
  // A link under a name that is no credential place does not stop the listing.
  fs::create_symlink(target, root / "notes.json");
  ASSERT_TRUE(collect_credential_files(root).ok());
  // Covers one file place and two folder places. The target is a regular file each time, so the
  // refusal comes from the link itself.
  for (const char *rel : {"settings.json", "grok-accounts", "backups"}) {
    SCOPED_TRACE(rel);
    fs::create_symlink(target, root / rel);
    auto found = collect_credential_files(root);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), kCredentialPathIsLink);
    // Removes the link and leaves its target, so the next name is tested with no other refused
    // link present.
    fs::remove(root / rel);
  }
}

TEST_F(CredentialFileList, MoreThanTenThousandFilesStopTheListing) {
  const fs::path root = dir("data");
  // The loop includes 10000 and so creates 10,001 files, one over the limit. Deleting one below
  // leaves exactly 10,000, which is still accepted.
  for (int i = 0; i <= 10000; ++i) write_file(root / "backups" / ("settings-" + std::to_string(i) + ".json"), "");
  auto found = collect_credential_files(root);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), kCredentialFileTooLarge);
  fs::remove(root / "backups/settings-0.json");
  EXPECT_EQ(collect_credential_files(root).value().size(), 10000u);
}

}  // namespace
}  // namespace tessary::store
