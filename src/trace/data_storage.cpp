/*
 * Moves the trace and log roots to an install root, with the replacement of the settings file as
 * the single commit point. storage_roots makes the plan; migrate_storage_to copies, reopens the
 * trace store on the copy and verifies while the old roots are still in use. finish_committed_move
 * then switches the running application over and removes the old files. As install_root_dir
 * answers none, the status is null and migrate_storage fails, so a move happens only through
 * migrate_storage_to with a given root.
 */
#include "trace/data_storage.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "store/state_files.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/record/trace_messages.hpp"
#include "trace/trace_store.hpp"

namespace tessary::trace {
namespace {

constexpr const char *kArchiveDirName = "legacy-data-backup";
constexpr const char *kBulkRootKey = "bulkStorageInstallRoot";

// An entry that is absent, not a string or empty counts as no recorded bulk root.
std::optional<fs::path> recorded_bulk_root(const store::Settings &settings) {
  auto bulk = settings.extras.find(kBulkRootKey);
  if (bulk == settings.extras.end() || !bulk->second.is_string()) return std::nullopt;
  std::string text = bulk->second.get<std::string>();
  if (text.empty()) return std::nullopt;
  return fs::path(text);
}

bool directory_exists(const fs::path &path) {
  std::error_code ec;
  // The error_code form makes a failed lookup count as absent instead of throwing.
  return fs::exists(path, ec);
}

// The settings after the move: the moved roots at their destinations and the install
// root recorded as the bulk root. Archive entries change nothing.
store::Settings settings_after_move(const store::Settings &current, const std::vector<store::StorageRootMove> &plan,
                                    const fs::path &install_root) {
  // Starting from a full copy carries over every setting the move does not touch.
  store::Settings next = current;
  next.extras[kBulkRootKey] = install_root.string();
  for (const store::StorageRootMove &entry : plan) {
    // A root that is not in the plan keeps its current setting, such as one placed outside the
    // default directories.
    if (entry.key == "traceRoot") next.trace_root = entry.destination.string();
    if (entry.key == "logRoot") next.log_root = entry.destination.string();
  }
  return next;
}

nlohmann::json migration_result(std::size_t pending, const fs::path &install_root, std::size_t files) {
  return {{"cleanupPending", pending}, {"destination", install_root.string()}, {"files", files}};
}

nlohmann::json complete_payload(const store::CopyProgress &progress, std::size_t pending) {
  // The totals also fill the processed fields, so the last report shows a full bar even when some
  // old files could not be removed; those appear only in cleanupPending.
  return {{"phase", "complete"},
          {"percent", 100},
          {"processedBytes", progress.total_bytes},
          {"totalBytes", progress.total_bytes},
          {"completedFiles", progress.total_files},
          {"totalFiles", progress.total_files},
          {"cleanupPending", pending}};
}

// Steps after the settings file was replaced. Nothing here can undo the move, so a
// result file that cannot be written is reported with the completed move as a warning
// instead of as a failure.
nlohmann::json finish_committed_move(StorageMoveHost &host, const store::Settings &next, const std::string &rendered,
                                     TraceStoreHandle reopened, const std::vector<store::StorageRootMove> &plan,
                                     const std::vector<store::MovedFile> &moved, const fs::path &install_root,
                                     store::CopyProgress &progress) {
  store::SettingsState &state = host.settings_state();
  // The settings in memory and the remembered file text change together to match the file just
  // written; a later move uses that text as the expected contents for its own replacement.
  state.settings = next;
  state.set_last_text(rendered);
  // The switch comes before the sources are removed, so the application no longer has its store
  // open on the old root when those files go.
  host.switch_trace_store(std::move(reopened));

  // Files left behind do not fail the move; their number goes into the result file, the last
  // progress report and the answer.
  std::size_t pending = store::remove_moved_sources(moved, plan, progress);
  nlohmann::json result = migration_result(pending, install_root, progress.total_files);
  Status written =
      store::replace_file_atomically(state.data_root() / "storage-migration-result.json", base::wire_json(result));
  if (progress.sink) progress.sink(complete_payload(progress, pending));
  nlohmann::json snapshot = host.state_snapshot();
  if (!written.ok()) {
    // The warning reaches only the returned snapshot, since the text for the result file was
    // rendered before its write failed.
    result["warning"] = kMigratedResultNotWrittenPrefix + written.error();
  }
  snapshot["storageMigrationResult"] = std::move(result);
  return snapshot;
}

}  // namespace

// This build is not installed as an application bundle, so there is no install
// location next to which bulk data could live.
std::optional<fs::path> install_root_dir() { return std::nullopt; }

std::vector<store::StorageRootMove> storage_roots(const fs::path &data_root, const store::Settings &settings,
                                                  const fs::path &install_root) {
  std::optional<fs::path> bulk = recorded_bulk_root(settings);
  std::vector<store::StorageRootMove> plan;
  struct Root {
    const char *key;
    const char *name;
    fs::path current;
  };
  for (const Root &root : {Root{"traceRoot", "traces", store::trace_root_dir(data_root, settings)},
                           Root{"logRoot", "logs", store::log_root_dir(data_root, settings)}}) {
    fs::path target = install_root / root.name;
    // A root already at its target needs no move. With data root /d, install root /i and no bulk
    // root, /d/traces is planned to go to /i/traces, while /i/traces and a root set to /x/traces
    // are both left out.
    if (root.current == target) continue;
    bool at_default_place = root.current == data_root / root.name || (bulk && root.current == *bulk / root.name);
    if (at_default_place) plan.push_back({root.key, root.current, target});
  }
  fs::path archive_target = install_root / kArchiveDirName;
  if (directory_exists(data_root / kArchiveDirName)) {
    // The empty key marks an archive: it matches neither root name in settings_after_move, so the
    // directory is copied without changing a root setting.
    plan.push_back({"", data_root / kArchiveDirName, archive_target});
  }
  // When the bulk root is the install root itself, its archive is already at the target and would
  // be copied onto itself.
  if (bulk && *bulk != install_root && directory_exists(*bulk / kArchiveDirName)) {
    plan.push_back({"", *bulk / kArchiveDirName, archive_target});
  }
  return plan;
}

Result<nlohmann::json> storage_migration_status(StorageMoveHost &host) {
  std::optional<fs::path> install_root = install_root_dir();
  if (!install_root) return nlohmann::json();
  store::SettingsState &state = host.settings_state();
  TSY_TRY(store::ensure_settings_unchanged(state));
  // The same planning as the real move decides the answer, so a destination is offered only when
  // there is something to move.
  if (storage_roots(state.data_root(), state.settings, *install_root).empty()) {
    return nlohmann::json();
  }
  return nlohmann::json{{"destination", install_root->string()}};
}

Result<nlohmann::json> migrate_storage(StorageMoveHost &host, const store::ProgressSink &sink) {
  std::optional<fs::path> install_root = install_root_dir();
  if (!install_root) return fail(kNoInstallLocation);
  return migrate_storage_to(host, *install_root, sink);
}

Result<nlohmann::json> migrate_storage_to(StorageMoveHost &host, const fs::path &install_root,
                                          const store::ProgressSink &sink) {
  store::SettingsState &state = host.settings_state();
  const fs::path &data_root = state.data_root();
  TSY_TRY(store::ensure_settings_unchanged(state));
  if (host.gateway_running()) return fail(kStopTraceBeforeMigration);
  // The stop's last removal of the journal ends before its folder is copied.
  (void)wait_for_lease_retirement(*host.trace_store(), kLeaseRetirementWait);
  // Remembered before the long copy and compared at the commit, so a settings file changed in the
  // meantime stops the move instead of being overwritten.
  std::string expected = state.last_text().value_or("");

  std::vector<store::StorageRootMove> plan = storage_roots(data_root, state.settings, install_root);
  // Nothing to move is a success: the answer is the plain snapshot without storageMigrationResult.
  if (plan.empty()) return host.state_snapshot();
  // The plan is checked before the install root is prepared and the first file is copied.
  TSY_TRY(store::check_roots_apart(plan));
  TSY_TRY(store::prepare_private_directory(data_root, install_root));

  store::CopyProgress progress;
  progress.sink = sink;
  Result<std::vector<store::MovedFile>> moved = store::copy_storage_roots(plan, data_root, progress);
  TSY_TRY(moved);
  // Only a copy is changed here; state.settings stays as it was until the commit, so an early
  // return leaves the application on its old roots.
  store::Settings next = settings_after_move(state.settings, plan, install_root);
  // The budget and the usage-only flag stay those of the current settings.
  TraceStorageSettings storage{state.settings.trace_warning_gb, state.settings.trace_auto_cleanup,
                               store::trace_usage_only(state.settings)};
  // Opening the store on the new root before the commit means that a copy which cannot be opened
  // ends the move while the old settings still stand.
  Result<TraceStoreHandle> reopened =
      reopen_trace_store(host.trace_store(), store::trace_root_dir(data_root, next), data_root, storage);
  TSY_TRY(reopened);
  std::string rendered = store::render_settings_document(next);
  // This runs after the reopen and directly before the commit, the last point where a mismatch can
  // still stop the move with the settings file untouched.
  TSY_TRY(store::verify_moved_files(*moved, progress));

  // The commit point: from here on the application uses the new roots.
  TSY_TRY(store::replace_file_if_unchanged(state.settings_path(), expected, rendered));
  return finish_committed_move(host, next, rendered, std::move(*reopened), plan, *moved, install_root, progress);
}

}  // namespace tessary::trace
