/*
 * Moves Codex conversations to the shared history provider, or back, in their session files and
 * state databases. A run loads the ledger, handles the files, then the databases, and finally
 * saves the settings and returns the counters. The HistoryMigration object holds the ledger and
 * counters that both steps update. For a file, the original line reaches the ledger on disk before
 * the file is rewritten, so an interrupted run can still be undone.
 */
#include "clients/codex/codex_history_migration.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "clients/codex/codex_history_ledger.hpp"
#include "clients/codex/codex_session_files.hpp"
#include "clients/codex/codex_state_rows.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One run raises either the migrated or the restored counts, depending on its direction; the
// skipped counts serve both and decide whether a restore is still pending.
struct Counters {
  std::uint64_t migrated_files = 0;
  std::uint64_t migrated_rows = 0;
  std::uint64_t restored_files = 0;
  std::uint64_t restored_rows = 0;
  std::uint64_t skipped_files = 0;
  std::uint64_t skipped_dbs = 0;

  json to_json() const {
    return json{{"migratedJsonlFiles", migrated_files},     {"migratedStateRows", migrated_rows},
                {"restoredJsonlFiles", restored_files},     {"restoredStateRows", restored_rows},
                {"skippedLockedJsonlFiles", skipped_files}, {"skippedLockedStateDbs", skipped_dbs}};
  }
};

class HistoryMigration {
 public:
  HistoryMigration(const ClientWiringState &state, json ledger, bool restore)
      : state_(state), ledger_(std::move(ledger)), restore_(restore) {}

  // The list is complete before the first file is rewritten. An error here, such as a failed
  // backup or ledger save, ends the run before the databases; a failed rewrite is merely counted.
  Status move_files() {
    std::vector<fs::path> files;
    for (const char *dir : {"sessions", "archived_sessions"})
      TSY_TRY(collect_jsonl_files(state_.codex_home / dir, files));
    for (const auto &path : files) TSY_TRY(restore_ ? restore_file(path) : migrate_file(path));
    return ok_status();
  }

  // Has no status to return: a database that cannot be moved is counted as skipped and the next
  // one is still tried.
  void move_databases() {
    std::vector<fs::path> databases;
    std::error_code ec;
    for (fs::directory_iterator it(state_.codex_home, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code kind_ec;
      // symlink_status does not follow links, so a link named like a state database is passed
      // over.
      if (name.starts_with("state_") && name.ends_with(".sqlite") && fs::is_regular_file(it->symlink_status(kind_ec)) &&
          !kind_ec)
        databases.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting makes runs handle the databases in the
    // same sequence.
    std::sort(databases.begin(), databases.end());
    const HistoryLedgerSaver save = [&](const json &ledger) { return write_history_ledger(state_.data_dir, ledger); };
    for (const auto &database : databases) {
      // The time in the name keeps backups of separate runs apart, unlike the session file
      // backups, which reuse one name per path.
      const fs::path backup = state_.data_dir / ("history-db-backup-" + std::to_string(base::now_unix_ms()) + "-" +
                                                 database.filename().string());
      auto moved = move_state_database_rows(database, backup, restore_, ledger_, save);
      if (!moved.ok()) {
        ++counters_.skipped_dbs;
      } else {
        (restore_ ? counters_.restored_rows : counters_.migrated_rows) += *moved;
      }
    }
  }

  const Counters &counters() const { return counters_; }

 private:
  // generic_string uses forward slashes on every platform, so ledger keys look like
  // "sessions/a.jsonl" on Windows too.
  std::string relative_key(const fs::path &path) const {
    return path.lexically_relative(state_.codex_home).generic_string();
  }

  Status save_ledger() { return write_history_ledger(state_.data_dir, ledger_); }

  // Hashing the full path gives files of equal name in different directories their own backups. A
  // second backup of the same path replaces the first.
  Status back_up_file(const fs::path &path) {
    const fs::path dir = state_.data_dir / "history-jsonl-backup";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec)
      fs::copy_file(path, dir / (base::sha256_hex(path.string()) + ".jsonl"), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    return ok_status();
  }

  // A file Codex holds or changed meanwhile keeps its text and counts as skipped.
  bool rewrite(const fs::path &path, const SessionFirstLine &first, const json &record, std::uint64_t &counter) {
    // A rewrite that fails for whatever reason counts as skipped; the result tells restore_file
    // whether it may drop the ledger entry.
    const bool replaced = rewrite_session_first_line(path, first, base::wire_json(record)).ok();
    ++(replaced ? counter : counters_.skipped_files);
    return replaced;
  }

  Status migrate_file(const fs::path &path) {
    auto first = read_session_first_line(path);
    if (!first || !base::json_member_or_null(first->record, "payload").is_object()) return ok_status();
    if (session_provider(first->record) == kHistoryProvider) return ok_status();
    const std::string key = relative_key(path);
    // The order matters: backup, ledger entry, saved ledger, then rewrite. A file already in the
    // ledger keeps its first line and gets no new backup, since its present text may come from a
    // later state.
    if (!ledger_["files"].contains(key)) {
      TSY_TRY(back_up_file(path));
      ledger_["files"][key] = json{{"line", first->line}};
      TSY_TRY(save_ledger());
    }
    json record = first->record;
    record["payload"]["model_provider"] = kHistoryProvider;
    rewrite(path, *first, record, counters_.migrated_files);
    return ok_status();
  }

  Status restore_file(const fs::path &path) {
    const std::string key = relative_key(path);
    const json *entry = base::json_member(ledger_["files"], key);
    if (entry == nullptr) return ok_status();
    const json *line = base::json_member(*entry, "line");
    if (line == nullptr || !line->is_string()) return fail(kHistoryLedgerCorrupt);
    auto first = read_session_first_line(path);
    if (!first || !base::json_member_or_null(first->record, "payload").is_object()) return ok_status();
    // The conversation was moved to another provider since, so that choice stays. The ledger entry
    // stays as well, and the skip marks the restore as pending.
    if (session_provider(first->record) != kHistoryProvider) {
      ++counters_.skipped_files;
      return ok_status();
    }
    TSY_ASSIGN_OR_RETURN(auto recorded, base::parse_json(line->get_ref<const std::string &>()));
    json record = first->record;
    // Just the provider is taken from the recorded line, so other changes made to the first line
    // since then survive. If the recorded line named no provider, the key is removed rather than
    // left empty.
    const json *provider = base::json_path(recorded, "/payload/model_provider");
    if (provider != nullptr) {
      record["payload"]["model_provider"] = *provider;
    } else {
      record["payload"].erase("model_provider");
    }
    // The entry goes only after a successful rewrite, so a later restore can retry a skipped file.
    if (!rewrite(path, *first, record, counters_.restored_files)) return ok_status();
    ledger_["files"].erase(key);
    return save_ledger();
  }

  const ClientWiringState &state_;
  json ledger_;
  bool restore_;
  Counters counters_;
};

}  // namespace

Result<json> migrate_codex_history_provider(const ClientWiringState &state, store::SettingsState &settings,
                                            bool restore) {
  TSY_ASSIGN_OR_RETURN(auto ledger, read_history_ledger(state.data_dir));
  HistoryMigration migration(state, std::move(ledger), restore);
  TSY_TRY(migration.move_files());
  migration.move_databases();

  const Counters &counters = migration.counters();
  json &enhancements = settings.settings.codex_enhancements;
  if (!enhancements.is_object()) enhancements = json::object();
  // Assigned on each run that gets this far: a migration or a complete restore clears the flag,
  // and one skipped file or database during a restore sets it.
  enhancements["pendingHistoryRestore"] = restore && (counters.skipped_files != 0 || counters.skipped_dbs != 0);
  TSY_TRY(store::save_settings(settings));
  return counters.to_json();
}

}  // namespace tessary::clients
