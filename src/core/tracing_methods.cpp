/*
 * Switches tracing on and off, remembers the user's wish across runs, and moves the stored data to
 * another root. The wish is saved only after the gateway has started or stopped, so a failed
 * switch leaves the old wish in place. A storage move stops the gateway first, works on the state
 * through a host adapter, and puts its progress records into the answer. One form of the toggle
 * expects the caller to hold the lock; the other takes it itself and lets go while a stop winds
 * down.
 */
#include "core/tracing_methods.hpp"

#include <utility>
#include <vector>

#include "base/json_members.hpp"
#include "base/lexical_paths.hpp"
#include "clients/client_wiring_state.hpp"
#include "core/gateway_control.hpp"
#include "core/route_plan.hpp"
#include "core/state_snapshot.hpp"
#include "store/settings_state.hpp"
#include "trace/data_storage.hpp"
#include "trace/trace_store.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Lives in the settings' extras. If it is missing or not a boolean, trace_wished judges by the
// connections and routes instead.
constexpr const char *kTraceWish = "traceDesiredEnabled";

// The move of the trace and log roots works on these parts of the state. A switched
// trace store gets a new dashboard server: the recorded one serves the old root.
class PilotStorageHost : public trace::StorageMoveHost {
 public:
  explicit PilotStorageHost(Dadod &state) : state_(state) {}
  store::SettingsState &settings_state() override { return state_.settings; }
  bool gateway_running() const override { return state_.gateway.has_value(); }
  // Hands out a reference to the state's own handle, so after switch_trace_store the same
  // reference shows the new store.
  const trace::TraceStoreHandle &trace_store() override { return state_.trace_store; }
  void switch_trace_store(trace::TraceStoreHandle reopened) override {
    clear_dashboard_server(state_);
    switch_pilot_trace_store(state_, std::move(reopened));
  }
  json state_snapshot() override { return build_state_snapshot(state_); }

 private:
  Dadod &state_;
};

// The progress records of one move, in the order reported.
struct ProgressCollector {
  json records = json::array();
  store::ProgressSink observer;
  // The returned function holds a pointer to this collector, which must therefore stay in place
  // and outlive the move. Each record is kept before the observer sees it, and an empty observer
  // is skipped.
  store::ProgressSink sink() {
    return [this](const json &record) {
      records.push_back(record);
      if (observer) observer(record);
    };
  }
};

// A failed move is returned as it is and its records are dropped. On success they are moved out of
// the collector, so this must come after the last report.
Result<json> with_progress(Result<json> moved, ProgressCollector &progress) {
  if (!moved.ok()) return moved;
  if (moved->is_object()) (*moved)["migrationProgress"] = std::move(progress.records);
  return moved;
}

// Gives null for a missing argument: [true] has an index 0 but no index 1. The pointer leads into
// args and is valid only as long as args is.
const json *argument_at(const json &args, std::size_t index) {
  if (!args.is_array() || args.size() <= index) return nullptr;
  return &args[index];
}

// Memory takes the wish only once settings.json holds it.
Status save_trace_wish(Dadod &state, bool wanted) {
  store::Settings next = state.settings.settings;
  next.extras[kTraceWish] = wanted;
  return store::commit_settings(state.settings, std::move(next));
}

bool trace_wished(const Dadod &state) {
  const store::Settings &settings = state.settings.settings;
  // A stored wish wins even when it is false, so a user who switched tracing off does not get it
  // back because a connection is still selected.
  if (auto wish = settings.extras.find(kTraceWish); wish != settings.extras.end() && wish->second.is_boolean())
    return wish->second.get<bool>();
  return selected_codex_connection(state) != nullptr ||
         clients::selected_connection_for(settings, "claude") != nullptr || !client_routes_snapshot(state).empty();
}

// [0].destination as a normal absolute path inside the isolated root. The text is
// normalised first so that ".." cannot lead a path that starts inside the root out of it.
Result<fs::path> trial_destination(const Dadod &state, const json &args) {
  const json *options = argument_at(args, 0);
  const json *destination = options != nullptr ? base::json_member(*options, "destination") : nullptr;
  if (destination == nullptr || !destination->is_string()) return fail(kMissingTrialDestination);
  std::optional<fs::path> normal = base::normalize_absolute_path(destination->get_ref<const std::string &>());
  // The root itself passes as well. With the root /data, "/data/../etc" becomes /etc and is
  // refused.
  if (!normal || !base::path_is_at_or_under(*normal, state.data_root)) return fail(kTrialOutsideRoot);
  return *normal;
}

}  // namespace

Status shutdown_gateway(Dadod &state, bool force) {
  return force ? force_stop_gateway(state) : stop_idle_gateway(state);
}

Result<std::string> start_dashboard_server(Dadod &state) {
  // A server already recorded is reused, so repeated calls give the same address. The record is
  // stored only after a successful start, and a failure leaves the state free for another try.
  if (!state.dashboard_server) {
    auto shared = std::make_shared<dashboard::DashboardShared>();
    TSY_ASSIGN_OR_RETURN(auto started, dashboard::DashboardServer::start(state.trace_store, shared));
    DashboardServerRecord record;
    // The port is read before the server is moved into the record; afterwards started no longer
    // holds it.
    record.port = (started)->port();
    record.server = std::move(started);
    record.shared = std::move(shared);
    state.dashboard_server = std::move(record);
  }
  return "http://127.0.0.1:" + std::to_string(state.dashboard_server->port) + "/";
}

Result<json> toggle_tracing(Dadod &state, const json &args) {
  const json *first = argument_at(args, 0);
  // Without a boolean first argument the call flips the present state: a running gateway is
  // stopped, a missing one started.
  const bool wanted = first != nullptr && first->is_boolean() ? first->get<bool>() : !state.gateway.has_value();
  if (wanted) {
    TSY_TRY(store::ensure_settings_unchanged(state.settings));
    TSY_TRY(start_gateway(state));
  } else {
    const json *second = argument_at(args, 1);
    TSY_TRY(shutdown_gateway(state, second != nullptr && second->is_boolean() && second->get<bool>()));
  }
  TSY_TRY(save_trace_wish(state, wanted));
  return build_state_snapshot(state);
}

// Takes the lock itself, so the caller must not hold it. A start runs entirely under the lock; a
// stop begins under it, waits without it and takes it again to record the outcome.
Result<json> toggle_tracing(SharedPilot &pilot, const json &args) {
  std::shared_ptr<gateway::GatewayWindDown> winding;
  {
    std::lock_guard lock(pilot.mutex);
    Dadod &state = *pilot.state;
    const json *first = argument_at(args, 0);
    const bool wanted = first != nullptr && first->is_boolean() ? first->get<bool>() : !state.gateway.has_value();
    if (wanted) return toggle_tracing(state, args);
    const json *second = argument_at(args, 1);
    TSY_ASSIGN_OR_RETURN(winding,
                         begin_gateway_stop(state, second != nullptr && second->is_boolean() && second->get<bool>()));
  }
  // The answers' grace runs without the lock: every other method answers meanwhile.
  const Status stopped = winding ? winding->finish() : ok_status();
  std::lock_guard lock(pilot.mutex);
  Dadod &state = *pilot.state;
  // Another call may have put a different wind-down here while the lock was free, so only this
  // call's own is removed. It is removed before the result is checked, so a failed stop does not
  // leave it behind.
  if (state.winding_down == winding) state.winding_down.reset();
  TSY_TRY(stopped);
  TSY_TRY(save_trace_wish(state, false));
  return build_state_snapshot(state);
}

Result<json> resume_tracing(Dadod &state) {
  // Leaves the stored wish as it is, and a gateway that is already running is not started again.
  if (trace_wished(state) && !state.gateway) TSY_TRY(start_gateway(state));
  return build_state_snapshot(state);
}

Result<json> inspect_storage_migration(Dadod &state) {
  PilotStorageHost host(state);
  return trace::storage_migration_status(host);
}

Result<json> migrate_pilot_storage(Dadod &state, const store::ProgressSink &observer) {
  const json snapshot = build_state_snapshot(state);
  for (const char *busy : {"activeRequests", "waitingTools"}) {
    const json *count = base::json_member(snapshot, busy);
    // A count that is missing or not a number does not block the move; a number other than 0 ends
    // it before the gateway is touched.
    if (count != nullptr && count->is_number() && *count != 0) return fail(kMigrationWhileBusy);
  }
  const bool was_tracing = state.gateway.has_value();
  TSY_TRY(force_stop_gateway(state));
  PilotStorageHost host(state);
  ProgressCollector progress;
  progress.observer = observer;
  Result<json> moved = trace::migrate_storage(host, progress.sink());
  // The gateway comes back after a failed move too. If both fail, the move's error is the one
  // returned; a restart error is reported only when the move itself succeeded.
  if (was_tracing) {
    Status restarted = start_gateway(state);
    if (moved.ok() && !restarted.ok()) return fail(restarted.error());
  }
  return with_progress(std::move(moved), progress);
}

// The destination is checked before the gateway is stopped, so a bad argument does not interrupt
// tracing. Unlike the full move, this neither asks about active requests nor starts the gateway
// again.
Result<json> smoke_storage_migration(Dadod &state, const json &args) {
  TSY_ASSIGN_OR_RETURN(auto destination, trial_destination(state, args));
  TSY_TRY(force_stop_gateway(state));
  PilotStorageHost host(state);
  ProgressCollector progress;
  return with_progress(trace::migrate_storage_to(host, destination, progress.sink()), progress);
}

}  // namespace tessary::core
