/*
 * Builds the application state at startup and takes it down at exit. Startup first vets and
 * prepares the data directory, then takes its lock, and only with that lock held migrates
 * credentials, loads settings and opens the trace and subscription stores. The first failing step
 * ends startup with its error, except for the startup recovery, whose error is kept in the state.
 * A small holder shared with the metadata service points at the current trace store, so new price
 * rules still find the right store after a switch.
 */
#include "core/pilot_state.hpp"

#include <sys/stat.h>

#include "accounts/official_requests.hpp"
#include "accounts/official_sign_in.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/release_stamp.hpp"
#include "catalog/catalog_messages.hpp"
#include "clients/client_detection.hpp"
#include "clients/legacy/legacy_gateway_check.hpp"
#include "core/core_messages.hpp"
#include "core/gateway_control.hpp"
#include "core/restore_reports.hpp"
#include "core/startup_recovery.hpp"
#include "core/update_methods.hpp"
#include "platform/process_args.hpp"
#include "platform/ui_language.hpp"
#include "store/config_dirs.hpp"
#include "store/credential_migration.hpp"
#include "store/credential_mode.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/trace_store.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so "/a/../b" is caught while "/a/..b" passes.
bool has_dot_dot(const fs::path &path) {
  for (const auto &part : path)
    if (part == "..") return true;
  return false;
}

// The given refusal is used only when the path is found not canonical; an error of the check
// itself is passed on under its own text.
Status require_canonical(const fs::path &path, const char *refusal) {
  TSY_ASSIGN_OR_RETURN(auto canonical, store::path_is_canonical(path));
  if (!canonical) return fail(refusal);
  return ok_status();
}

// A directory that already exists is no error, so each later start can run the same calls again.
Status make_directories(const fs::path &path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  return ok_status();
}

// The marker says the root was prepared by us; a fresh isolated root must be empty so a
// test never runs over somebody's data.
Status check_marker(const fs::path &root, bool isolated) {
  // An existing marker has to match exactly, and a matching one ends the check, which is why a
  // prepared isolated root may hold data on later starts. A root that is not isolated may have
  // content already and simply receives the marker.
  const fs::path marker = root / kIsolationMarker;
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(marker));
  if (text.has_value()) {
    if (*text != kIsolationMarkerText) return fail(kIsolatedMarkerMismatch);
    return ok_status();
  }
  if (isolated) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail(ec.message());
    if (it != fs::directory_iterator()) return fail(kFirstTrialNeedsEmptyDir);
  }
  return store::replace_file_atomically(marker, kIsolationMarkerText);
}

// The update state as the update methods start from. Whether this run is an installed
// version that can replace itself is added by the update service (installMode).
nlohmann::json initial_update_state(const fs::path &root) {
  nlohmann::json state = nlohmann::json::object();
  state["status"] = "idle";
  state["currentVersion"] = base::release_version();
  state["channel"] = "release";
  state["portable"] = false;
  state["installMode"] = "manual-dmg";
  state["supported"] = true;
  state["updateAvailable"] = false;
  // A missing, unreadable or malformed result file leaves the state at "idle", since a lost report
  // must not stop the start.
  auto text = store::read_state_file(root / kInstallResultFile);
  if (text && text->has_value()) {
    if (auto result = base::try_parse_json(**text)) {
      // For example, {"status": "error", "error": "disk full"} sets the status to "error" with
      // that text and is also kept whole as lastInstall. Any other status leaves "idle" and only
      // fills lastInstall.
      if (base::json_text_member(*result, "status") == "error") {
        state["status"] = "error";
        state["error"] = base::json_member_or_null(*result, "error");
      }
      state["lastInstall"] = *result;
    }
  }
  return state;
}

// The live flag is accepted only together with an isolated root; without one, startup fails here.
Result<std::optional<catalog::MetadataEndpointOptions>> metadata_options(bool isolated, bool rpc,
                                                                         const std::vector<std::string> &args) {
  const bool live = platform::has_argument(args, "--pilot-live-metadata");
  if (live && !isolated) return fail(catalog::kRealMetadataNeedsRealCredentials);
  return catalog::metadata_endpoint_options(isolated, rpc, live,
                                            platform::argument_value(args, "--metadata-test-endpoint"));
}

Result<trace::TraceStoreHandle> open_trace_store(const fs::path &root, const store::Settings &settings) {
  TSY_ASSIGN_OR_RETURN(auto trace_root, store::open_client_config_dir(root, settings.trace_root, "traces"));
  auto handle = trace::load_trace_index(trace_root, trace::detail_budget_bytes(settings.trace_warning_gb),
                                        settings.trace_auto_cleanup, root);
  if (!handle) return fail(handle.error());
  {
    // The store's fields are guarded by this mutex, and usage_only is set before the record mode
    // is published from the handle.
    std::lock_guard lock((*handle)->mutex);
    trace::TraceStore &store = (*handle)->store;
    store.usage_only = store::trace_usage_only(settings);
    (*handle)->publish_record_mode();
    store.theme_text = settings.theme;
    // The system language is used only while the settings name none.
    store.language_text = settings.language.value_or(platform::system_ui_language());
  }
  return handle;
}

}  // namespace

// The test CLI is settled once, from the arguments, and then takes precedence at each call.
// Without one, detection runs anew on each call, so a CLI installed after startup can still be
// found.
std::function<std::optional<fs::path>()> official_cli_finder(const std::vector<std::string> &arguments, bool isolated,
                                                             clients::ClientSearchContext search) {
  std::optional<fs::path> test_cli = accounts::official_test_cli(arguments, isolated);
  return [test_cli, search = std::move(search)]() -> std::optional<fs::path> {
    if (test_cli) return test_cli;
    return clients::detect_codex_installation(search);
  };
}

// The root is copied into data_root and then moved into settings. Members are initialized in
// declaration order, so data_root must be declared before settings or it would copy a moved-from
// path.
Dadod::Dadod(fs::path root, store::LoadedSettings loaded)
    : data_root(root), settings(std::move(root), std::move(loaded)) {}

Result<std::shared_ptr<SharedPilot>> init_pilot_state(const fs::path &root, const PilotOptions &options) {
  const std::vector<std::string> &args = options.arguments;
  const bool isolated = platform::has_argument(args, "--pilot-root");
  const bool rpc = platform::has_argument(args, "--rpc");

  // Refused before anything is created, so a relative or ".." path leaves no directories behind.
  if (root.empty() || !root.is_absolute() || has_dot_dot(root)) return fail(kPilotRootRule);
  TSY_TRY(make_directories(root));
  TSY_TRY(require_canonical(root, "试验目录不能经过符号链接"));
  // Session ids, traces, conversations and client homes are the owner's alone.
  TSY_TRY(store::check_private_path(root, true));
  // Must come before the subdirectories are made, because they would make a new isolated root look
  // used and fail the emptiness check.
  TSY_TRY(check_marker(root, isolated));
  for (const char *name : {"codex", "claude", "traces", "logs", "continuations"}) {
    TSY_TRY(make_directories(root / name));
    TSY_TRY(require_canonical(root / name, "隔离子目录不能经过符号链接"));
    TSY_TRY(store::check_private_path(root / name, true));
  }
  // Everything below that migrates or loads data relies on holding this lock. The state takes it
  // over and keeps it until exit.
  TSY_ASSIGN_OR_RETURN(auto lock, take_data_dir_lock(root));

  // The helper migration is called on both sides of opening the credential store, with false
  // before and true after, so the two calls cannot be merged or moved past it.
  TSY_TRY(clients::migrate_legacy_gateway_helper(root, false));
  TSY_TRY(store::open_credential_store(root, isolated, args));
  TSY_TRY(clients::migrate_legacy_gateway_helper(root, true));
  TSY_TRY(store::migrate_credentials(root));

  // Read after the credential migration, so the state starts from the files as the migration left
  // them.
  TSY_ASSIGN_OR_RETURN(auto loaded, store::load_settings(root));
  auto state = std::make_unique<Dadod>(root, std::move(loaded));
  state->isolated = isolated;
  state->rpc = rpc;
  state->lock = std::move(lock);

  TSY_ASSIGN_OR_RETURN(auto trace_store, open_trace_store(root, state->settings.settings));
  state->trace_store = std::move(trace_store);

  TSY_ASSIGN_OR_RETURN(auto subscriptions, accounts::load_subscription_stores(root, isolated, args));
  state->subscriptions = std::shared_ptr<accounts::SubscriptionStores>(std::move(subscriptions));
  // One finder serves both the state and the credential steps, so the two look for the CLI in the
  // same way.
  state->official_cli = official_cli_finder(args, isolated, client_wiring_state(*state).search);
  accounts::install_official_credential_steps(*state->subscriptions, state->official_cli);

  state->update_state->document = initial_update_state(root);

  TSY_ASSIGN_OR_RETURN(auto metadata, metadata_options(isolated, rpc, args));
  state->metadata.data_dir = root;
  state->metadata.options = std::move(metadata);
  state->live_trace_store->store = state->trace_store;
  // Captures the holder and not the state, so it needs no state lock and follows a store switch.
  // If the store is already gone, the rules are dropped.
  state->metadata.swap_price_rules = [live = state->live_trace_store](nlohmann::json rules) {
    std::lock_guard follow(live->mutex);
    if (auto shared = live->store.lock()) trace::swap_price_table(*shared, std::move(rules));
  };

  // The error is recorded and not returned, so a failed recovery does not keep the application
  // from starting.
  state->startup_recovery_error = run_startup_recovery(*state);

  // After a failed load nothing is saved, which keeps the file on disk from being overwritten by
  // what stands in memory. An existing nativeMigrationVersion is left as it is.
  if (!state->settings.load_failure()) {
    if (!state->settings.settings.extras.contains("nativeMigrationVersion"))
      state->settings.settings.extras["nativeMigrationVersion"] = 1;
    TSY_TRY(store::save_settings(state->settings));
  }

  auto shared = std::make_shared<SharedPilot>();
  shared->state = std::move(state);
  return shared;
}

// Points the state and the shared holder at the reopened store and carries the current prices
// over. The old and new stores' mutexes are taken one after the other, never together, and both
// inside the holder's mutex.
void switch_pilot_trace_store(Dadod &state, trace::TraceStoreHandle reopened) {
  // Held across the hand-over, so rules arriving meanwhile land in the new store.
  std::lock_guard follow(state.live_trace_store->mutex);
  // When the same handle comes back, or either one is null, there are no prices to carry over.
  if (state.trace_store && reopened && reopened != state.trace_store) {
    trace::SharedPriceTable prices;
    {
      std::lock_guard old_guard(state.trace_store->mutex);
      prices = state.trace_store->store.prices;
    }
    std::lock_guard new_guard(reopened->mutex);
    reopened->store.prices = std::move(prices);
  }
  state.live_trace_store->store = reopened;
  state.trace_store = std::move(reopened);
}

// The flag is set before the notification, so a waiter that wakes up already sees it.
void request_service_stop(catalog::MetadataContext &metadata) {
  if (metadata.stop) metadata.stop->store(true);
  if (metadata.shutdown) metadata.shutdown->notify();
}

// The stop signal goes out before the state lets go of the server. A second call finds none and
// does nothing.
void clear_dashboard_server(Dadod &state) {
  if (!state.dashboard_server) return;
  if (state.dashboard_server->shared) state.dashboard_server->shared->stop.send(true);
  state.dashboard_server.reset();
}

// The directory lock is released last, after the stop requests are out, and its result is the only
// failure reported.
Status release_pilot_for_exit(Dadod &state) {
  // What the last restore reported is shown again at the next start; a failure to keep
  // it changes nothing for a process that is about to end.
  (void)keep_restore_reports(state);
  request_service_stop(state.metadata);
  clear_dashboard_server(state);
  state.state_changes->close();
  return state.lock.unlock();
}

std::optional<std::filesystem::path> isolation_root(const Dadod &state) {
  if (state.isolated) return state.data_root;
  return std::nullopt;
}

// Gives null when nothing is selected, and also when the stored selection is not text, such as
// {"codex": null}.
const store::Provider *selected_codex_connection(const Dadod &state) {
  const nlohmann::json *selected = base::json_member(state.settings.settings.selected, "codex");
  if (selected == nullptr || !selected->is_string()) return nullptr;
  return store::find_connection(state.settings.settings, selected->get_ref<const std::string &>());
}

}  // namespace tessary::core
