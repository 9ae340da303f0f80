#pragma once
// Whether a client can reach its selected connection by itself or only through the
// gateway, and whether Codex's own login is a given subscription account.
#include <string_view>

#include "clients/client_wiring_state.hpp"
#include "store/settings.hpp"

namespace tessary::gateway {

// Codex's auth.json holds a ChatGPT login (a non-empty `tokens.access_token`) and it is
// the account: the user's own login ("official-chatgpt"), or an imported official
// account whose recorded identity is this login's key.
bool codex_auth_identity(const clients::ClientWiringState &state, std::string_view account_id);

// The client ("codex" or "claude") can reach `connection`, its selected one, only
// through the gateway.
bool client_route_protocol(const clients::ClientWiringState &state, const store::Provider &connection,
                           std::string_view client);

}  // namespace tessary::gateway
