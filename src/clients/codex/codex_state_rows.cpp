/*
 * Switches the provider stored in the `threads` table of a SQLite database to kHistoryProvider, or
 * back to the values kept in a ledger. move_state_database_rows reads the rows, copies the
 * database to the backup path, works out the updates, saves the ledger if it gained entries and
 * only then changes rows. The backup is therefore made even when no row turns out to need an
 * update, and a failure in any step before the updates leaves the table as it was.
 */
#include "clients/codex/codex_state_rows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "base/json_members.hpp"
#include "clients/codex/codex_history_ledger.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kBusyTimeoutMs = 750;
constexpr int kBackupPagesPerStep = 100;
// Each busy step already waited the busy timeout; a few of them and the database is
// taken to be in use.
constexpr int kBackupBusyRetries = 4;

struct SqliteClose {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StatementFinalize {
  void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Database = std::unique_ptr<sqlite3, SqliteClose>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

Error sqlite_error(sqlite3 *db) { return fail(db != nullptr ? sqlite3_errmsg(db) : "SQLite failure"); }

Result<Database> open_database(const fs::path &path, int flags) {
  sqlite3 *raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned before the result is checked, because SQLite usually hands out a connection even when
  // opening fails; it carries the error message and still has to be closed.
  Database db(raw);
  if (rc != SQLITE_OK) return sqlite_error(db.get());
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

Result<Statement> prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return sqlite_error(db);
  return Statement(raw);
}

struct ThreadRow {
  std::string id;
  std::optional<std::string> provider;  // nothing for NULL
};

std::string column_text(sqlite3_stmt *stmt, int column) {
  // The text is fetched before its byte count, since fetching may convert the value and change its
  // length.
  const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
  return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) : "";
}

Result<std::vector<ThreadRow>> read_rows(sqlite3 *db) {
  TSY_ASSIGN_OR_RETURN(auto stmt, prepare(db, "SELECT id,model_provider FROM threads"));
  std::vector<ThreadRow> rows;
  for (;;) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) return rows;
    if (step != SQLITE_ROW) return sqlite_error(db);
    ThreadRow row{column_text(stmt.get(), 0), std::nullopt};
    if (sqlite3_column_type(stmt.get(), 1) != SQLITE_NULL) row.provider = column_text(stmt.get(), 1);
    rows.push_back(std::move(row));
  }
}

// An online copy of the whole database into a new owner-only file.
Status back_up(sqlite3 *source, const fs::path &backup) {
  {
    // Created here to set the mode and to refuse an existing file, as open_database passes no
    // create flag. The inner scope closes the descriptor before SQLite opens the file: closing it
    // later would drop the POSIX locks this process holds on that file.
    platform::UniqueFd created(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created) return platform::os_error(errno);
  }
  TSY_ASSIGN_OR_RETURN(auto target, open_database(backup, SQLITE_OPEN_READWRITE));
  sqlite3_backup *copy = sqlite3_backup_init(target.get(), "main", source, "main");
  if (copy == nullptr) return sqlite_error(target.get());
  int rc = SQLITE_OK;
  int busy = 0;
  do {
    rc = sqlite3_backup_step(copy, kBackupPagesPerStep);
    // The count covers the whole copy and is not cleared by a successful step, so the fifth busy
    // or locked result ends the loop.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) ++busy;
  } while ((rc == SQLITE_OK || ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && busy <= kBackupBusyRetries)));
  sqlite3_backup_finish(copy);
  if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
  return ok_status();
}

// UPDATE threads SET model_provider=to WHERE id=id AND model_provider=from.
Result<std::uint64_t> update_provider(sqlite3 *db, sqlite3_stmt *update, const std::string &to, const std::string &id,
                                      const std::string &from) {
  sqlite3_reset(update);
  sqlite3_clear_bindings(update);
  sqlite3_bind_text(update, 1, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(update, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(update, 3, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(update) != SQLITE_DONE) return sqlite_error(db);
  // Zero when the row no longer holds `from`, so a provider changed since read_rows ran is left
  // alone and not counted.
  return static_cast<std::uint64_t>(sqlite3_changes(db));
}

}  // namespace

Result<std::uint64_t> move_state_database_rows(const fs::path &database, const fs::path &backup, bool restore,
                                               json &ledger, const HistoryLedgerSaver &save_ledger) {
  TSY_ASSIGN_OR_RETURN(auto db, open_database(database, SQLITE_OPEN_READWRITE));
  TSY_ASSIGN_OR_RETURN(auto rows, read_rows(db.get()));
  TSY_TRY(back_up(db.get(), backup));

  const std::string name = database.filename().string();
  // A ledger without "rows" yields null here, which the first assignment by key turns into an
  // object.
  json recorded = ledger["rows"];
  // (id, to, from) for every row to update.
  std::vector<std::tuple<std::string, std::string, std::string>> updates;
  for (const auto &row : rows) {
    if (!row.provider) continue;
    const std::string key = name + ":" + row.id;
    if (!restore) {
      if (*row.provider == kHistoryProvider) continue;
      // An existing entry wins, so the first provider recorded is the one restored. For example,
      // thread "t1" with "openai" in state.sqlite is recorded as "state.sqlite:t1" = "openai"; a
      // restore finds that key and puts "openai" back, provided the row still holds
      // kHistoryProvider.
      if (!recorded.contains(key)) recorded[key] = *row.provider;
      updates.emplace_back(row.id, kHistoryProvider, *row.provider);
    } else {
      const json *before = base::json_member(recorded, key);
      if (*row.provider != kHistoryProvider || before == nullptr || !before->is_string()) continue;
      updates.emplace_back(row.id, before->get<std::string>(), kHistoryProvider);
    }
  }
  if (updates.empty()) return std::uint64_t{0};
  // Saved before any row changes, so the old provider of each moved row is on record even if an
  // update fails halfway. The caller's ledger takes the new rows only once the save succeeded.
  if (recorded != ledger["rows"]) {
    json next = ledger;
    next["rows"] = recorded;
    TSY_TRY(save_ledger(next));
    ledger = std::move(next);
  }
  TSY_ASSIGN_OR_RETURN(auto update,
                       prepare(db.get(), "UPDATE threads SET model_provider=?1 WHERE id=?2 AND model_provider=?3"));
  std::uint64_t changed = 0;
  for (const auto &[id, to, from] : updates) {
    TSY_ASSIGN_OR_RETURN(auto n, update_provider(db.get(), update.get(), to, id, from));
    changed += n;
  }
  return changed;
}

}  // namespace tessary::clients
