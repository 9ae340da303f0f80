/*
 * Flips a client between on and off and brings the running gateway in line with the new choice.
 * Built-in clients are switched with the gateway stopped and started around the save; configurable
 * clients have only their own files and route updated while it keeps running. In both paths a
 * choice that was saved but cannot take effect is replaced by the earlier settings. The first
 * error is returned, and one met while going back is left in `further_error`.
 */
#include "core/client_toggle_methods.hpp"

#include <string>
#include <utility>

#include "base/json_members.hpp"
#include "clients/client_routes.hpp"
#include "clients/copilot_direct.hpp"
#include "core/connection_methods.hpp"
#include "core/gateway_control.hpp"
#include "core/state_snapshot.hpp"
#include "gateway/client_entry.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

using nlohmann::json;

namespace {

constexpr const char *kClientNotConfigured = "客户端未配置";

using store::commit_settings;

Result<json> toggle_builtin_client(Dadod &state, std::string_view key) {
  // Noted before the stop, because afterwards the state no longer tells whether the gateway has to
  // come back.
  const bool was_running = state.gateway.has_value();
  if (was_running) TSY_TRY(force_stop_gateway(state));
  // Copied after the stop, so a rollback returns to the settings as the stop left them.
  const store::Settings kept = state.settings.settings;
  store::Settings next = kept;
  if (!next.client_enabled.is_object()) next.client_enabled = json::object();
  next.client_enabled[std::string(key)] = !client_enabled(state, key);
  Status saved = commit_settings(state.settings, std::move(next));
  // Trace comes back as it was even when the choice could not be written; a choice
  // Trace refuses to start with is taken back, and Trace starts with the one before.
  if (was_running) {
    Status started = start_gateway(state);
    if (saved.ok() && !started.ok()) {
      Status rolled_back = commit_settings(state.settings, kept);
      if (rolled_back.ok()) rolled_back = start_gateway(state);
      if (!rolled_back.ok()) state.further_error = rolled_back.error();
      return fail(started.error());
    }
  }
  if (!saved.ok()) return fail(saved.error());
  return build_state_snapshot(state);
}

// With a gateway the client's route is reconciled to its port. Without one only "vscode" has
// something to write, its direct models; other clients need nothing until a gateway runs.
Status wire_model_client(Dadod &state, std::string_view client_id) {
  const clients::ClientWiringState wiring = client_wiring_state(state);
  if (state.gateway) {
    TSY_TRY(clients::reconcile_client_routes(wiring, state.gateway->port(), client_id));
    return ok_status();
  }
  if (client_id == "vscode") return clients::sync_copilot_direct_models(wiring, true);
  return ok_status();
}

Result<json> toggle_model_client(Dadod &state, const std::string &client_id) {
  const store::Settings kept = state.settings.settings;
  const json *route = clients::stored_client_route(kept, client_id);
  if (route == nullptr) return fail(kClientNotConfigured);
  // Only a stored false turns the route on. A route whose `enabled` is true or missing is turned
  // off.
  const bool turn_on = base::json_member_or_null(*route, "enabled") == false;
  {
    // The client's files are restored before the new choice is saved, so a failure here returns
    // with the settings unchanged. "vscode" drops its direct models in both directions; turning it
    // on writes them again or wires it to the gateway.
    const clients::ClientWiringState wiring = client_wiring_state(state);
    if (!turn_on) TSY_TRY(clients::restore_managed_client_blocks(wiring, client_id));
    if (client_id == "vscode") TSY_TRY(clients::restore_copilot_direct_models(wiring));
  }
  store::Settings next = kept;
  extras_object(next, "clientRoutes")[client_id]["enabled"] = turn_on;
  Status changed = commit_settings(state.settings, std::move(next));
  const bool saved = changed.ok();
  if (saved && turn_on) changed = wire_model_client(state, client_id);
  if (!changed.ok()) {
    // Back to the route as it was: in the file, and wired to a running gateway again.
    Status rolled_back = saved ? commit_settings(state.settings, kept) : ok_status();
    if (rolled_back.ok() && state.gateway) {
      auto rewired = clients::reconcile_client_routes(client_wiring_state(state), state.gateway->port(), client_id);
      if (!rewired.ok()) rolled_back = std::move(rewired).take_error();
    }
    if (!rolled_back.ok()) state.further_error = rolled_back.error();
    return fail(changed.error());
  }
  // The client's files now name the gateway; its route table must know the client too.
  TSY_TRY(refresh_gateway_client_routes(state));
  return build_state_snapshot(state);
}

}  // namespace

Result<json> toggle_client(Dadod &state, const json &client_id) {
  if (!client_id.is_string() || client_id.get_ref<const std::string &>().empty()) return fail(kInvalidClientId);
  const std::string &id = client_id.get_ref<const std::string &>();
  // Configurable clients are recognised first; the two built-in ones arrive as "claude-cli" and
  // "codex-cli" and are stored under the shorter keys.
  if (gateway::is_model_client_id(id)) return toggle_model_client(state, id);
  if (id == "claude-cli") return toggle_builtin_client(state, "claude");
  if (id == "codex-cli") return toggle_builtin_client(state, "codex");
  return fail(kInvalidClientId);
}

}  // namespace tessary::core
