/*
 * Starts and stops the local gateway for the application state, and gathers the facts about the
 * machine, the settings and the running gateway that client wiring works from. Starting and
 * stopping both begin by settling an earlier stop that is still winding down, then hand the
 * gateway layer a context filled from the state. The wiring facts are a snapshot, built anew for
 * each context, whereas the restore and readiness callbacks refer to the live state and need it to
 * outlive them. The gateway's handle in the state decides whether there is anything to stop or
 * report on.
 */
#include "core/gateway_control.hpp"

#include "accounts/native_auth_tokens.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/claude/claude_home.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/client_search.hpp"
#include "clients/gateway_wiring.hpp"
#include "clients/takeover_checks.hpp"
#include "core/connection_methods.hpp"
#include "core/detection_methods.hpp"
#include "core/pilot_state.hpp"
#include "core/restore_reports.hpp"
#include "core/route_plan.hpp"
#include "gateway/account_directory.hpp"
#include "gateway/client_entry.hpp"
#include "gateway/client_route_checks.hpp"
#include "gateway/connection_protocol.hpp"
#include "gateway/cursor_account_access.hpp"
#include "gateway/gateway_lifecycle.hpp"
#include "gateway/subscription_access.hpp"
#include "platform/paths.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

// The stop and the start's undo put Codex and Claude Code back through the one restore.
gateway::GatewayStopContext stop_context(Dadod &state, clients::DamagedFiles damaged = clients::DamagedFiles::refuse) {
  gateway::GatewayStopContext context;
  context.wiring = client_wiring_state(state);
  context.trace_store = state.trace_store;
  context.damaged_files = damaged;
  // Captures the state by reference, so the context must not outlive it. The same `damaged` choice
  // goes to the context and to the restore, which keeps the two from treating a damaged file
  // differently.
  context.restore_takeover = [&state, damaged] { return apply_recorded_config_restore(state, damaged); };
  context.report_restore = [&state](const clients::RestoreReport &report) { state.restore_reports = report; };
  return context;
}

}  // namespace

void settle_gateway_wind_down(Dadod &state) {
  if (!state.winding_down) return;
  // Must precede finish, which would otherwise wait for the answers still in flight to use up
  // their grace period.
  state.winding_down->hurry();
  (void)state.winding_down->finish();  // its own stop answers its outcome
  state.winding_down.reset();
}

Result<std::shared_ptr<gateway::GatewayWindDown>> begin_gateway_stop(Dadod &state, bool force) {
  // The state has room for one wind-down, so an earlier one is finished before its handle is
  // replaced below.
  settle_gateway_wind_down(state);
  TSY_ASSIGN_OR_RETURN(auto winding, gateway::begin_stop_gateway(state.gateway, stop_context(state), force));
  state.winding_down = winding;
  return winding;
}

// The order of the steps matters: the isolation root and environment come first because the Codex
// and Claude folders are derived from them, and the client search needs the home derived from what
// is filled in so far.
clients::ClientWiringState client_wiring_state(const Dadod &state) {
  clients::ClientWiringState wiring;
  wiring.data_dir = state.data_root;
  if (state.isolated) wiring.isolation_root = state.data_root;
  wiring.home = platform::home_dir();
  wiring.env = platform::Environment::current();
  std::error_code ec;
  // With an error code the call does not throw; if the directory cannot be determined, the path
  // stays empty.
  wiring.current_dir = fs::current_path(ec);
  wiring.codex_home = platform::codex_home_dir(wiring.isolation_root);
  wiring.claude_dir =
      clients::claude_config_dir(wiring.env, wiring.isolation_root, state.settings.settings.claude_config_dir);
  wiring.settings = state.settings.settings;
  wiring.settings_load_failure = state.settings.load_failure();
  std::optional<fs::path> test_home;
  // An isolated run searches the test home or, without one, the home derived from the facts so
  // far. Outside isolation `test_home` stays empty.
  if (state.isolated) test_home = client_installations_test_home(state).value_or(clients::client_home_dir(wiring));
  wiring.search = clients::client_search_context(wiring.env, test_home, {});
  if (state.gateway) {
    wiring.gateway_port = state.gateway->port();
    // While the gateway runs, Codex's file holds what the gateway wrote, as its ledger
    // records it: that is the application's own wiring, not an outside one.
    auto takeover = clients::read_gateway_takeover_texts(state.data_root);
    // A ledger that cannot be read, does not exist or does not mark Codex as managed leaves
    // `managed_codex_text` as it was, without failing the wiring.
    if (takeover.ok() && takeover->has_value() && (*takeover)->codex_managed)
      wiring.managed_codex_text = (*takeover)->codex_written;
  }
  // On Linux this link leads to the running program's file. If it cannot be read, the path is left
  // empty.
  wiring.executable = fs::read_symlink("/proc/self/exe", ec);
  wiring.process_arguments = platform::process_arguments();
  wiring.is_model_client_id = [](std::string_view id) { return gateway::is_model_client_id(id); };
  wiring.is_valid_binding = [](const nlohmann::json &binding) { return accounts::binding_from_value(binding).ok(); };
  wiring.resolve_connection_protocol = [data_root = state.data_root](const store::Provider &connection,
                                                                     std::string_view model,
                                                                     std::string_view fallback) {
    return gateway::resolve_connection_protocol(data_root, connection, model, fallback);
  };
  // The checks read the files through the facts gathered so far.
  const clients::ClientWiringState facts = wiring;
  // `facts` was copied before this line, so it carries the three callbacks set above but none of
  // those set from here on. Each callback keeps its own copy and does not see later changes to the
  // settings.
  wiring.codex_auth_kind = [facts] { return clients::codex_auth_kind(facts); };
  wiring.client_default_enabled = [facts](std::string_view client) { return client_default_enabled(facts, client); };
  wiring.codex_auth_identity = [facts](std::string_view account_id) {
    return gateway::codex_auth_identity(facts, account_id);
  };
  wiring.client_route_protocol = [facts](const store::Provider &connection, std::string_view client) {
    return gateway::client_route_protocol(facts, connection, client);
  };
  wiring.check_claude_takeover = [facts](const fs::path &settings_path) -> Result<std::optional<std::string>> {
    TSY_ASSIGN_OR_RETURN(auto found, clients::check_claude_takeover(facts));
    // Only whether something was found matters here; its value is not passed on. The answer is
    // then the text of the settings file the caller named, or an empty optional when nothing was
    // found.
    if (!found.has_value()) return std::optional<std::string>();
    TSY_ASSIGN_OR_RETURN(auto text, clients::read_client_settings_text(settings_path));
    return std::optional<std::string>(std::move(text));
  };
  return wiring;
}

Status start_gateway(Dadod &state) {
  settle_gateway_wind_down(state);
  gateway::GatewayStartContext context;
  context.blocking_notice = state.startup_recovery_error;
  context.port = gateway::gateway_listen_port(state.isolated);
  context.wiring = client_wiring_state(state);
  context.log_root = store::log_root_dir(state.data_root, state.settings.settings);
  context.trace_store = state.trace_store;
  // Without a subscription store the account access, the Cursor access and the router all stay
  // unset, and the gateway is started without them.
  if (state.subscriptions) {
    context.subscriptions = std::make_shared<gateway::AccountStoresAccess>(state.subscriptions);
    context.cursor = gateway::make_cursor_access(state.subscriptions);
    auto directory = std::make_shared<gateway::AccountDirectory>(
        state.subscriptions, state.sign_in_flows, state.routing,
        [find = state.official_cli] { return find ? find() : std::nullopt; });
    context.router = std::make_shared<gateway::SubscriptionRouter>(
        gateway::SubscriptionRouter{state.subscriptions, state.routing, std::move(directory)});
  }
  // Both run while the gateway starts, under the caller's lock on the state.
  context.codex_connection_plan = [&state] { return codex_connection_plan(state); };
  context.check_client_route_ready = [&state] { return check_client_route_ready(state, true); };
  // The stop context serves to undo a start that fails partway. A failure returns here, so the
  // reports of the last restore are cleared only after a successful start.
  TSY_TRY(gateway::start_gateway(state.gateway, context, stop_context(state)));
  // The clients are wired anew; what the last restore reported is history.
  clear_restore_reports(state);
  return ok_status();
}

Status stop_idle_gateway(Dadod &state) {
  // Done before the check for a running gateway, since a stop begun earlier can still be winding
  // down after the handle has left the state.
  settle_gateway_wind_down(state);
  if (!state.gateway) return ok_status();
  return gateway::stop_gateway(state.gateway, stop_context(state), false);
}

Status force_stop_gateway(Dadod &state) {
  settle_gateway_wind_down(state);
  if (!state.gateway) return ok_status();
  return gateway::stop_gateway(state.gateway, stop_context(state), true);
}

Status stop_gateway_for_exit(Dadod &state) {
  settle_gateway_wind_down(state);
  if (!state.gateway) return ok_status();
  // Differs from force_stop_gateway in the `keep_aside` choice alone, which stop_context also
  // passes to the restore.
  return gateway::stop_gateway(state.gateway, stop_context(state, clients::DamagedFiles::keep_aside), true);
}

std::optional<GatewayTakeover> gateway_takeover(const Dadod &state) {
  if (!state.gateway) return std::nullopt;
  GatewayTakeover takeover;
  auto text = store::read_state_file(clients::gateway_recovery_ledger_path(state.data_root));
  // A missing, unreadable or unparsable ledger is not an error: both takeover flags stay false and
  // the routes below are still reported.
  if (text && text->has_value()) {
    if (auto ledger = base::try_parse_json(**text)) {
      takeover.codex_managed = base::json_member_or_null(*ledger, "codexManaged") == true;
      const nlohmann::json *claude = base::json_member(*ledger, "claude");
      // The presence of an array is what counts, so an empty one also means that Claude was taken
      // over.
      takeover.claude_taken = claude != nullptr && claude->is_array();
    }
  }
  // Works on a copy of the routing state, so the loop below is not disturbed by routes that change
  // while the gateway serves.
  const gateway::RoutingSnapshot snapshot = state.gateway->state()->clone_snapshot();
  if (snapshot.tables && snapshot.tables->client_routes.is_object())
    for (const auto &[id, route] : snapshot.tables->client_routes.items()) takeover.routed_clients.insert(id);
  if (snapshot.tables) takeover.skipped_clients = snapshot.tables->skipped_clients;
  return takeover;
}

}  // namespace tessary::core
