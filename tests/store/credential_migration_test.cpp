/*
 * Migrates a data directory of the older, sealed credential store to plain private files and
 * checks that an interruption or refusal loses nothing. The test binary also acts as its own
 * victim: started with a special flag, it migrates a directory and kills itself after a chosen
 * step, and the parent then restarts the migration on what is left. The fixture remembers the
 * exact bytes it stored for each document, so documents, backups, kept originals and record hashes
 * can be compared with them. Opening the store has to come before migrating.
 */
#include "store/credential_migration.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "older_store.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/process_args.hpp"
#include "store/credential_mode.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

constexpr const char *kChildFlag = "--credential-migration-child";
constexpr const char *kKillFlag = "--kill-after-step";

// This binary started as a migration child (`<binary> --credential-migration-child <data
// root> --kill-after-step <n>`): opens and migrates the directory, killing itself with
// SIGKILL right after the n-th step that changed a file, and exits before any test runs.
[[maybe_unused]] const bool kRanAsChild = [] {
  // This runs during static initialization, before main, so a child never reaches the test runner.
  // In a normal run the flag is absent, false is returned and the tests go on.
  const auto args = platform::process_arguments();
  const auto root = platform::argument_value(args, kChildFlag);
  if (!root) return false;
  // A missing or non-numeric value gives 0. The step count is raised before it is compared, so 0
  // never matches and the migration runs to its end.
  const int kill_after = std::atoi(platform::argument_value(args, kKillFlag).value_or("0").c_str());
  int steps = 0;
  const MigrationStepHook hook = [&](std::string_view) {
    // SIGKILL cannot be caught, so no destructor or buffered write can tidy up, much as in a
    // sudden loss of the process. With 1 the child dies at the first reported step.
    if (++steps == kill_after) ::kill(::getpid(), SIGKILL);
  };
  Status done = open_credential_store(*root, false, args);
  // The hook goes to the migration alone, so nothing done while opening the store counts as a
  // step.
  if (done.ok()) done = migrate_credentials(*root, hook);
  if (!done.ok()) {
    // Status 3 differs from both a finished run and a kill, and the parent shows this text when
    // its assertion on the exit code fails.
    std::fprintf(stderr, "%s\n", done.error().c_str());
    ::_exit(3);
  }
  ::_exit(0);
}();

struct Document {
  std::string rel;
  std::string plain;
  bool sealed;
};

const Document kDocuments[] = {
    {"grok-accounts/grok-0123/auth.json", "{\"a\":{\"key\":\"xai-secret\"}}", true},
    {"copilot-accounts.json", "[]", false},  // a credential file that was never sealed
};
// These counts feed the expected number of kills, so a step added to or dropped from the migration
// has to be reflected here.
constexpr int kStepsPerSealed = 5;  // backup, record, original, rewrite, completed
constexpr int kStepsPerPlain = 3;   // backup, record, completed

class CredentialMigration : public tessary::testing::TempHome {
 protected:
  // A data directory of the older store holding kDocuments and one file that holds no
  // credentials.
  older::OlderStore make_older_dir(const std::string &name) {
    older::OlderStore older;
    older.root = dir(name);
    older.write_vault_record();
    older.create_key();
    for (const auto &doc : kDocuments) {
      const std::string text = doc.sealed ? older.sealed(doc.rel, doc.plain) : doc.plain;
      write_file(older.root / doc.rel, text);
      // Keyed by directory and document, because one test may build many directories and each is
      // compared with its own stored bytes.
      stored_[name + "/" + doc.rel] = text;
    }
    write_file(older.root / "traces/index.json", "{}");
    return older;
  }
  // The lookup inserts an empty string for an unknown key, so the name must be one that
  // make_older_dir was called with.
  const std::string &stored(const std::string &name, const std::string &rel) { return stored_[name + "/" + rel]; }

  static Status open_and_migrate(const fs::path &root, const MigrationStepHook &hook = {}) {
    TSY_TRY(open_credential_store(root, false, {}));
    return migrate_credentials(root, hook);
  }

  void expect_finished(const std::string &name) {
    const fs::path root = home() / name;
    const auto record = nlohmann::json::parse(read_file(root / "credential-migration.json"));
    EXPECT_EQ(record["version"], 1);
    for (const auto &doc : kDocuments) {
      SCOPED_TRACE(doc.rel);
      EXPECT_EQ(read_file(root / doc.rel), doc.plain);
      EXPECT_EQ(read_file(root / "credential-migration-backups" / doc.rel), doc.plain);
      // The kept original holds the sealed bytes, while the backup holds the plain text. A
      // document that was never sealed has no original, as its backup is already the same content.
      const fs::path original = root / "credential-private-migration-originals" / doc.rel;
      if (doc.sealed)
        EXPECT_EQ(read_file(original), stored(name, doc.rel));
      else
        EXPECT_FALSE(fs::exists(original));
      const auto &entry = record["documents"][doc.rel];
      EXPECT_EQ(entry["completed"], true);
      // The hash before migration covers the bytes as stored and the backup hash covers the plain
      // text. For a document that was never sealed the two are equal.
      EXPECT_EQ(entry["beforeSha256"], base::sha256_hex(stored(name, doc.rel)));
      EXPECT_EQ(entry["backupSha256"], base::sha256_hex(doc.plain));
      EXPECT_EQ(entry["backup"], "credential-migration-backups/" + doc.rel);
    }
    EXPECT_EQ(read_file(root / "native-credential-storage.json"), kStorageRecordText);
    EXPECT_EQ(read_file(root / "traces/index.json"), "{}");
    // No temporary file may remain anywhere below the root, including the backup and originals
    // folders.
    for (const auto &entry : fs::recursive_directory_iterator(root))
      EXPECT_NE(entry.path().extension(), ".pilot-tmp") << entry.path();
  }

  std::map<std::string, std::string> stored_;
};

TEST_F(CredentialMigration, KilledAfterEveryStepAndRestartedLosesNothing) {
  const std::string binary = fs::read_symlink("/proc/self/exe").string();
  int kills = 0;
  // The loop has no fixed end: it stops at the first step number the child does not reach. Each
  // round builds a new directory, so the kill always hits a migration that starts from the
  // beginning.
  for (int step = 1;; ++step) {
    const std::string name = "data-" + std::to_string(step);
    const auto older = make_older_dir(name);
    platform::ChildSpec spec;
    spec.argv = {binary, kChildFlag, older.root.string(), kKillFlag, std::to_string(step)};
    spec.environment = platform::current_environment();
    spec.timeout = std::chrono::seconds(120);
    auto child = platform::run_child(spec);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_FALSE(child->timed_out);
    if (child->exit_code == 0) break;  // no step left to stop at
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137; any other status
    // means the child failed by itself.
    ASSERT_EQ(child->exit_code, 128 + SIGKILL) << "step " << step << ": " << child->standard_error;
    ++kills;

    // At the moment of the kill every document is its sealed original or its plain text.
    for (const auto &doc : kDocuments) {
      // A mixture or a truncated file would match neither text, so this shows that the rewrite is
      // seen as a whole or not at all.
      const std::string now = read_file(older.root / doc.rel);
      EXPECT_TRUE(now == stored(name, doc.rel) || now == doc.plain) << "step " << step << " " << doc.rel;
    }
    // The restart runs in this process and without a hook, so it has to complete from whatever the
    // killed child left.
    auto restarted = open_and_migrate(older.root);
    ASSERT_TRUE(restarted.ok()) << "step " << step << ": " << restarted.error();
    expect_finished(name);
    // The next start finds a private-files directory.
    auto third = open_and_migrate(older.root);
    EXPECT_TRUE(third.ok()) << "step " << step << ": " << third.error();
  }
  // Five steps for the sealed document, three for the plain one and one beyond the per-document
  // steps make 9 kills; the child of round 10 finishes. This also keeps the loop from passing
  // without having killed anything.
  EXPECT_EQ(kills, kStepsPerSealed + kStepsPerPlain + 1);
}

TEST_F(CredentialMigration, MigratedDirectoryReadsPlainAndRefusesASealedDocumentLater) {
  const auto older = make_older_dir("data");
  ASSERT_TRUE(open_and_migrate(older.root).ok());
  expect_finished("data");
  // Later writes store plain private files.
  ASSERT_TRUE(replace_file_atomically(older.root / "settings.json", "{}").ok());
  EXPECT_EQ(read_file(older.root / "settings.json"), "{}");

  // The document is properly sealed by the older store, yet a migrated directory must refuse it
  // rather than open it, and leave its bytes alone.
  const std::string sealed = older.sealed("settings.json", "{}");
  write_file(older.root / "settings.json", sealed);
  auto reopened = open_credential_store(older.root, false, {});
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error(), kOldCipherFileAfterMigration);
  EXPECT_EQ(read_file(older.root / "settings.json"), sealed);
}

// Every file of the directory with its bytes, to show a refusal changed nothing.
std::map<std::string, std::string> snapshot(const fs::path &root) {
  std::map<std::string, std::string> files;
  // Folders are not recorded and directory links are not followed, so the comparison covers file
  // names and contents but not empty folders.
  for (const auto &entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = read_file(entry.path());
  return files;
}

TEST_F(CredentialMigration, RefusalsLeaveTheDirectoryAsItWas) {
  struct Case {
    const char *name;
    // Each case applies one change to a freshly built older directory, so the expected message can
    // be traced to that change.
    std::function<void(const older::OlderStore &)> prepare;
    const char *error;
  };
  const Case cases[] = {
      {"leftover temporary file",
       [](const older::OlderStore &o) { write_file(o.root / "grok-accounts/grok-0123/auth.pilot-tmp", "half"); },
       kLeftoverTemporaryKept},
      {"leftover temporary file of a backup",
       [](const older::OlderStore &o) {
         // The path is where the backup of the sealed document goes, so temporary files are looked
         // for there as well as beside the documents.
         write_file(o.root / "credential-migration-backups/grok-accounts/grok-0123/auth.pilot-tmp", "half");
       },
       kLeftoverTemporaryKept},
      {"originals folder that cannot hold files",
       [](const older::OlderStore &o) { write_file(o.root / "credential-private-migration-originals", "x"); },
       "无法检查迁移临时文件，原目录已保留"},
      {"backup folder that cannot hold files",
       [](const older::OlderStore &o) { write_file(o.root / "credential-migration-backups/grok-accounts", "x"); },
       "无法检查迁移备份，原目录已保留"},
      {"damaged record", [](const older::OlderStore &o) { write_file(o.root / "credential-migration.json", "{"); },
       "凭据迁移记录损坏，已保留"},
      {"record of another version",
       [](const older::OlderStore &o) {
         // The record is well formed and differs from a usable one in its version, which is 1 in
         // the records the migration writes.
         write_file(o.root / "credential-migration.json", R"({"documents":{},"version":2})");
       },
       kMigrationRecordVersionInvalid},
      {"backups reached through a link",
       [](const older::OlderStore &o) {
         // The link target lies beside the data root, so following it would put plain-text backups
         // outside the directory.
         fs::create_directories(o.root.parent_path() / "elsewhere");
         fs::create_directory_symlink(o.root.parent_path() / "elsewhere", o.root / "credential-migration-backups");
       },
       kCredentialBackupDirLinked},
      {"sealed documents without the vault record",
       [](const older::OlderStore &o) { fs::remove(o.root / "native-credential-vault.json"); },
       kLegacyVaultRecordMissing},
      {"vault record of a test mode",
       [](const older::OlderStore &o) { o.write_vault_record("isolated-simulation", ""); }, kOldVaultModeMismatch},
      {"vault key missing",
       [](const older::OlderStore &o) {
         // The copy writes a vault record with another id into the same root, while the key was
         // created under the first id; the lookup therefore finds no key, and none may be
         // generated in its place.
         older::OlderStore other = o;
         other.vault_id = "ffeeddccbbaa99887766554433221100";
         other.write_vault_record();
       },
       "无法读取 macOS 钥匙串，请解锁或恢复原凭据后重试；未生成替代密钥或覆盖配置"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "data-" + std::to_string(++n);
    const auto older = make_older_dir(name);
    c.prepare(older);
    // Taken after the case has made its change, so the comparison shows what the refused migration
    // itself did.
    const auto before = snapshot(older.root);
    auto result = open_and_migrate(older.root);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(snapshot(older.root), before);
    unregister_legacy_vault(older.root);
    mark_for_migration(older.root, false);
  }
}

TEST_F(CredentialMigration, KeptOriginalThatDisagreesStopsBeforeTheDocumentIsRewritten) {
  const auto older = make_older_dir("data");
  const fs::path original = older.root / "credential-private-migration-originals/grok-accounts/grok-0123/auth.json";
  // An original already exists before the migration starts, but its bytes are not those of the
  // sealed document.
  write_file(original, "something else");
  auto result = open_and_migrate(older.root);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kOldCipherBackupMismatch);
  // The document must still be sealed: rewriting it now would destroy the last copy of the sealed
  // bytes, since the kept original holds something else.
  EXPECT_EQ(read_file(older.root / "grok-accounts/grok-0123/auth.json"),
            stored("data", "grok-accounts/grok-0123/auth.json"));
  EXPECT_EQ(read_file(original), "something else");
  // The storage record marks a finished migration, so it must be missing after a stop.
  EXPECT_FALSE(fs::exists(older.root / "native-credential-storage.json"));
  unregister_legacy_vault(older.root);
}

TEST_F(CredentialMigration, DocumentChangedDuringTheMigrationIsKept) {
  const auto older = make_older_dir("data");
  // The replacement is sealed correctly, so the refusal comes from the change itself and not from
  // unreadable content.
  const std::string changed = older.sealed("grok-accounts/grok-0123/auth.json", "{\"new\":1}");
  bool changed_once = false;
  auto result = open_and_migrate(older.root, [&](std::string_view step) {
    // The "original" step falls after the sealed bytes were copied and before the document is
    // rewritten, so the change lands exactly where a blind rewrite would lose it.
    if (step == "original" && !changed_once) {
      changed_once = true;
      write_file(older.root / "grok-accounts/grok-0123/auth.json", changed);
    }
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kCredentialsChangedDuringMigration);
  // The newer content wins over the migration: it stays as written instead of being replaced by
  // the plain text read earlier.
  EXPECT_EQ(read_file(older.root / "grok-accounts/grok-0123/auth.json"), changed);
  unregister_legacy_vault(older.root);
}

}  // namespace
}  // namespace tessary::store
