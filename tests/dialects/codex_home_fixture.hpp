#pragma once
// Builds a Codex home for tests: rollout files copied from tests/data/codex_home and a
// state database that indexes them by thread id.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "support/test_home.hpp"

namespace tessary::testing {

// Writes <home>/<db_name> with a "threads" table holding the given (id, rollout path) rows.
inline void write_codex_state_db(const std::filesystem::path &home,
                                 const std::vector<std::pair<std::string, std::string>> &rows,
                                 const std::string &db_name = "state_5.sqlite") {
  std::filesystem::create_directories(home);
  sqlite3 *db = nullptr;
  sqlite3_open((home / db_name).c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS threads (id TEXT PRIMARY KEY, rollout_path TEXT)", nullptr, nullptr,
               nullptr);
  for (const auto &[id, path] : rows) {
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO threads (id, rollout_path) VALUES (?1, ?2)", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

// Copies a rollout fixture into <home>/sessions/2026/12/12/ and indexes it for `thread`.
inline std::filesystem::path install_rollout(const std::filesystem::path &home, const std::string &fixture,
                                             const std::string &thread) {
  const auto target = home / "sessions" / "2026" / "12" / "12" / ("rollout-" + thread + ".jsonl");
  write_file(target, read_file(test_data("codex_home/" + fixture)));
  write_codex_state_db(home, {{thread, target.string()}});
  return target;
}

}  // namespace tessary::testing
