/*
 * Clears rebuildable caches from the data root and zeroes the old retention keys in the settings.
 * repair_application copies the metadata context under the pilot mutex, takes the refresh gate,
 * then runs repair_locked under the pilot mutex again. That step keeps a fixed order: compare the
 * settings file, walk every candidate, back up and rewrite the settings, and only then purge and
 * hand the trace store its rules and budget. An error before the settings write leaves the caches
 * in place, while a later one can follow removals already made.
 */
#include "core/application_repair.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "base/json_members.hpp"
#include "catalog/metadata_refresh.hpp"
#include "catalog/pricing_rules.hpp"
#include "core/core_messages.hpp"
#include "platform/full_sync.hpp"
#include "store/backups.hpp"
#include "store/state_files.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/trace_store.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The candidate itself counts as the first entry and has depth 0, so entry 20001 or an entry at
// depth 33 is the first one refused.
constexpr std::uint64_t kEntryLimit = 20000;
constexpr unsigned kDepthLimit = 32;

// The comparison subtracts from the maximum instead of adding, so the test itself cannot wrap
// around.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The length test keeps the two patterns from sharing a hyphen: "provider-models.json" has 20
// characters, starts and ends as asked, but is refused because prefix and suffix need 9 + 12 = 21.
bool is_provider_model_list(const std::string &name) {
  constexpr std::string_view prefix = "provider-", suffix = "-models.json";
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// Which cache the settings still limit: the older retention keys, as found.
struct Retention {
  bool legacy_found = false;
  bool changed = false;
};

// A stored 500 sets both flags and a stored 0 sets neither. A missing key, a negative number or a
// value that is no number sets only `changed`, because the rewrite will store a plain 0 but no
// real limit was in force.
Retention read_retention(const store::Settings &settings) {
  Retention retention;
  for (const char *key : {"maxSessions", "maxStorageMB"}) {
    auto found = settings.extras.find(key);
    if (found == settings.extras.end()) {
      retention.changed = true;
      continue;
    }
    const json &value = found->second;
    if (value.is_number() && value.get<double>() > 0) retention.legacy_found = true;
    if (!value.is_number() || value.get<double>() != 0) retention.changed = true;
  }
  return retention;
}

// Whether the update folder may go: nothing is being downloaded, installed or waits to be.
// An install being started works from the package in that folder.
bool updates_removable(const UpdateState &updates) {
  if (updates.installing) return false;
  const json &document = updates.document;
  const std::string_view status = base::json_text_member(document, "status");
  if (status == "downloading" || status == "installing" || status == "ready") return false;
  return base::json_text_member(document, "downloadPath").empty();
}

// The repair under the state's lock: the answer without the metadata refresh.
Result<json> repair_locked(Dadod &state) {
  if (const auto &failure = state.settings.load_failure()) return fail(*failure);
  const fs::path settings_path = state.settings.settings_path();
  TSY_ASSIGN_OR_RETURN(auto on_disk, store::read_state_file(settings_path));
  const std::optional<std::string> last = state.settings.last_text();
  // Two absent values compare equal, so a settings file that never existed passes. Any other
  // difference means somebody edited the file since it was loaded, and rewriting it would lose
  // that edit.
  if (on_disk != last) return fail(kSettingsChangedRepairSkipped);

  const fs::path &root = state.data_root;
  const bool gateway_running = state.gateway.has_value();
  std::vector<fs::path> candidates = {root / "pricing-cache", root / "model-capabilities-cache.json"};
  std::uint64_t preserved = 0;
  {
    std::vector<fs::path> lists;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (is_provider_model_list(it->path().filename().string())) lists.push_back(it->path());
    if (ec) return platform::os_error(ec.value());
    std::sort(lists.begin(), lists.end());
    // A running gateway keeps its model lists: they are only counted for the answer and never
    // become candidates.
    if (gateway_running)
      preserved = lists.size();
    else
      candidates.insert(candidates.end(), lists.begin(), lists.end());
  }
  // This pass removes nothing; it lets one bad candidate stop the repair while all of them still
  // stand. The counter starts again for each, so the entry limit applies per candidate and not to
  // their sum.
  for (const fs::path &path : candidates) {
    std::uint64_t counter = 0;
    TSY_TRY(check_repair_cache_dir(path, 0, counter));
  }
  const fs::path updates = root / "updates";
  {
    std::uint64_t counter = 0;
    TSY_TRY(check_repair_cache_dir(updates, 0, counter));
  }

  const Retention retention = read_retention(state.settings.settings);
  // The changes go into a copy, so the settings in memory stay as they were if the backup or the
  // write fails.
  store::Settings next = state.settings.settings;
  next.extras["maxSessions"] = 0;
  next.extras["maxStorageMB"] = 0;
  std::string rendered = store::render_settings_document(next);
  json backup_path = nullptr;
  if (retention.changed && last) {
    TSY_ASSIGN_OR_RETURN(auto kept, store::write_backup(root, "settings-backup", "json", *last));
    backup_path = kept.string();
  }
  if (!last) {
    // Written only where nothing stands yet.
    TSY_ASSIGN_OR_RETURN(auto now, store::read_state_file(settings_path));
    if (now.has_value()) return fail(kSettingsChangedRepairSkipped);
  }
  // A missing file is passed on as an empty expected text, which cannot tell "missing" from
  // "empty"; the read just above settles that by refusing a file that has appeared since.
  TSY_TRY(store::replace_file_if_unchanged(settings_path, last.value_or(std::string()), rendered));
  state.settings.adopt_written(std::move(next), std::move(rendered));

  std::uint64_t removed_paths = 0;
  std::uint64_t removed_bytes = 0;
  auto count = [&](const RepairCacheCheck &purged) {
    if (!purged.present) return;
    ++removed_paths;
    removed_bytes = saturating_add(removed_bytes, purged.bytes);
  };
  {
    // The lock is held through the purge, so the update state cannot change under this mutex
    // between the decision and the removal.
    std::lock_guard lock(state.update_state->mutex);
    if (updates_removable(*state.update_state)) {
      TSY_ASSIGN_OR_RETURN(auto purged, purge_repair_cache_dir(updates));
      count(purged);
    }
  }
  for (const fs::path &path : candidates) {
    TSY_ASSIGN_OR_RETURN(auto purged, purge_repair_cache_dir(path));
    count(purged);
  }

  // With the caches gone these are the rules built into the program.
  json rules = catalog::load_catalog_pricing_rules(root);
  std::uint64_t warning_bytes = 0;
  if (state.trace_store) {
    trace::swap_price_table(*state.trace_store, std::move(rules));
    std::lock_guard lock(state.trace_store->mutex);
    trace::TraceStore &store = state.trace_store->store;
    store.detail_budget = trace::detail_budget_bytes(state.settings.settings.trace_warning_gb);
    state.trace_store->publish_record_mode();
    store.auto_cleanup = state.settings.settings.trace_auto_cleanup;
    warning_bytes = store.detail_budget;
  }

  const json helper = gateway_running
                          ? json{{"state", "verified"}, {"maxSessions", 0}, {"maxStorageBytes", warning_bytes}}
                          : json{{"state", "not-running"}};
  // The caller adds `metadataRefresh` to this object once the pilot mutex is free.
  return json{{"removedCachePaths", removed_paths},
              {"removedBytes", removed_bytes},
              {"chromiumCacheCleared", false},
              {"settingsBackupPath", backup_path},
              {"preservedModelCatalogs", preserved},
              {"traceRetention",
               {{"legacyLimitsFound", retention.legacy_found},
                {"persistedSettingsChanged", retention.changed},
                {"settings", {{"maxSessions", 0}, {"maxStorageMB", 0}}},
                {"helper", helper}}}};
}

}  // namespace

Result<RepairCacheCheck> check_repair_cache_dir(const fs::path &path, unsigned depth, std::uint64_t &counter) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // This comes before the test of `ec` because the library can set an error code for a missing
  // path too, and a missing cache is a normal, empty result.
  if (status.type() == fs::file_type::not_found) return RepairCacheCheck{};
  if (ec) return platform::os_error(ec.value());
  if (++counter > kEntryLimit || depth > kDepthLimit) return fail(kRepairCacheTooLarge);
  if (status.type() == fs::file_type::regular) {
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return platform::os_error(ec.value());
    return RepairCacheCheck{true, static_cast<std::uint64_t>(size)};
  }
  // symlink_status describes the link and not its target, so links end up here along with sockets,
  // pipes and devices.
  if (status.type() != fs::file_type::directory) return fail(kRepairCacheHasLinkPrefix + path.string());
  RepairCacheCheck total{true, 0};
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    auto inner = check_repair_cache_dir(it->path(), depth + 1, counter);
    if (!inner.ok()) return inner;
    total.bytes = saturating_add(total.bytes, inner->bytes);
  }
  if (ec) return platform::os_error(ec.value());
  return total;
}

// Walks the candidate again even after the first pass, since its contents may have changed
// meanwhile. The byte count returned is the one measured just before the removal.
Result<RepairCacheCheck> purge_repair_cache_dir(const fs::path &path) {
  std::uint64_t counter = 0;
  auto checked = check_repair_cache_dir(path, 0, counter);
  if (!checked.ok() || !checked->present) return checked;
  std::error_code ec;
  // The type is read once more after the walk, to pick the matching removal call and to refuse a
  // path that has become something else, or has vanished, in between.
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::directory)
    fs::remove_all(path, ec);
  else if (type == fs::file_type::regular)
    fs::remove(path, ec);
  else
    return fail(kCachePathChanged);
  if (ec) return platform::os_error(ec.value());
  return checked;
}

Result<json> repair_application(SharedPilot &pilot) {
  catalog::MetadataContext metadata;
  {
    // Only the copy is made under this lock. It is released before the refresh gate is taken, so
    // this thread never waits for the gate while holding the pilot mutex.
    std::lock_guard lock(pilot.mutex);
    metadata = pilot.state->metadata;
  }
  // No metadata refresh may write the caches while they are checked and removed.
  std::lock_guard refresh(*metadata.refresh_gate);
  Result<json> answer = [&] {
    std::lock_guard lock(pilot.mutex);
    return repair_locked(*pilot.state);
  }();
  if (!answer.ok()) return answer;
  if (!metadata.options) {
    (*answer)["metadataRefresh"] = {{"status", "skipped"}, {"reason", "隔离验证未启用元数据网络服务"}};
    return answer;
  }
  // The caches are already gone here, so a failed refresh does not fail the repair; its error is
  // reported inside the answer.
  auto refreshed = catalog::refresh_model_metadata(
      metadata, {{"topics", {"models", "capabilities", "pricing"}}, {"reason", "repair"}});
  (*answer)["metadataRefresh"] =
      refreshed.ok() ? *refreshed : json{{"status", "error"}, {"errors", json::array({refreshed.error()})}};
  return answer;
}

}  // namespace tessary::core
