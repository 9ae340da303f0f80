#include "gateway/gateway_lifecycle.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"
#include "clients/client_restore.hpp"
#include "clients/client_routes.hpp"
#include "clients/copilot_direct.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/passthrough_forward.hpp"
#include "gateway/service_switching.hpp"
#include "gateway/switching_dispatch.hpp"
#include "gateway/switching_runtime.hpp"
#include "platform/event_log.hpp"
#include "store/config_dirs.hpp"
#include "store/state_files.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/trace_record_capture.hpp"
#include "trace/writer/write_lease.hpp"

namespace tessary::gateway {
namespace {

constexpr const char *kResetEvent = "event: reset\ndata: {}\n\n";

std::string with_values(std::string text, std::initializer_list<std::string> values) {
  for (const std::string &value : values) {
    const auto at = text.find("{}");
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
  }
  return text;
}

// How long a stop waits at most for the trace records of the answers it let finish.
constexpr std::chrono::seconds kStopRecordFlushLimit(10);

void announce_reset(trace::SharedTraceStore &shared) {
  std::lock_guard lock(shared.mutex);
  shared.store.live_events->send(kResetEvent);
}

// A trace folder deleted since it was opened is made again, empty and private, so that
// tracing starts over in it instead of failing on the missing folder.
Status recreate_missing_trace_root(const trace::TraceStore &store) {
  Result<bool> present = store::path_exists_no_follow(store.trace_root);
  if (!present.ok()) return fail(std::string(kTraceRootNotCreated) + present.error());
  if (*present) return {};
  Result<std::filesystem::path> made = store::prepare_private_directory(store.data_root, store.trace_root);
  if (!made.ok()) return fail(std::string(kTraceRootNotCreated) + made.error());
  return {};
}

// The write lease on the trace root and the index checked against the disk.
// `took` says whether this start took the lease (and must give it back on failure).
Status claim_trace_root(trace::SharedTraceStore &shared, bool &took) {
  std::lock_guard lock(shared.mutex);
  trace::TraceStore &store = shared.store;
  if (!store.write_lease) TSY_TRY(recreate_missing_trace_root(store));
  took = !store.write_lease.has_value();
  TSY_TRY(trace::take_store_write_lease(store));
  auto found = trace::reload_trace_index(store);
  std::optional<std::string> refusal;
  if (!found.ok())
    refusal = found.error();
  else if (*found == trace::IndexFileState::not_json)
    refusal = kTraceIndexDamaged;
  else if (*found == trace::IndexFileState::not_index)
    refusal = kTraceIndexInvalid;
  if (!refusal) return {};
  if (took) trace::release_trace_write_lease(store);
  took = false;
  return fail(*refusal);
}

void give_back_trace_root(trace::SharedTraceStore &shared, bool took) {
  if (!took) return;
  std::lock_guard lock(shared.mutex);
  trace::release_trace_write_lease(shared.store);
}

clients::ClientWiringState wiring_with_port(clients::ClientWiringState wiring, std::optional<std::uint16_t> port) {
  wiring.gateway_port = port;
  return wiring;
}

}  // namespace

std::uint16_t gateway_listen_port(bool isolated) { return isolated ? 0 : kGatewayPort; }

GatewayHandle::GatewayHandle(std::unique_ptr<GatewayServer> server, std::shared_ptr<GatewayState> state)
    : server_(std::move(server)), state_(std::move(state)) {}
GatewayHandle::GatewayHandle(GatewayHandle &&) noexcept = default;
GatewayHandle &GatewayHandle::operator=(GatewayHandle &&) noexcept = default;
GatewayHandle::~GatewayHandle() = default;

std::uint16_t GatewayHandle::port() const { return server_->port(); }

namespace {

// The registry of the running gateway's services: the pass-through client, service
// switching, the trace store and the rest of what the routing snapshot carries.
std::shared_ptr<GatewayServices> make_gateway_services(const GatewayStartContext &context, std::uint16_t port) {
  auto services = std::make_shared<GatewayServices>();
  services->port = port;
  services->activity = std::make_shared<RequestActivity>();
  services->pass_through_client = make_pass_through_client();
  // Service switching starts from its runtime file (an unusable file starts it empty)
  // with the settings applied; a malformed section leaves switching off and never fails
  // the start.
  services->switching =
      std::make_shared<ServiceSwitching>(context.wiring.data_dir, load_switching_runtime(context.wiring.data_dir));
  if (Status applied = apply_service_switching(*services->switching, context.wiring.settings); !applied.ok())
    platform::log_event("Service switching stays off: " + applied.error());
  services->log_root = context.log_root;
  services->data_root = context.wiring.data_dir;
  services->codex_home = context.wiring.codex_home;
  services->model_client = make_model_client(context.model_read_timeout);
  services->trace_store = context.trace_store;
  services->diagnostics = context.diagnostics ? context.diagnostics : std::make_shared<UpstreamDiagnostics>();
  return services;
}

// The routing snapshot the gateway starts with, behind the routing lock.
RoutingSnapshot first_routing_snapshot(const GatewayRoutePlan &plan, OriginalUpstreams original_upstreams,
                                       std::shared_ptr<GatewayServices> services) {
  auto tables = std::make_shared<RoutingTables>();
  tables->model_clients = plan.model_clients;
  tables->client_routes = plan.client_routes;
  tables->original_upstreams = std::move(original_upstreams);
  tables->managed_credentials = plan.managed_credentials;
  RoutingSnapshot snapshot;
  snapshot.codex = plan.codex_target;
  snapshot.claude = plan.claude_target;
  snapshot.tables = std::move(tables);
  snapshot.services = std::move(services);
  return snapshot;
}

// Builds the gateway's state with its forwarding stages and starts serving it. The
// stages reach the state only through a weak slot, so they never keep it alive.
std::shared_ptr<GatewayState> serve_gateway(GatewayServer &server, const GatewayStartContext &context,
                                            RoutingSnapshot snapshot) {
  auto shared = std::make_shared<ForwardingShared>();
  shared->subscriptions = context.subscriptions;
  shared->router = context.router;
  shared->cursor = context.cursor;
  GatewayStages stages;
  stages.dispatch_model = switching_stage(shared);

  auto state_slot = std::make_shared<std::weak_ptr<GatewayState>>();
  std::function<net::WatchReceiver<bool>()> stop_watch = [state_slot] {
    if (auto state = state_slot->lock()) return state->stop_signal();
    net::WatchSender<bool> stopped(true);
    return stopped.subscribe();
  };
  stages.forward_pass_through = pass_through_stage(stop_watch);
  auto state = std::make_shared<GatewayState>(std::move(snapshot), std::move(stages));
  *state_slot = state;
  shared->stop_watch = stop_watch;
  shared->current_routes = [state_slot] {
    if (auto state = state_slot->lock()) return state->clone_snapshot();
    return RoutingSnapshot{};
  };
  server.serve(state);
  return state;
}

// Clients the start left as they were join those already noted, with their reasons.
void note_skipped_clients(const GatewayHandle &running, const clients::SkippedClients &skipped) {
  const std::shared_ptr<GatewayState> &started = running.state();
  const RoutingSnapshot current = started->clone_snapshot();
  auto noted = std::make_shared<RoutingTables>(*current.tables);
  for (const auto &[client, reason] : skipped) noted->skipped_clients[client] = reason;
  started->replace_routes(current.codex, current.claude, std::move(noted));
}

// The other clients follow the new port; one that refused stays as it was and is noted
// with its reason. A failure stops the gateway again.
Status route_other_clients(std::optional<GatewayHandle> &running, const clients::ClientWiringState &wiring,
                           std::uint16_t port, const GatewayStopContext &stop) {
  auto routed = clients::reconcile_client_routes(wiring, port, std::nullopt);
  if (!routed.ok()) {
    GatewayStopContext after = stop;
    after.wiring = wiring;
    Status stopped = stop_gateway(running, after, true);
    if (stopped.ok()) return fail(routed.error());
    return fail(routed.error() + "；" + stopped.error());
  }
  if (!routed->empty()) note_skipped_clients(*running, *routed);
  return {};
}

}  // namespace

Status start_gateway(std::optional<GatewayHandle> &running, const GatewayStartContext &context,
                     const GatewayStopContext &stop) {
  // A notice from start-up refuses; a gateway already running stays as it is.
  if (context.blocking_notice) return fail(*context.blocking_notice);
  if (running) return {};

  // Where the clients' own traffic went.
  OriginalUpstreams original_upstreams;
  if (context.codex_connection_plan) original_upstreams = context.codex_connection_plan();

  // The trace root.
  if (!context.trace_store) return fail(kNoTraceStore);
  trace::SharedTraceStore &shared_store = *context.trace_store;
  bool took_lease = false;
  TSY_TRY(claim_trace_root(shared_store, took_lease));
  // From here every failure before the handle is stored gives the lease back.
  auto give_back = [&](std::string message) -> Status {
    give_back_trace_root(shared_store, took_lease);
    return fail(std::move(message));
  };

  // Route readiness.
  if (!context.check_client_route_ready) return give_back(kNoClientConfigured);
  auto plan = context.check_client_route_ready();
  if (!plan.ok()) return give_back(plan.error());

  // The listener.
  auto bound = GatewayServer::bind(context.port, context.io_threads);
  if (!bound.ok())
    return give_back(with_values(kGatewayPortUnavailable, {std::to_string(context.port)}) + bound.error());
  std::unique_ptr<GatewayServer> server = std::move(*bound);
  const std::uint16_t port = server->port();

  std::shared_ptr<GatewayState> state =
      serve_gateway(*server, context,
                    first_routing_snapshot(*plan, std::move(original_upstreams), make_gateway_services(context, port)));

  // Codex and Claude Code; one the route plan left out stays as it is.
  const clients::ClientWiringState wiring = wiring_with_port(context.wiring, port);
  auto skipped = clients::wire_codex_and_claude_to_gateway(wiring, port, plan->codex, plan->skipped_clients);
  if (!skipped.ok()) {
    server.reset();  // closes at once: nothing was handed out yet
    return give_back(skipped.error());
  }

  // Open dashboards reload; then the handle is stored, and the lease is the handle's.
  announce_reset(shared_store);
  running.emplace(std::move(server), std::move(state));
  if (!skipped->empty()) note_skipped_clients(*running, *skipped);

  TSY_TRY(route_other_clients(running, wiring, port, stop));

  // Claude Desktop; its failure does not undo the start.
  if (auto synced = clients::sync_claude_desktop(wiring, true, port); !synced.ok())
    platform::log_event("Claude Desktop 模型连接刷新失败：" + synced.error());
  return {};
}

GatewayWindDown::GatewayWindDown(GatewayHandle handle, trace::TraceStoreHandle trace_store,
                                 std::chrono::milliseconds grace, Status outcome)
    : handle_(std::move(handle)), trace_store_(std::move(trace_store)), grace_(grace), outcome_(std::move(outcome)) {}

Status GatewayWindDown::finish() {
  {
    std::unique_lock lock(mutex_);
    if (started_) {
      ended_.wait(lock, [this] { return finished_; });
      return outcome_;
    }
    started_ = true;
  }
  handle_.server().shutdown(grace_);
  {
    // The connections the grace cut end with the server: their exchanges reach the
    // trace writer now, and are written under the gateway's lease below.
    std::lock_guard lock(mutex_);
    server_ended_ = true;
  }
  handle_.end_server();
  if (trace_store_) {
    // The records of the answers given are written under the gateway's lease before it
    // goes: a record left queued would take a lease of its own once the gateway is off,
    // and whoever starts writing the trace folder next would find it taken.
    if (!trace::flush_trace_records(*trace_store_, kStopRecordFlushLimit))
      platform::log_event("Trace records still queued when the gateway stopped");
    trace::release_trace_write_lease(*trace_store_);
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  ended_.notify_all();
  return outcome_;
}

void GatewayWindDown::hurry() {
  std::lock_guard lock(mutex_);
  if (!server_ended_) handle_.server().end_grace();
}

namespace {

// The routed clients whose takeover evidence is there: those a restore puts back.
std::vector<std::string> wired_route_clients(const GatewayHandle &running, const std::filesystem::path &data_dir) {
  std::vector<std::string> wired;
  const RoutingSnapshot current = running.state()->clone_snapshot();
  if (!current.tables) return wired;
  for (const auto &[id, route] : current.tables->client_routes.items()) {
    std::error_code error;
    if (std::filesystem::exists(clients::client_wiring_evidence_path(data_dir, id), error)) wired.push_back(id);
  }
  return wired;
}

}  // namespace

Result<std::shared_ptr<GatewayWindDown>> begin_stop_gateway(std::optional<GatewayHandle> &running,
                                                            const GatewayStopContext &context, bool force) {
  if (!running) return std::shared_ptr<GatewayWindDown>();
  // Refuses under running answers unless forced; no request enters between the test
  // and the flag.
  RequestActivity &activity = running->activity();
  TSY_TRY(activity.begin_stop(force));

  // The clients back on their direct configuration.
  clients::ClientWiringState wiring = wiring_with_port(context.wiring, running->port());
  const std::vector<std::string> wired = wired_route_clients(*running, wiring.data_dir);
  auto restored = clients::restore_managed_client_blocks(wiring, std::nullopt, context.damaged_files);
  Result<clients::RestoreReport> taken_back = clients::RestoreReport();
  if (restored.ok())
    taken_back = context.restore_takeover ? context.restore_takeover()
                                          : clients::restore_gateway_wiring(wiring, context.damaged_files);
  // What was restored is reported even when Codex or Claude Code refused.
  if (restored.ok() && context.report_restore) {
    clients::RestoreReport report = *restored;
    if (taken_back.ok()) report.insert(taken_back->begin(), taken_back->end());
    context.report_restore(report);
  }
  if (!restored.ok() || !taken_back.ok()) {
    activity.clear_stopping();
    // The routed clients went back although Codex or Claude Code refused: the gateway
    // runs on without them, and they are shown as direct, not as never found.
    if (restored.ok()) {
      clients::SkippedClients put_back;
      for (const std::string &id : wired) {
        std::error_code error;
        if (!std::filesystem::exists(clients::client_wiring_evidence_path(wiring.data_dir, id), error) && !error)
          put_back.emplace(id, kClientBackOnDirect);
      }
      if (!put_back.empty()) note_skipped_clients(*running, put_back);
    }
    return fail("恢复直连未完成：" + (restored.ok() ? taken_back.error() : restored.error()));
  }

  // From here on the gateway is off, whatever happens later.
  GatewayHandle handle = std::move(*running);
  running.reset();
  wiring.gateway_port.reset();
  // Open dashboards reload.
  if (context.trace_store) announce_reset(*context.trace_store);

  // The clients no longer use the gateway, so what follows need not wait for its last
  // answers. The takeover ledger has served its purpose; it stays aside as the evidence
  // of a file the user deleted. One that is already gone leaves nothing to remove, and
  // the resynchronisations must still run.
  auto settle_clients = [&]() -> Status {
    if (!taken_back->empty()) TSY_TRY(clients::keep_gateway_ledger_aside(wiring.data_dir));
    std::error_code error;
    std::filesystem::remove(clients::gateway_recovery_ledger_path(wiring.data_dir), error);
    if (error) return fail(error.message());
    // Claude Desktop and Copilot back on their direct models; a Desktop file that could
    // not be read stays as it is, reported.
    if (!taken_back->contains(clients::kClaudeDesktopClientId)) TSY_TRY(clients::sync_claude_desktop(wiring, false, 0));
    TSY_TRY(clients::sync_copilot_direct_models(wiring, true));
    return {};
  };
  Status settled = settle_clients();
  return std::make_shared<GatewayWindDown>(std::move(handle), context.trace_store, context.grace, std::move(settled));
}

Status stop_gateway(std::optional<GatewayHandle> &running, const GatewayStopContext &context, bool force) {
  TSY_ASSIGN_OR_RETURN(auto winding, begin_stop_gateway(running, context, force));
  return winding ? winding->finish() : Status();
}

}  // namespace tessary::gateway
