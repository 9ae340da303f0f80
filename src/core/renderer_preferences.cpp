/*
 * Carries the older front end's stored preferences over to the current one. A valid backup in the
 * data root is used first; without one, a child process reads the old database, and its checked
 * answer is saved as the backup when it found data. The values then reach the page through a
 * generated script that fills its local storage. One entry point runs at start and records the
 * outcome in the state, the other answers a request and returns errors to its caller. Both hold
 * the state's lock just to copy their inputs or record the outcome, not while the child process
 * runs.
 */
#include "core/renderer_preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/script_json.hpp"
#include "clients/codex/codex_config.hpp"
#include "core/renderer_preference_rules.hpp"
#include "platform/child_process.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"
#include "platform/paths.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The worker's answer is at most 256 KiB; the backup holds it as printed.
constexpr std::size_t kMaxWorkerOutput = 256 * 1024;
// Output of up to 262144 bytes is accepted from the worker and 262145 here, so a backup is not
// refused for its size on a later start.
constexpr std::size_t kMaxBackupBytes = kMaxWorkerOutput + 1;

// The origins the front end is served from: the window shell's asset protocol and its
// plain-http localhost form.
constexpr const char *kFrontEndOrigins[] = {"tessary://localhost", "http://tessary.localhost"};

// The backup as found, or nothing when there is none.
Result<std::optional<json>> read_backup(const fs::path &backup, const std::vector<std::string> &keys) {
  struct stat info {};
  if (::lstat(backup.c_str(), &info) != 0) {
    // Only a missing file means "no backup". Any other error stops the migration, as treating it
    // as missing would start the worker again.
    if (errno == ENOENT) return std::optional<json>();
    return fail(kPreferenceBackupUnreadable);
  }
  // Checked before opening, so a link, a directory or an oversized file is refused without being
  // read.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxBackupBytes)
    return fail(kPreferenceBackupTypeInvalid);
  auto bytes = platform::read_bytes_nofollow(backup);
  if (!bytes) return fail(kPreferenceBackupUnreadable);
  // The file may have grown since lstat, so the bytes actually read are measured again.
  if (bytes->size() > kMaxBackupBytes) return fail(kPreferenceBackupTypeInvalid);
  auto document = base::try_parse_json(*bytes);
  if (!document) return fail(kPreferenceBackupCorrupt);
  if (!document->is_object()) return fail(kPreferenceBackupInvalid);
  // Keys no longer asked for (a moved Codex configuration) are dropped, not refused.
  if (auto values = document->find("values"); values != document->end() && values->is_object()) {
    // erase returns the next entry, so the iterator advances by hand only when an entry stays.
    for (auto it = values->begin(); it != values->end();) {
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
        it = values->erase(it);
      else
        ++it;
    }
  }
  // Must follow the removal above, because validation refuses a key that was not requested.
  TSY_TRY(validate_preference_result(*document, keys));
  return std::optional<json>(std::move(*document));
}

// The worker's output line as printed, once it ended in time with success.
Result<std::string> run_worker(const fs::path &database, const std::vector<std::string> &keys,
                               const PreferenceWorker &worker) {
  platform::ChildSpec spec;
  spec.argv = {worker.executable.string(), "--legacy-renderer-worker", database.string(), "--renderer-keys",
               base::wire_json(json(keys))};
  // One byte over the maximum, so that output of exactly 262144 bytes is not cut off while a
  // longer one can still be recognised and refused.
  spec.output_limit = kMaxWorkerOutput + 1;
  spec.timeout = worker.time_limit;
  auto ran = platform::run_child(spec);
  if (!ran) return fail(kPreferenceWorkerStartFailed);
  // Tested before the exit code so that a timeout keeps its own message.
  if (ran->timed_out) return fail(kOldPreferencesReadTimeout);
  if (ran->exit_code != 0 || ran->output_truncated || ran->standard_output.size() > kMaxWorkerOutput)
    return fail(kOldPreferencesReadFailed);
  return std::move(ran->standard_output);
}

// Keeps the worker's bytes as the backup; never replaces a backup that appeared
// meanwhile.
Status write_backup(const fs::path &data_root, const std::string &bytes) {
  const fs::path temp = data_root / kRendererPreferenceBackupTemp;
  const fs::path backup = data_root / kRendererPreferenceBackup;
  // O_EXCL makes this fail when the temporary name already exists, so a file of that name is never
  // overwritten. Mode 0600 gives access to the owner alone.
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(kPreferenceBackupSaveFailed);
  // Contents are written and synced before the backup name exists, so that name does not appear on
  // a half-written file.
  if (!platform::write_all(fd.get(), bytes) || !platform::full_sync_fd(fd.get())) {
    fd.reset();
    // A temporary file left here would refuse every later attempt.
    ::unlink(temp.c_str());
    return fail(kPreferenceBackupWriteFailed);
  }
  fd.reset();
  // A hard link is created only where no entry exists: a backup that appeared since we
  // looked stays as it is.
  const bool linked = ::link(temp.c_str(), backup.c_str()) == 0;
  // Saved at once because the unlink below may change errno.
  const int link_error = errno;
  // Needed after success too: the contents live on under the backup name, and the temporary name
  // would block the next exclusive open.
  const bool temp_removed = ::unlink(temp.c_str()) == 0;
  if (!linked) {
    if (!temp_removed) return fail(kPreferenceBackupTempLeft);
    if (link_error == EEXIST) return fail(kPreferenceBackupChanged);
    return fail(kPreferenceBackupWriteFailed);
  }
  // Syncing the file does not cover its new directory entry, so the directory is synced as well.
  if (!platform::sync_directory(data_root)) return fail(kPreferenceBackupWriteFailed);
  return ok_status();
}

// Whether the worker would answer "absent" without looking further: every key is one
// it accepts and the database folder does not exist (reached without a link). Most
// installations never had the older front end; they start no process for it.
bool surely_absent(const fs::path &database, const std::vector<std::string> &keys) {
  // False means only that the worker has to be asked, not that old data exists; a failed check
  // below therefore gives false as well.
  if (keys.size() > 512 || !std::all_of(keys.begin(), keys.end(), is_migratable_preference_key)) return false;
  if (!check_preference_dir(database)) return false;
  struct stat info {};
  // errno has meaning only after lstat failed, and an error other than ENOENT does not prove
  // absence.
  return ::lstat(database.c_str(), &info) != 0 && errno == ENOENT;
}

// Has the form of the worker's own answer, so callers need not know whether a process ran.
json absent_result() { return {{"status", "absent"}, {"values", json::object()}, {"version", 1}}; }

// validate_preference_result does not accept "failed", so this document can come neither from a
// worker nor from a backup.
json failed_result() { return {{"status", "failed"}, {"values", json::object()}, {"version", 1}}; }

}  // namespace

// Reads the shared state, so it is called with the lock held. In an isolated run the Codex home is
// looked for under the data root.
std::vector<std::string> renderer_preference_keys(const Dadod &state) {
  const fs::path codex_home = platform::codex_home_dir(isolation_root(state));
  return renderer_preference_keys_for(clients::codex_config_path(codex_home));
}

Result<json> migrate_legacy_renderer_preferences(const fs::path &data_root, const std::vector<std::string> &keys,
                                                 const PreferenceWorker &worker) {
  const fs::path backup = data_root / kRendererPreferenceBackup;
  // Covers the data root's components and the backup itself, before anything is read or written
  // there.
  TSY_TRY(check_preference_dir(backup));
  TSY_ASSIGN_OR_RETURN(auto kept, read_backup(backup, keys));
  // An existing backup settles the matter: the old database is not read again, even if it has
  // changed since.
  if (kept.has_value()) return std::move(*kept);

  const fs::path database = data_root / "Local Storage" / "leveldb";
  if (surely_absent(database, keys)) return absent_result();
  TSY_ASSIGN_OR_RETURN(auto output, run_worker(database, keys, worker));
  auto result = base::try_parse_json(output);
  if (!result) return fail(kPreferenceMigrationResultInvalid);
  // Validation comes before saving, so bytes that break the rules do not become the backup.
  TSY_TRY(validate_preference_result(*result, keys));
  // "absent" is not saved, so a later start looks again. For "read", a failed save fails the whole
  // migration.
  if (base::json_text_member(*result, "status") == "read") TSY_TRY(write_backup(data_root, output));
  return std::move(*result);
}

json migrate_renderer_preferences_at_start(SharedPilot &pilot, const PreferenceWorker &worker) {
  fs::path data_root;
  std::vector<std::string> keys;
  {
    // Released before the migration, since the worker may run up to its time limit and would block
    // every other user of the state.
    std::lock_guard lock(pilot.mutex);
    data_root = pilot.state->data_root;
    keys = renderer_preference_keys(*pilot.state);
  }
  auto migrated = migrate_legacy_renderer_preferences(data_root, keys, worker);
  if (!migrated) std::cerr << migrated.error() << "\n";
  // A failure does not stop the start: it becomes a "failed" document without values, and the
  // reason is stored beside it.
  json result = migrated ? std::move(*migrated) : failed_result();
  std::lock_guard lock(pilot.mutex);
  pilot.state->legacy_renderer_preferences = result;
  pilot.state->legacy_renderer_preferences_error =
      migrated ? std::nullopt : std::optional<std::string>(migrated.error());
  return result;
}

std::string renderer_preferences_boot_script(const json &result) {
  const json *values = base::json_member(result, "values");
  // Only "read" seals. After "absent" or "failed" the script has no marker to set, so a later
  // start can still carry values over.
  const json payload = {{"seal", base::json_text_member(result, "status") == "read"},
                        {"values", values != nullptr && values->is_object() ? *values : json::object()}};
  // The values become part of script source, so they are encoded for that use and not as plain
  // JSON.
  std::string script = "(function () {\n  var payload = " + base::script_safe_json(payload) + ";\n";
  script += "  var marker = " + base::wire_json(kRendererMigrationMarker) + ";\n";
  script += "  var origins = " +
            base::wire_json(json(std::vector<std::string>(std::begin(kFrontEndOrigins), std::end(kFrontEndOrigins)))) +
            ";\n";
  // Runs only in the top window of a front-end page. A key that already has a value keeps it, so
  // choices made in the current front end win. If storage throws midway, the values already set
  // stay, the marker is not set, and the next run fills in the rest.
  script += R"JS(  try {
    if (window.top !== window.self) return;
    // Built from its parts: custom schemes have no serialisable origin everywhere.
    var place = window.location;
    if (origins.indexOf(place.protocol + "//" + place.host) < 0) return;
    var path = place.pathname;
    if (path !== "" && path !== "/" && path !== "/index.html") return;
    var storage = window.localStorage;
    if (storage.getItem(marker) === "done") return;
    Object.keys(payload.values).forEach(function (key) {
      if (storage.getItem(key) === null) storage.setItem(key, payload.values[key]);
    });
    // Sealed only once every value is in place; a storage error leaves it for a later start.
    if (payload.seal === true) storage.setItem(marker, "done");
  } catch (error) {
  }
})();
)JS";
  return script;
}

Result<json> legacy_renderer_preferences_answer(SharedPilot &pilot, const PreferenceWorker &worker) {
  fs::path data_root;
  std::vector<std::string> keys;
  {
    std::lock_guard lock(pilot.mutex);
    data_root = pilot.state->data_root;
    keys = renderer_preference_keys(*pilot.state);
  }
  // Unlike the call at start, this passes an error to the caller and leaves the outcome recorded
  // in the state as it was.
  TSY_ASSIGN_OR_RETURN(auto result, migrate_legacy_renderer_preferences(data_root, keys, worker));
  json answer = std::move(result);
  // The script uses only "status" and "values", so adding this member to the same document does
  // not affect it.
  answer["initializationScript"] = renderer_preferences_boot_script(answer);
  return answer;
}

}  // namespace tessary::core
