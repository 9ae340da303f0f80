// Codex's rollout files, read to rebuild a compacted conversation: any file contents
// give the context, nothing, or a failure.
//
// Input: the opaque compaction content to look for, a line feed, then the rollout file.
#include "dialects/codex_history.hpp"

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "fuzz_support.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

namespace {

constexpr const char *kThread = "thread-1";

// A Codex home whose state database indexes one rollout file for kThread.
std::filesystem::path prepare_home() {
  const auto home = fuzzing::scratch().path() / ".codex";
  const auto rollout = home / "sessions" / "2026" / "12" / "12" / (std::string("rollout-") + kThread + ".jsonl");
  std::filesystem::create_directories(rollout.parent_path());
  sqlite3 *db = nullptr;
  if (sqlite3_open((home / "state_5.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO threads VALUES (?1, ?2)", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, kThread, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, rollout.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rollout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::filesystem::path rollout = prepare_home();
  const auto home = fuzzing::scratch().path() / ".codex";
  auto parts = fuzzing::split_parts(fuzzing::as_text(data, size), "\n", 2);
  const std::string_view opaque = parts[0];
  const std::string_view file = parts.size() > 1 ? parts[1] : std::string_view();

  // Rewritten under a new inode each time, as a fresh rollout would be.
  std::filesystem::remove(rollout);
  fuzzing::write_file(rollout, file);
  (void)dialects::codex_checkpoint_for_session(home, kThread, opaque, false);
  auto found = dialects::codex_checkpoint_for_session(home, kThread, opaque, true);
  if (found.ok() && *found) {
    for (const auto &item : (*found)->context) (void)item.dump();
  }

  std::istringstream in{std::string(file)};
  std::string line;
  for (;;) {
    auto read = dialects::read_rollout_line(in, line);
    if (!read.ok() || !*read) break;
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.contains("payload")) {
      (void)dialects::codex_replacement_history(record["payload"]);
    }
  }
  return 0;
}
