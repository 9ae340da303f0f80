/*
 * Exercises moving Codex history to the tessary provider and back. The migration changes the
 * provider in the first line of session files and in the threads table, and notes the earlier
 * values in a ledger; the restore works from that ledger. The fixture seeds both stores, and the
 * tests call the run in either direction and compare its counters, the files, the rows and the
 * pending flag in the settings. Other tests step in between, with locks, outside edits, a damaged
 * ledger or symbolic links, to show what is then left alone.
 */
#include "clients/codex/codex_history_migration.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/digest.hpp"
#include "clients/codex/codex_history_ledger.hpp"
#include "clients/codex/codex_session_files.hpp"
#include "clients/codex/codex_state_rows.hpp"
#include "clients/wiring_fixture.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

class CodexHistoryMigration : public tessary::testing::WiringHome {
 protected:
  // The lines after the first one; a run must carry them over unchanged.
  const std::string rest = "{\"type\":\"response_item\",\"payload\":{\"text\":\"hello\"}}\n{\"type\":\"event_msg\"}\n";

  fs::path session_a() const { return codex_dir() / "sessions" / "2026" / "12" / "rollout-a.jsonl"; }
  fs::path session_b() const { return codex_dir() / "archived_sessions" / "rollout-b.jsonl"; }
  fs::path database() const { return codex_dir() / "state_5.sqlite"; }

  void SetUp() override {
    WiringHome::SetUp();
    write_file(session_a(), R"({"type":"session_meta","payload":{"id":"t1","model_provider":"openai","cwd":"/w"}})"
                            "\n" +
                                rest);
    // No provider named: Codex's default.
    write_file(session_b(), R"({"type":"session_meta","payload":{"id":"t2"}})"
                            "\n" +
                                rest);
    // Passed over: still being written, not a session, first line longer than a MiB.
    write_file(codex_dir() / "sessions" / "writing.jsonl", R"({"type":"session_meta","payload":{}})");
    write_file(codex_dir() / "sessions" / "other.jsonl", "{\"type\":\"turn_context\"}\n");
    // The 1,048,576 spaces and the newline make 1,048,577 bytes, just past the limit.
    write_file(codex_dir() / "sessions" / "long.jsonl", std::string(1024 * 1024, ' ') + "\n");
    // The content would qualify as a session, so the file ending is what keeps this one out.
    write_file(codex_dir() / "sessions" / "notes.txt", R"({"type":"session_meta","payload":{}})"
                                                       "\n");
    // Thread t3 already has the target provider. It is not counted or entered in the ledger, so a
    // migration moves two rows and a restore leaves t3 as it is.
    sql(database(),
        "CREATE TABLE threads (id TEXT PRIMARY KEY, model_provider TEXT, title TEXT);"
        "INSERT INTO threads VALUES ('t1','openai','a'),('t2','anthropic-svc','b'),('t3','tessary','c');");
    settings_state.emplace(data_dir(), store::LoadedSettings{settings, std::nullopt, std::nullopt});
  }

  // The message is copied before sqlite3_free releases it, and the result is asserted only after
  // the close, so a failing statement does not leave a connection open that could hold a lock.
  static void sql(const fs::path &path, const std::string &statements) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // Opens read-only so that looking at the rows cannot change or create the database. The column
  // texts belong to SQLite and last only until the next step, hence the copies into strings.
  std::map<std::string, std::string> providers() const {
    std::map<std::string, std::string> out;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, model_provider FROM threads", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      out[reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))] =
          reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  static json first_line(const fs::path &path) {
    const std::string text = read_file(path);
    return json::parse(text.substr(0, text.find('\n')));
  }

  // True restores, false migrates. Runs within a test share one settings_state, so the pending
  // flag set by one run is there for the next.
  Result<json> run(bool restore) { return migrate_codex_history_provider(state(), *settings_state, restore); }

  std::vector<fs::path> data_files_starting(const std::string &prefix) const {
    std::vector<fs::path> out;
    for (const auto &entry : fs::directory_iterator(data_dir()))
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    return out;
  }

  // Empty until the end of SetUp; run and the tests dereference it without checking.
  std::optional<store::SettingsState> settings_state;
};

// Whole objects are compared, so an unexpected extra counter fails too. For example, counters(0,
// 0, 1, 2, 1, 0) means one file and two rows restored and one file skipped.
json counters(int migrated_files, int migrated_rows, int restored_files, int restored_rows, int skipped_files,
              int skipped_dbs) {
  return json{{"migratedJsonlFiles", migrated_files},     {"migratedStateRows", migrated_rows},
              {"restoredJsonlFiles", restored_files},     {"restoredStateRows", restored_rows},
              {"skippedLockedJsonlFiles", skipped_files}, {"skippedLockedStateDbs", skipped_dbs}};
}

TEST_F(CodexHistoryMigration, MigrateThenRestorePutsBackOnlyTheProviders) {
  const std::string original_a = read_file(session_a());
  const std::string untouched = read_file(codex_dir() / "sessions" / "writing.jsonl");
  auto migrated = run(false);
  ASSERT_TRUE(migrated.ok()) << migrated.error();
  // Only the two real sessions count. The files that are passed over do not show up as skipped.
  EXPECT_EQ(*migrated, counters(2, 2, 0, 0, 0, 0));
  EXPECT_EQ(first_line(session_a()),
            json::parse(R"({"type":"session_meta","payload":{"id":"t1","model_provider":"tessary","cwd":"/w"}})"));
  EXPECT_EQ(first_line(session_b())["payload"]["model_provider"], "tessary");
  EXPECT_TRUE(read_file(session_a()).ends_with("\n" + rest));
  EXPECT_EQ(read_file(codex_dir() / "sessions" / "writing.jsonl"), untouched);
  EXPECT_EQ(providers(), (std::map<std::string, std::string>{{"t1", "tessary"}, {"t2", "tessary"}, {"t3", "tessary"}}));

  const json ledger = json::parse(read_file(history_ledger_path(data_dir())));
  EXPECT_EQ(ledger["target"], "tessary");
  // Row keys join the database file name and the thread id, while file keys are paths relative to
  // the Codex folder.
  EXPECT_EQ(ledger["rows"], json::parse(R"({"state_5.sqlite:t1":"openai","state_5.sqlite:t2":"anthropic-svc"})"));
  EXPECT_EQ(ledger["files"]["sessions/2026/12/rollout-a.jsonl"]["line"], original_a.substr(0, original_a.find('\n')));
  EXPECT_TRUE(ledger["files"].contains("archived_sessions/rollout-b.jsonl"));
  EXPECT_EQ(read_file(data_dir() / "history-jsonl-backup" / (base::sha256_hex(session_a().string()) + ".jsonl")),
            original_a);
  const auto db_backups = data_files_starting("history-db-backup-");
  ASSERT_EQ(db_backups.size(), 1u);
  EXPECT_TRUE(db_backups[0].filename().string().ends_with("-state_5.sqlite"));
  // The mask keeps only the ordinary permission bits; the backup must be readable and writable by
  // its owner alone.
  EXPECT_EQ(fs::status(db_backups[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Twice changes nothing more.
  auto twice = run(false);
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_EQ(*twice, counters(0, 0, 0, 0, 0, 0));

  // Codex adds to the first line after the migration; the restore keeps that.
  json edited = first_line(session_a());
  edited["payload"]["title"] = "named later";
  write_file(session_a(), edited.dump() + "\n" + rest);
  auto restored = run(true);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(*restored, counters(0, 0, 2, 2, 0, 0));
  EXPECT_EQ(first_line(session_a())["payload"],
            json::parse(R"({"id":"t1","model_provider":"openai","cwd":"/w","title":"named later"})"));
  // This session named no provider at first, so the restore has to remove the member instead of
  // writing a default into it.
  EXPECT_EQ(first_line(session_b())["payload"], json::parse(R"({"id":"t2"})"));
  EXPECT_EQ(providers(),
            (std::map<std::string, std::string>{{"t1", "openai"}, {"t2", "anthropic-svc"}, {"t3", "tessary"}}));
  const json after = json::parse(read_file(history_ledger_path(data_dir())));
  // Restored files leave the ledger, while the two row entries stay in it.
  EXPECT_TRUE(after["files"].empty());
  EXPECT_EQ(after["rows"].size(), 2u);
  EXPECT_EQ(settings_state->settings.codex_enhancements["pendingHistoryRestore"], false);
}

// Only t2 counts as moved: by the time of the update, t1 no longer holds the provider that was
// read, and the newer value must win.
TEST_F(CodexHistoryMigration, RowChangedBetweenSelectAndUpdateIsLeftAlone) {
  json ledger = read_history_ledger(data_dir()).value();
  const fs::path backup = data_dir() / "db-copy";
  // Codex renames t1's provider while the ledger is being written, after the rows were read.
  const HistoryLedgerSaver save = [&](const json &next) -> Status {
    sql(database(), "UPDATE threads SET model_provider='codex-changed' WHERE id='t1'");
    return write_history_ledger(data_dir(), next);
  };
  auto moved = move_state_database_rows(database(), backup, false, ledger, save);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(providers(),
            (std::map<std::string, std::string>{{"t1", "codex-changed"}, {"t2", "tessary"}, {"t3", "tessary"}}));
  EXPECT_TRUE(fs::exists(backup));
}

TEST_F(CodexHistoryMigration, FileLockedByCodexIsCountedAndKeptAndTheRestoreStaysPending) {
  ASSERT_TRUE(run(false).ok());
  const std::string migrated_a = read_file(session_a());
  // A flock lock belongs to the open file description, so this descriptor conflicts with the one
  // the restore opens even within the same process. Closing it frees the file for the second run.
  int fd = ::open(session_a().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto restored = run(true);
  ::close(fd);
  ASSERT_TRUE(restored.ok()) << restored.error();
  // The other session and both rows are restored even though this file is locked. Its ledger entry
  // stays, which is what lets a later run finish the work.
  EXPECT_EQ(*restored, counters(0, 0, 1, 2, 1, 0));
  EXPECT_EQ(read_file(session_a()), migrated_a);
  EXPECT_TRUE(
      json::parse(read_file(history_ledger_path(data_dir())))["files"].contains("sessions/2026/12/rollout-a.jsonl"));
  EXPECT_EQ(settings_state->settings.codex_enhancements["pendingHistoryRestore"], true);
  EXPECT_EQ(json::parse(read_file(data_dir() / "settings.json"))["codexEnhancements"]["pendingHistoryRestore"], true);

  auto again = run(true);
  ASSERT_TRUE(again.ok()) << again.error();
  // Only the file that was locked is left to do. The rows are still listed in the ledger but
  // already hold their old providers, so they count as zero.
  EXPECT_EQ(*again, counters(0, 0, 1, 0, 0, 0));
  EXPECT_EQ(first_line(session_a())["payload"]["model_provider"], "openai");
  EXPECT_EQ(settings_state->settings.codex_enhancements["pendingHistoryRestore"], false);
}

TEST_F(CodexHistoryMigration, ProviderChangedAfterTheMigrationIsNotRestoredAndCounts) {
  ASSERT_TRUE(run(false).ok());
  json line = first_line(session_b());
  line["payload"]["model_provider"] = "someone-else";
  write_file(session_b(), line.dump() + "\n" + rest);
  auto restored = run(true);
  ASSERT_TRUE(restored.ok()) << restored.error();
  // A file whose provider is no longer the one the migration wrote shares the counter for locked
  // files, and it keeps the restore pending in the same way.
  EXPECT_EQ((*restored)["skippedLockedJsonlFiles"], 1);
  EXPECT_EQ(first_line(session_b())["payload"]["model_provider"], "someone-else");
  EXPECT_EQ(settings_state->settings.codex_enhancements["pendingHistoryRestore"], true);
}

// The first line itself stays the same here, so comparing that line alone would not notice the
// growth. The rewrite must fail, keep the appended event and leave no temporary file behind.
TEST_F(CodexHistoryMigration, FileThatGrewAfterItsFirstLineWasReadIsNotReplaced) {
  const auto first = read_session_first_line(session_a());
  ASSERT_TRUE(first.has_value());
  // The unnamed stream is closed at the end of this statement, so the added line is on disk before
  // the file is read again.
  std::ofstream(session_a(), std::ios::app) << "{\"type\":\"event_msg\"}\n";
  const std::string grown = read_file(session_a());
  Status rewritten = rewrite_session_first_line(session_a(), *first, "{}");
  EXPECT_FALSE(rewritten.ok());
  EXPECT_EQ(read_file(session_a()), grown);
  for (const auto &entry : fs::directory_iterator(session_a().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("rewrite-")) << entry.path();
}

TEST_F(CodexHistoryMigration, DatabaseCodexHoldsIsSkippedAndCounted) {
  sqlite3 *holder = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &holder), SQLITE_OK);
  // An exclusive transaction keeps other connections from writing. It is rolled back before the
  // checks, as providers() needs to read the database. The session files are migrated all the
  // same.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto migrated = run(false);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_TRUE(migrated.ok()) << migrated.error();
  EXPECT_EQ(*migrated, counters(2, 0, 0, 0, 0, 1));
  EXPECT_EQ(providers()["t1"], "openai");
}

TEST_F(CodexHistoryMigration, LedgerThatCannotBeReadEndsTheRunBeforeAnyChange) {
  const std::string original_a = read_file(session_a());
  // One text is not JSON at all, the other has an array where files must be an object. Both must
  // be noticed before the first session or row is touched.
  for (const std::string &text : {std::string("{not json"), std::string(R"({"files":[],"rows":{}})")}) {
    write_file(history_ledger_path(data_dir()), text);
    auto migrated = run(false);
    ASSERT_FALSE(migrated.ok());
    EXPECT_EQ(read_file(session_a()), original_a);
    EXPECT_EQ(providers()["t1"], "openai");
  }
  // This ledger has the right outer shape, but its file entry lacks the stored line, and the
  // restore must report it as corrupt.
  write_file(history_ledger_path(data_dir()), R"({"files":{"sessions/2026/12/rollout-a.jsonl":{}},"rows":{}})");
  auto restored = run(true);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), kHistoryLedgerCorrupt);
}

TEST_F(CodexHistoryMigration, CollectingFilesFollowsNoLinkAndAMissingFolderAddsNothing) {
  // The foreign file would qualify as a session, so following either link would change it and
  // raise the count above two.
  write_file(home() / "outside" / "foreign.jsonl", R"({"type":"session_meta","payload":{}})"
                                                   "\n");
  fs::create_symlink(home() / "outside", codex_dir() / "sessions" / "linked-dir");
  fs::create_symlink(home() / "outside" / "foreign.jsonl", codex_dir() / "sessions" / "linked.jsonl");
  std::vector<fs::path> files;
  ASSERT_TRUE(collect_jsonl_files(codex_dir() / "sessions", files).ok());
  // The same vector is passed again: a missing folder is no error, and the paths found before must
  // stay.
  ASSERT_TRUE(collect_jsonl_files(codex_dir() / "no-such-folder", files).ok());
  // Directory iteration has no fixed order, so the paths are sorted before comparing.
  std::sort(files.begin(), files.end());
  // Collecting goes by the file ending and does not judge content, so the unfinished, foreign and
  // overlong files are listed here and only passed over later.
  const std::vector<fs::path> expected = {
      codex_dir() / "sessions" / "2026" / "12" / "rollout-a.jsonl", codex_dir() / "sessions" / "long.jsonl",
      codex_dir() / "sessions" / "other.jsonl", codex_dir() / "sessions" / "writing.jsonl"};
  EXPECT_EQ(files, expected);
  auto migrated = run(false);
  ASSERT_TRUE(migrated.ok()) << migrated.error();
  EXPECT_EQ((*migrated)["migratedJsonlFiles"], 2);
  EXPECT_EQ(first_line(home() / "outside" / "foreign.jsonl")["payload"], json::object());
}

}  // namespace
}  // namespace tessary::clients
