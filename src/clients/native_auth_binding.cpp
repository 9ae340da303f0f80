/*
 * Reads the binding kept among a connection's extra members and keeps it in step with Codex's own
 * login. The route-based sync only finds the connection id and hands over to the id-based one,
 * which edits a copy, compares and saves. The login check, the binding value and the validity test
 * come in as callbacks, so the binding stays opaque JSON here.
 */
#include "clients/native_auth_binding.hpp"

#include <algorithm>
#include <utility>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

constexpr const char *kBindingMember = "nativeAuthBinding";

// The connection id the "codex" route names ("" when none).
std::string codex_route_connection(const store::Settings &settings) {
  const auto routes = settings.extras.find("clientRoutes");
  // No routes, no "codex" route or a route without "providerId" all end as "", which the syncs
  // take as nothing to do.
  if (routes == settings.extras.end()) return {};
  const json *route = base::json_member(routes->second, "codex");
  return std::string(route != nullptr ? base::json_text_member(*route, "providerId") : "");
}

}  // namespace

Result<json> read_native_auth_binding(const store::Provider &connection,
                                      const std::function<bool(const json &)> &is_valid_binding) {
  const auto member = connection.extras.find(kBindingMember);
  if (member == connection.extras.end() || member->second.is_null()) return fail(kNativeAuthReselectSubscription);
  if (!is_valid_binding(member->second)) return fail(kNativeAuthBindingInvalid);
  return member->second;
}

Status sync_codex_native_auth_binding(store::SettingsState &state, const CodexNativeAuth &accounts) {
  const std::string id = codex_route_connection(state.settings);
  if (id.empty()) return ok_status();
  return sync_connection_native_auth_binding(state, id, accounts);
}

Status sync_connection_native_auth_binding(store::SettingsState &state, std::string_view id,
                                           const CodexNativeAuth &accounts) {
  if (id.empty()) return ok_status();
  auto &connections = state.settings.connections;
  const auto stored =
      std::find_if(connections.begin(), connections.end(), [&](const store::Provider &p) { return p.id == id; });
  if (stored == connections.end() || stored->subscription_account_id.empty()) return ok_status();

  // The edits go to a copy, so a failing binding_value returns with the stored connection
  // untouched.
  store::Provider copy = *stored;
  if (accounts.codex_login_belongs_to(copy.subscription_account_id)) {
    copy.extras.erase(kBindingMember);
  } else {
    TSY_ASSIGN_OR_RETURN(auto binding, accounts.binding_value(copy));
    if (binding.has_value()) copy.extras[kBindingMember] = std::move(*binding);
  }
  // Comparing the written forms skips the save when the file would not change.
  if (store::write_provider(copy) == store::write_provider(*stored)) return ok_status();
  // Memory keeps what the file holds: a refused save puts the stored connection back.
  std::swap(*stored, copy);
  // The iterator is used again after this call, so saving must not resize the connections list.
  Status saved = store::save_settings(state);
  if (!saved.ok()) std::swap(*stored, copy);
  return saved;
}

}  // namespace tessary::clients
