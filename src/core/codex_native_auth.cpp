/*
 * Brings the selected subscription connection's binding up to date, then checks it only if Codex
 * would use it. Wiring and selection are computed twice: the first pair feeds the renewal, the
 * second reflects the settings as the renewal left them, and the decision to check rests on that
 * one.
 */
#include "core/codex_native_auth.hpp"

#include <string>

#include "accounts/native_auth_tokens.hpp"
#include "clients/native_auth_binding.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_state.hpp"
#include "gateway/client_route_checks.hpp"
#include "gateway/forward_upstream.hpp"

namespace tessary::core {

Status read_codex_native_auth_binding(Dadod &state) {
  const store::Provider *selected = selected_codex_connection(state);
  if (selected == nullptr || selected->subscription_account_id.empty()) return ok_status();
  // Copied because the sync below is handed the mutable settings store; the pointer into those
  // settings is not used after that call.
  const std::string id = selected->id;

  const clients::ClientWiringState before = client_wiring_state(state);
  clients::CodexNativeAuth accounts;
  accounts.codex_login_belongs_to = [&before](std::string_view account_id) {
    return gateway::codex_auth_identity(before, account_id);
  };
  accounts.binding_value = [&state](const store::Provider &connection) -> Result<std::optional<nlohmann::json>> {
    if (!state.subscriptions) return fail(std::string(gateway::kSubscriptionStoreClosed));
    return accounts::native_auth_binding_value(*state.subscriptions, connection);
  };
  TSY_TRY(clients::sync_connection_native_auth_binding(state.settings, id, accounts));

  // Through the gateway or on Codex's own login the binding is not what Codex uses.
  const clients::ClientWiringState wiring = client_wiring_state(state);
  const store::Provider *connection = selected_codex_connection(state);
  if (connection == nullptr || gateway::codex_auth_identity(wiring, connection->subscription_account_id) ||
      gateway::client_route_protocol(wiring, *connection, "codex"))
    return ok_status();
  // Only success or failure matters here; the binding that was read is dropped.
  TSY_TRY(clients::read_native_auth_binding(*connection, wiring.is_valid_binding));
  return ok_status();
}

}  // namespace tessary::core
