#pragma once
// `Dadod`, the one application state of a running process, and its initialisation.
//
// Files of the data root handled here:
//   .tsy-rust-pilot   marker, exactly "isolated-rust-pilot-v1\n"
//   codex/ claude/ traces/ logs/   created at every start
//   pilot.lock        the data-directory lock (data_dir_lock.hpp)
//   settings.json     through store::SettingsState
//   updates/linux-install-result.json   read into the update state
// After construction the state is shared behind `SharedPilot`'s lock; core methods hold
// it for their whole run, network-bound methods only around their reads and writes.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/routing_state.hpp"
#include "accounts/sign_in_flows.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/result.hpp"
#include "catalog/metadata_refresh.hpp"
#include "clients/client_search.hpp"
#include "core/data_dir_lock.hpp"
#include "core/gateway_control.hpp"
#include "dashboard/dashboard_server.hpp"
#include "gateway/gateway_lifecycle.hpp"
#include "net/async_streams.hpp"
#include "store/settings_state.hpp"
#include "trace/trace_store.hpp"

namespace tessary::core {

class SignInRuntime;

inline constexpr const char *kIsolationMarker = ".tsy-rust-pilot";
inline constexpr const char *kIsolationMarkerText = "isolated-rust-pilot-v1\n";

// The update state, shared with the update tasks behind its own lock (never held across
// a wait). `document` is what the front end sees; `artifact` and `manifest` are those of
// the last successful check (or null); every check, decline and download start adds one
// to `generation`, and running work that finds it changed gives up; `installing` is set
// while an install is being started.
struct UpdateState {
  std::mutex mutex;
  nlohmann::json document;
  nlohmann::json artifact;
  nlohmann::json manifest;
  std::uint64_t generation = 0;
  bool installing = false;
};

class UpdateService;

// Revision counter of the status snapshot: grows by one whenever a snapshot differs
// from the one before.
struct SnapshotTracker {
  std::mutex mutex;
  std::uint64_t revision = 0;
  nlohmann::json last;
};

// The open trace store as the metadata refresh sees it from outside the application
// lock: the price rules it loads go to whatever store this names when they arrive.
struct LiveTraceStore {
  std::mutex mutex;
  std::weak_ptr<trace::SharedTraceStore> store;
};

// The dashboard's web server as the state records it: started by the first call that
// needs it and kept for the trace store it serves. `shared` holds the sending side of
// the server's stop flag.
struct DashboardServerRecord {
  std::unique_ptr<dashboard::DashboardServer> server;
  dashboard::DashboardSharedHandle shared;
  std::uint16_t port = 0;
};

// Announcements that the state changed outside a command, each with its reason when one
// is known. The window shell turns every burst of them into one "pilot-state" event.
using StateChanges = net::BroadcastChannel<std::optional<std::string>>;

struct Dadod {
  Dadod(std::filesystem::path root, store::LoadedSettings loaded);

  std::filesystem::path data_root;
  // Started with --pilot-root.
  bool isolated = false;
  // Started with --rpc.
  bool rpc = false;
  bool resetting = false;
  DataDirLock lock;
  store::SettingsState settings;
  std::optional<std::string> startup_recovery_error;
  std::optional<std::string> further_error;
  // The clients whose file the user deleted while the gateway had them, or whose file a
  // restore for the end of a run or the start-up recovery could not read or parse, as the
  // last restore (stop, start-up recovery) found them: client id ("codex", "claude",
  // "claude-desktop" or a routed client) -> the reason. Kept over the end of a run
  // (restore_reports.hpp); cleared when the gateway starts again.
  std::map<std::string, std::string, std::less<>> restore_reports;
  trace::TraceStoreHandle trace_store;
  std::shared_ptr<LiveTraceStore> live_trace_store = std::make_shared<LiveTraceStore>();
  std::shared_ptr<accounts::SubscriptionStores> subscriptions;
  // What the account router remembers between requests, for the whole run.
  std::shared_ptr<accounts::RoutingState> routing = std::make_shared<accounts::RoutingState>();
  std::shared_ptr<accounts::SignInFlows> sign_in_flows = std::make_shared<accounts::SignInFlows>();
  // Finds the Codex command official logins are refreshed with; nothing when none is installed.
  std::function<std::optional<std::filesystem::path>()> official_cli;
  std::shared_ptr<UpdateState> update_state = std::make_shared<UpdateState>();
  // The update operations, set by the shell once the state is built; without them the
  // update methods are unsupported.
  std::shared_ptr<UpdateService> updates;
  catalog::MetadataContext metadata;
  // Present exactly while the local gateway runs.
  std::optional<gateway::GatewayHandle> gateway;
  // A stopped gateway whose answers still finish, while its stop waits without the
  // state's lock; a start, or any other stop, ends that wait first.
  std::shared_ptr<gateway::GatewayWindDown> winding_down;
  std::optional<DashboardServerRecord> dashboard_server;
  SnapshotTracker snapshot_tracker;
  // Closed when the state is released at exit.
  std::shared_ptr<StateChanges> state_changes = std::make_shared<StateChanges>(64);
  // Started by the first sign-in; its pending sign-ins end with it.
  std::shared_ptr<SignInRuntime> sign_in_runtime;
  // What carrying over the older front end's preferences gave at start (set once, before
  // any method runs): the result document and, when it failed, the reason (the result
  // is then {"status": "failed"}).
  nlohmann::json legacy_renderer_preferences;
  std::optional<std::string> legacy_renderer_preferences_error;
};

struct SharedPilot {
  std::mutex mutex;
  std::unique_ptr<Dadod> state;
};

// What the entry point knows of the process.
struct PilotOptions {
  std::vector<std::string> arguments;  // argv, the program first
};

// Finds the Codex command official logins are refreshed with: the one a test run names,
// else the installation `search` finds at the moment a refresh needs it.
std::function<std::optional<std::filesystem::path>()> official_cli_finder(const std::vector<std::string> &arguments,
                                                                          bool isolated,
                                                                          clients::ClientSearchContext search);

// Builds the state over `root`; see the steps in the implementation. Fails with the
// contention message of data_dir_lock.hpp when another process owns the root.
Result<std::shared_ptr<SharedPilot>> init_pilot_state(const std::filesystem::path &root, const PilotOptions &options);

// Puts a reopened trace store in place of the open one: it takes over the price table
// in use, and later price rules reach it rather than the store it replaces.
void switch_pilot_trace_store(Dadod &state, trace::TraceStoreHandle reopened);

// Stops the metadata service, ends the dashboard server, closes the state-change
// announcements and unlocks the data directory; the lock file stays.
Status release_pilot_for_exit(Dadod &state);

// Ends the recorded dashboard server, if any: its stop flag first, then the server;
// the next dashboard call starts a new one on a new port.
void clear_dashboard_server(Dadod &state);

// Sets the metadata service's stop flag and wakes its waiters.
void request_service_stop(catalog::MetadataContext &metadata);

// The connection selected for Codex, or null.
const store::Provider *selected_codex_connection(const Dadod &state);

// The data root of an isolated run, under which the clients' homes are looked for;
// nothing in a normal run.
std::optional<std::filesystem::path> isolation_root(const Dadod &state);

}  // namespace tessary::core
