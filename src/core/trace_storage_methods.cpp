/*
 * Turns requests about recording, storage folders and dashboard looks into changed settings and a
 * trace store that matches them. Policy and directory options are checked as a whole before the
 * settings are touched. A policy change is saved first and then carried into the open store under
 * the store's mutex. A directory change runs the other way round: folders and a reopened store are
 * prepared, the settings file is replaced, and after that the state in memory is switched.
 * Deleting details or usage goes through the write lease and first checks that the index is
 * unchanged.
 */
#include "core/trace_storage_methods.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/lexical_paths.hpp"
#include "base/time_text.hpp"
#include "clients/claude/claude_home.hpp"
#include "clients/claude/claude_provider.hpp"
#include "core/state_snapshot.hpp"
#include "dashboard/dashboard_messages.hpp"
#include "platform/environment.hpp"
#include "platform/full_sync.hpp"
#include "store/config_dirs.hpp"
#include "store/settings_state.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/detail_cleanup.hpp"
#include "trace/writer/write_lease_scope.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kUsageOnlyExtra = "traceUsageOnly";
constexpr const char *kDetailLimitExtra = "traceDetailLimitGB";

// ---- storage policy -------------------------------------------------------------------

struct PolicyOptions {
  // Empty means the option was not given, so with_policy leaves the saved setting alone; false is
  // a real request to record details again.
  std::optional<bool> usage_only;
  bool clear_details = false;
  std::optional<double> limit_gb;
  std::optional<bool> auto_cleanup;
  bool clear_usage = false;
  bool touches_cleanup = false;  // "limitGB" or "autoCleanup" was given, whatever its value
};

// Checks options against each other as well as one by one, and the first failure ends the call.
// The current settings are needed because clearDetails depends on the recording mode that will
// hold once this request is applied.
Result<PolicyOptions> read_policy_options(const json &options, const store::Settings &settings) {
  PolicyOptions read;
  for (const char *name : {"usageOnly", "clearDetails"}) {
    const json *member = base::json_member(options, name);
    if (member != nullptr && !member->is_boolean()) return fail(kInvalidDetailOption);
  }
  if (const json *usage_only = base::json_member(options, "usageOnly")) read.usage_only = usage_only->get<bool>();
  read.clear_details = base::json_member_or_null(options, "clearDetails") == true;
  if (const json *limit = base::json_member(options, "limitGB")) {
    if (!limit->is_number()) return fail(kInvalidCapacity);
    const double value = limit->get<double>();
    if (!std::isfinite(value) || value < 0) return fail(kInvalidCapacity);
    read.limit_gb = value == 0 ? 0.0 : value;  // -0 counts as 0
  }
  // The requested mode counts before the saved one: clearDetails with usageOnly false is refused
  // even if the saved settings are usage-only, and clearDetails alone passes if they are.
  if (read.clear_details && !read.usage_only.value_or(store::trace_usage_only(settings)))
    return fail(kUsageOnlyBeforeClear);
  if (const json *clear_usage = base::json_member(options, "clearUsage")) {
    if (!clear_usage->is_boolean()) return fail(dashboard::kUsageCleanupOptionInvalid);
    read.clear_usage = clear_usage->get<bool>();
  }
  // An empty optional is unequal to 0.0, so clearUsage is refused both with a limit of 5 and with
  // no limitGB at all; it must come with an explicit 0 in the same request.
  if (read.clear_usage && read.limit_gb != 0.0) return fail(kUsageClearNeedsZero);
  // A value that is not a boolean is passed over without an error and leaves the saved setting as
  // it is, yet its presence still sets touches_cleanup and so makes the caller run the deferred
  // cleanup.
  const json *auto_cleanup = base::json_member(options, "autoCleanup");
  if (auto_cleanup != nullptr && auto_cleanup->is_boolean()) read.auto_cleanup = auto_cleanup->get<bool>();
  read.touches_cleanup = base::json_member(options, "limitGB") != nullptr || auto_cleanup != nullptr;
  return read;
}

// Works on its own copy, so the settings in memory stay as they are until the caller commits the
// result. The usageOnly step runs before the limitGB step: with both given, a limitGB of 0 still
// ends as trace_warning_gb 0.
store::Settings with_policy(store::Settings next, const PolicyOptions &options) {
  if (options.usage_only) {
    if (next.trace_warning_gb == 0) next.trace_warning_gb = store::trace_detail_limit_gb(next);
    next.extras[kUsageOnlyExtra] = *options.usage_only;
  }
  if (options.limit_gb) {
    const double limit = *options.limit_gb;
    // Has to run before trace_warning_gb is overwritten. A limit of 5 is stored in both places;
    // for 0 the extra takes what trace_detail_limit_gb answers while the former trace_warning_gb
    // is still in place, and only then does that field become 0.
    next.extras[kDetailLimitExtra] = limit > 0 ? limit : store::trace_detail_limit_gb(next);
    next.trace_warning_gb = limit;
  }
  if (options.auto_cleanup) next.trace_auto_cleanup = *options.auto_cleanup;
  return next;
}

// Every session keeps its entry, without usage; the index notes when usage was reset.
Status clear_recorded_usage(trace::TraceStore &store) {
  // Runs before the first edit, so an index that no longer matches ends the call with the entries
  // untouched. The caller must hold the store's mutex and the write lease.
  TSY_TRY(trace::ensure_index_unchanged(store));
  trace::clear_usage_only(store);
  store.index["usageResetAt"] = base::now_unix_ms();
  for (std::size_t i = 0; i < store.sessions.size(); ++i) {
    // An entry that is not an object has no members to reset and stays as it is.
    if (!store.sessions.fields(i).is_object()) continue;
    auto entry = store.sessions.edit(i);
    (*entry)["nativeUsage"] = json::array();
    (*entry)["usageByModel"] = json::object();
    (*entry)["dailyUsage"] = json::object();
    (*entry)["totalTokens"] = 0;
  }
  // Usage recomputed from the logs would bring the cleared figures back.
  store.usage_cache_overlay.clear();
  return trace::save_trace_index(store);
}

// ---- directories ----------------------------------------------------------------------

struct DirectoryChange {
  std::string key;
  fs::path path;
};

// Resolves the directory from the environment, the isolation root and the configured text
// together. Callers compare its result with a chosen path to tell whether the Claude directory
// really changes.
fs::path present_claude_dir(const Dadod &state, std::string_view configured) {
  return clients::claude_config_dir(platform::Environment::current(), isolation_root(state), configured);
}

const char *default_name(std::string_view key) {
  if (key == "traceRoot") return "traces";
  if (key == "logRoot") return "logs";
  return "claude";
}

// Claude Code reads CLAUDE_CONFIG_DIR before anything we write; a chosen directory
// that differs from it would never be used.
Status check_claude_variable(const fs::path &chosen) {
  const std::optional<std::string> variable = platform::Environment::current().get("CLAUDE_CONFIG_DIR");
  if (!variable || base::trim_ascii(*variable).empty()) return ok_status();
  // Both sides are normalised before the comparison, so a different spelling of the same path is
  // no conflict. A variable that cannot be read as an absolute path is refused, as there is
  // nothing to compare with.
  const std::optional<fs::path> named = base::normalize_absolute_path(*variable);
  if (!named) return fail(kClaudeEnvNotAbsolute);
  if (base::normalize_absolute_path(chosen.string()) != named) {
    std::string message = kClaudeEnvWins;
    // The message text must contain "{}": without it find returns npos and replace throws
    // std::out_of_range.
    message.replace(message.find("{}"), 2, named->string());
    return fail(message);
  }
  return ok_status();
}

// Goes through the keys in a fixed order, whatever their order in the request, and the first bad
// value ends the call before a directory is made. Keys outside this list are ignored, so a request
// holding nothing else ends in kNoDirectoryChange.
Result<std::vector<DirectoryChange>> read_directory_changes(const Dadod &state, const json &options) {
  std::vector<DirectoryChange> changes;
  for (const char *key : {"traceRoot", "logRoot", "claudeConfigDir"}) {
    const json *member = base::json_member(options, key);
    if (member == nullptr) continue;
    if (!member->is_string()) return fail(kInvalidDirectory);
    std::string chosen = member->get<std::string>();
    const bool claude = std::string_view(key) == "claudeConfigDir";
    // A blank text asks for the directory that applies with nothing configured. It is resolved
    // here, so that the validation and the comparison with the environment variable see a real
    // path.
    if (claude && base::trim_ascii(chosen).empty()) chosen = present_claude_dir(state, "").string();
    TSY_ASSIGN_OR_RETURN(auto path, store::validate_client_config_dir(state.data_root, chosen, default_name(key)));
    if (claude && !state.isolated) TSY_TRY(check_claude_variable(path));
    changes.push_back({key, std::move(path)});
  }
  if (changes.empty()) return fail(kNoDirectoryChange);
  return changes;
}

// The directories a failed switch made are taken away again, newest first.
struct CreatedDirectories {
  // Holds only directories this attempt made itself, parents before children. The destructor walks
  // it backwards because fs::remove takes a directory only when it is empty; one that has been
  // filled meanwhile stays, and the error is dropped.
  std::vector<fs::path> made;
  bool keep = false;
  ~CreatedDirectories() {
    if (keep) return;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);
    }
  }
};

// The path is a real directory with no link on the way, and in an isolated run it lies
// inside the root once both are resolved.
Status check_created_directory(const Dadod &state, const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto canonical, store::path_is_canonical(path));
  if (!canonical) return fail(store::kConfigDirNoLinks);
  if (!state.isolated) return ok_status();
  std::error_code ec;
  // If the first lookup fails, ec stays set and the second is skipped, so one test below covers a
  // failure of either. Resolving both sides keeps a root that is itself reached through a link
  // from looking like a different place.
  const fs::path resolved = fs::canonical(path, ec);
  const fs::path root = ec ? fs::path() : fs::canonical(state.data_root, ec);
  if (ec || !base::path_is_at_or_under(resolved, root)) return fail(store::kConfigDirNoLinks);
  return ok_status();
}

Status create_directory_chain(const Dadod &state, const fs::path &path, CreatedDirectories &created) {
  std::vector<fs::path> missing;
  // Climbs to the nearest entry that exists. lstat does not follow links, so a dangling link
  // counts as existing and is left for the later checks. With only /data present, /data/a/b gives
  // the list /data/a/b, /data/a, and the loop below makes them in reverse.
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return platform::os_error(errno);
    missing.push_back(at);
    if (at.parent_path() == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Each level is validated again right before it is made, since the file system may have
    // changed after the options were read.
    TSY_TRY(store::validate_client_config_dir(state.data_root, it->string(), ""));
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Someone else made this level in the meantime. It is not recorded in created, so a failed
      // switch will not remove it.
      if (errno == EEXIST) continue;
      return platform::os_error(errno);
    }
    created.made.push_back(*it);
  }
  return check_created_directory(state, path);
}

// The trace writer keeps its lock files and the sessions' logs in the trace folder:
// in a folder of another user, that user could replace or read them.
Status check_trace_folder_owner(const fs::path &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return platform::os_error(errno);
  // Files are created under the effective user id, so that is the one compared. The folder must
  // exist by now, which is why this runs after create_directory_chain.
  if (st.st_uid != ::geteuid()) return fail(kTraceDirNotOwned);
  return ok_status();
}

// Does whatever can fail before it assigns to the state: directories, reopened store and settings
// file come first. An early return lets created remove the new directories. trace_changed decides
// whether the store is reopened; the settings are written either way.
Result<json> switch_directories(Dadod &state, const std::vector<DirectoryChange> &changes, bool trace_changed) {
  CreatedDirectories created;
  for (const DirectoryChange &change : changes) {
    TSY_TRY(create_directory_chain(state, change.path, created));
    if (change.key == "traceRoot") TSY_TRY(check_trace_folder_owner(change.path));
  }

  store::Settings next = state.settings.settings;
  for (const DirectoryChange &change : changes) {
    if (change.key == "traceRoot")
      next.trace_root = change.path.string();
    else if (change.key == "logRoot")
      next.log_root = change.path.string();
    else
      next.claude_config_dir = change.path.string();
  }

  trace::TraceStoreHandle reopened;
  if (trace_changed) {
    // The storage settings come from next, so the reopened store starts with the values that are
    // about to be saved.
    trace::TraceStorageSettings storage{next.trace_warning_gb, next.trace_auto_cleanup, store::trace_usage_only(next)};
    TSY_ASSIGN_OR_RETURN(auto fresh,
                         trace::reopen_trace_store(state.trace_store, store::trace_root_dir(state.data_root, next),
                                                   state.data_root, storage));
    reopened = std::move(fresh);
  }
  const std::string text = store::render_settings_document(next);
  const std::optional<std::string> remembered = state.settings.last_text();
  // Making directories and reopening the store takes time, so the file is compared again with the
  // text last seen. The replace gets that same text as its condition, which covers a change
  // between this read and the write.
  TSY_ASSIGN_OR_RETURN(auto on_disk, store::read_state_file(state.settings.settings_path()));
  if (on_disk != remembered) return fail(kSettingsChangedDuringCheck);
  TSY_TRY(store::replace_file_if_unchanged(state.settings.settings_path(), remembered.value_or(""), text));

  // The new settings are on disk from here on, so the directories must survive even if building
  // the snapshot fails.
  created.keep = true;
  state.settings.settings = std::move(next);
  state.settings.set_last_text(text);
  if (reopened) {
    // The running dashboard server was started on the old store, so it goes before the store is
    // switched.
    clear_dashboard_server(state);
    switch_pilot_trace_store(state, std::move(reopened));
  }
  return build_state_snapshot(state);
}

// ---- appearance -----------------------------------------------------------------------

// A hand-edited settings file may hold anything here; the look starts over from an
// object then.
json &appearance_object(store::Settings &settings) {
  if (!settings.trace_appearance.is_object()) settings.trace_appearance = json::object();
  return settings.trace_appearance;
}

}  // namespace

Result<json> set_trace_storage_policy(Dadod &state, const json &options) {
  TSY_ASSIGN_OR_RETURN(auto read, read_policy_options(options, state.settings.settings));
  TSY_TRY(store::commit_settings(state.settings, with_policy(state.settings.settings, read)));
  const store::Settings &settings = state.settings.settings;

  // Taken before the store's mutex is locked. It holds back only the deletion of details; the
  // policy itself and clearUsage go ahead during active requests.
  const bool busy = state.gateway && (state.gateway->activity().active_request_count() != 0 ||
                                      state.gateway->activity().waiting_tool_count() != 0);
  {
    std::lock_guard lock(state.trace_store->mutex);
    trace::TraceStore &store = state.trace_store->store;
    // The mode and the budget are both set before publish_record_mode announces them; publishing
    // earlier would announce the old mode.
    store.usage_only = store::trace_usage_only(settings);
    store.detail_budget = trace::detail_budget_bytes(settings.trace_warning_gb);
    state.trace_store->publish_record_mode();
    if (read.touches_cleanup) {
      store.auto_cleanup = settings.trace_auto_cleanup;
      trace::run_deferred_detail_cleanup(store);
    }
    if (read.clear_details) {
      // Returning here also skips a clearUsage given in the same request, while the saved policy
      // and a cleanup that has already run stay in effect.
      if (busy) return fail(kDetailsKeptWhileBusy);
      TSY_TRY(trace::with_write_lease(store, [&]() -> Status {
        TSY_TRY(trace::ensure_index_unchanged(store));
        return trace::delete_session_files(store);
      }));
    }
    if (read.clear_usage) TSY_TRY(trace::with_write_lease(store, [&] { return clear_recorded_usage(store); }));
  }
  return build_state_snapshot(state);
}

Result<json> update_trace_directories(Dadod &state, const json &options) {
  if (const auto &failure = state.settings.load_failure()) return fail(*failure);
  TSY_ASSIGN_OR_RETURN(auto on_disk, store::read_state_file(state.settings.settings_path()));
  // Saving would overwrite an edit made outside the program, so a differing file ends the call
  // before the options are even read.
  if (on_disk != state.settings.last_text()) return fail(kSettingsChangedDirectoriesKept);

  TSY_ASSIGN_OR_RETURN(auto changes, read_directory_changes(state, options));
  const store::Settings &settings = state.settings.settings;
  bool trace_changed = false, claude_changed = false;
  for (const DirectoryChange &change : changes) {
    // Naming the current folder again is no change: it is accepted while the gateway runs and does
    // not reopen the store. A new logRoot sets neither flag and so is never held back by the
    // gateway.
    if (change.key == "traceRoot") trace_changed = change.path != store::trace_root_dir(state.data_root, settings);
    if (change.key == "claudeConfigDir")
      claude_changed = change.path != present_claude_dir(state, settings.claude_config_dir);
  }
  if (state.gateway && (trace_changed || claude_changed)) return fail(kStopTraceBeforeDirectories);
  if (!state.gateway && claude_changed) {
    // The ledger belongs to a direct Claude setup, so the directory may not move while it exists.
    // The lookup does not follow links, so a link at that path counts too.
    TSY_ASSIGN_OR_RETURN(auto direct,
                         store::path_exists_no_follow(clients::claude_direct_ledger_path(state.data_root)));
    if (direct) return fail(kRestoreClaudeBeforeDirectory);
  }
  return switch_directories(state, changes, trace_changed);
}

Result<json> set_trace_appearance(Dadod &state, const json &appearance) {
  json &stored = appearance_object(state.settings.settings);
  // Members missing from the argument keep their stored values, and other names are ignored, so
  // customImageFile cannot be set this way.
  for (const char *name : {"skin", "showThroughput", "customImageFit", "customImageOverlay"})
    if (const json *value = base::json_member(appearance, name)) stored[name] = *value;
  TSY_TRY(store::save_settings(state.settings));
  return build_state_snapshot(state);
}

Result<json> clear_trace_background(Dadod &state) {
  json &stored = appearance_object(state.settings.settings);
  stored["customImageFile"] = "";
  stored["skin"] = "classic";
  TSY_TRY(store::save_settings(state.settings));
  return build_state_snapshot(state);
}

}  // namespace tessary::core
