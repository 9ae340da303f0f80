#pragma once
// The `nativeAuthBinding` member of a subscription connection: what a client that
// authenticates itself (rather than through the gateway) needs to know about the
// account. The binding's own form belongs to the accounts layer, which hands in what
// is needed here.
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "store/settings.hpp"
#include "store/settings_state.hpp"

namespace tessary::clients {

// The connection's binding when `is_valid_binding` accepts it; "请重新选择订阅连接以启用原生认证"
// when the member is missing or null, "原生认证绑定无效" otherwise.
Result<nlohmann::json> read_native_auth_binding(const store::Provider &connection,
                                                const std::function<bool(const nlohmann::json &)> &is_valid_binding);

// What the Codex binding sync asks of the accounts layer.
struct CodexNativeAuth {
  // Codex's own login file belongs to this subscription account.
  std::function<bool(std::string_view account_id)> codex_login_belongs_to;
  // The binding the connection gives now; nothing when its account's kind offers no
  // client-native authentication.
  std::function<Result<std::optional<nlohmann::json>>(const store::Provider &connection)> binding_value;
};

// Keeps the binding of the connection that the "codex" client route selects in step
// with Codex's login: removed while Codex is logged in to that very account, else set
// to the binding built now. Settings are saved only when the connection changed. No
// route, no such connection or no subscription account on it: nothing to do. The
// caller holds the application state.
Status sync_codex_native_auth_binding(store::SettingsState &state, const CodexNativeAuth &accounts);

// The same for the connection with the id `connection_id` (nothing to do when there is
// none or it has no subscription account).
Status sync_connection_native_auth_binding(store::SettingsState &state, std::string_view connection_id,
                                           const CodexNativeAuth &accounts);

}  // namespace tessary::clients
