/*
 * Decides whether a client must go through the gateway by comparing what the connection speaks
 * with what the client speaks natively: Responses for Codex, Anthropic Messages for Claude. For
 * Codex, the login in auth.json is weighed before the protocol, because a connection that is
 * Codex's own account needs no gateway. Nothing is cached here; the login file is read again on
 * each identity check.
 */
#include "gateway/client_route_checks.hpp"

#include <nlohmann/json.hpp>

#include "accounts/official_logins.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex/codex_provider.hpp"
#include "gateway/connection_protocol.hpp"
#include "store/state_files.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

// A resolver set on the state takes precedence; otherwise the gateway's own resolution runs
// against the data directory.
std::string resolved_protocol(const clients::ClientWiringState &state, const store::Provider &connection,
                              std::string_view model, std::string_view fallback) {
  if (state.resolve_connection_protocol) return state.resolve_connection_protocol(connection, model, fallback);
  return resolve_connection_protocol(state.data_dir, connection, model, fallback);
}

}  // namespace

bool codex_auth_identity(const clients::ClientWiringState &state, std::string_view account_id) {
  auto text = store::read_state_file(state.codex_home / "auth.json");
  // A failed read and an absent file both count as no login.
  if (!text.ok() || !text->has_value()) return false;
  const std::optional<json> login = base::try_parse_json(**text);
  if (!login || accounts::official_access_token(*login).empty()) return false;
  if (account_id == accounts::kExternalOfficialId) return true;

  const auto imported = state.settings.extras.find("importedSubscriptionAccounts");
  if (imported == state.settings.extras.end() || !imported->second.is_array()) return false;
  const std::string key = accounts::official_login_key(*login);
  for (const json &entry : imported->second) {
    // All three members must match. The id alone would not do, since auth.json may meanwhile hold
    // a different login than the one imported.
    if (base::json_text_member(entry, "id") == account_id && base::json_text_member(entry, "kind") == "official" &&
        base::json_text_member(entry, "identity") == key)
      return true;
  }
  return false;
}

bool client_route_protocol(const clients::ClientWiringState &state, const store::Provider &connection,
                           std::string_view client) {
  const bool codex = client == "codex";
  // With this enhancement on, the login alone decides, before the model or protocol is considered.
  if (codex && clients::codex_enhancement(state.settings, "preserveOfficialLogin"))
    return !codex_auth_identity(state, connection.subscription_account_id);

  if (!connection.subscription_account_id.empty()) {
    if (!codex) return true;
    if (codex_auth_identity(state, connection.subscription_account_id)) return false;
    // An account that none of the saved connections carries goes through the gateway; a known one
    // falls through to the model and protocol test below.
    bool known = false;
    for (const store::Provider &other : state.settings.connections)
      if (other.subscription_account_id == connection.subscription_account_id) known = true;
    if (!known) return true;
  }

  if (codex) {
    // Without a model there is no protocol to resolve, and the gateway is not required.
    if (connection.codex_model.empty()) return false;
    const std::string protocol = resolved_protocol(state, connection, connection.codex_model, "responses");
    return protocol != "responses" && protocol != "openai-responses";
  }

  // Claude Code: every model it is given must speak Anthropic Messages.
  std::vector<std::string> models;
  if (connection.claude_models.is_object())
    for (const auto &[family, model] : connection.claude_models.items())
      if (model.is_string() && !model.get_ref<const std::string &>().empty())
        models.push_back(model.get<std::string>());
  // An empty model name keeps the loop below running once, so a connection with no models is still
  // judged by its adapter: a fixed "chat-completions" yields true.
  if (models.empty()) models.emplace_back();
  // One model in another dialect is enough to need the gateway, as the client has a single route
  // for all of them.
  for (const std::string &model : models)
    if (resolved_protocol(state, connection, model, "anthropic-messages") != "anthropic-messages") return true;
  return false;
}

}  // namespace tessary::gateway
