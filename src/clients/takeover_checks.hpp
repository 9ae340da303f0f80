#pragma once
// What Codex and Claude Code are connected to now, read from their own files, and
// whether taking them over would lose something: a provider that cannot be reproduced,
// an address that cannot be reached, a chain through another local proxy. Each check
// answers a message, nothing to take over, or the connection that describes the
// client's current service. Only check_client_config_dir writes (a missing directory).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"
#include "store/settings.hpp"

namespace tessary::clients {

// The connection Codex uses through its own configuration (`model_providers.<id>`).
Result<std::optional<store::Provider>> check_codex_takeover(const ClientWiringState &state);

// Codex's built-in OpenAI provider: its address and its own login or key.
struct ExternalCodexConnection {
  store::Provider connection;
  bool chatgpt_login = false;  // the credential is the ChatGPT login's access token
};
Result<std::optional<ExternalCodexConnection>> external_codex_connection(const ClientWiringState &state);
// The same, the connection only.
Result<std::optional<store::Provider>> check_codex_external_connection(const ClientWiringState &state);

// The service Claude Code's settings or its signed-in credentials point at.
Result<std::optional<store::Provider>> check_claude_takeover(const ClientWiringState &state);

// "chatgpt", "api-key" or "unknown" (also for an unreadable or damaged auth.json).
std::string codex_auth_kind(const ClientWiringState &state);

// What Codex is signed in with, for noticing a change of login.
struct CodexSignInSnapshot {
  std::optional<store::Provider> external;
  std::string chatgpt_account_id;
  std::optional<nlohmann::json> models_cache;  // models_cache.json, when it reads as JSON
  std::string model;                           // config.toml's top-level `model`
};
// Refuses with kClientLoginChanged when the external connection's ChatGPT token is no
// longer the one in auth.json.
Result<CodexSignInSnapshot> check_client_login_unchanged(const ClientWiringState &state, bool include_external);

// Validates the configuration directory of "codex" or "claude" and creates it (one
// level, owner-only) when it is missing and no restore ledger of the client exists.
Status check_client_config_dir(const ClientWiringState &state, std::string_view client);

// Claude Code's settings.json: the resolved path, else settings.json in the
// configuration directory.
std::filesystem::path claude_settings_file(const ClientWiringState &state);
// The settings object (missing or blank = {}); kClaudeSettingsDamaged unless it is an
// object whose `env`, when present, is an object.
Result<nlohmann::json> read_claude_settings(const ClientWiringState &state);
// The selected Claude connection's `claudeModels` when it has them, else the settings'.
nlohmann::json claude_route_state(const ClientWiringState &state);
// apply_claude_code_provider at the resolved settings path.
Status apply_claude_code_provider_at_settings_path(const ClientWiringState &state, bool takeover);

}  // namespace tessary::clients
