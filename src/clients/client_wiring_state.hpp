#pragma once
// What the wiring of Codex and Claude Code needs of the application state. The state
// itself lives in a layer above; it fills this in under its lock and answers the
// questions that need its other parts (logins, route protocols, takeover checks)
// through the functions below.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/settings.hpp"

namespace tessary::clients {

struct ClientWiringState {
  std::filesystem::path data_dir;
  bool isolated = false;  // the data root is an isolation root
  std::filesystem::path codex_home;
  std::filesystem::path claude_dir;
  store::Settings settings;
  bool gateway_running = false;
  // A restore of managed client configuration is pending.
  bool pending_restore = false;
  // The Codex text the running gateway wrote, when it manages Codex's file.
  std::optional<std::string> managed_codex_text;
  // The running executable and its arguments, for the native-auth command.
  std::filesystem::path executable;
  std::vector<std::string> process_arguments;

  // Codex's own login belongs to this subscription account.
  std::function<bool(std::string_view account_id)> codex_auth_identity;
  // "chatgpt", "api-key" or "unknown".
  std::function<std::string()> codex_auth_kind;
  // The client can reach the connection only through the gateway.
  std::function<bool(const store::Provider &connection, std::string_view client)> client_route_protocol;
  // The upstream protocol of the connection's model, else `fallback`.
  std::function<std::string(const store::Provider &connection, std::string_view model, std::string_view fallback)>
      resolve_connection_protocol;
  // Whether a native-auth binding has the accounts layer's form.
  std::function<bool(const nlohmann::json &binding)> is_valid_binding;
  // Whether the client is on when the settings' `clientEnabled` says nothing.
  std::function<bool(std::string_view client)> client_default_enabled;
  // Claude Code's current configuration as found for wiring: its message, nothing to
  // take over, or the settings text read.
  std::function<Result<std::optional<std::string>>(const std::filesystem::path &settings_path)> check_claude_takeover;
};

// The connection the settings select for the client key, or null.
const store::Provider *selected_connection_for(const store::Settings &settings, std::string_view client);

// The settings' `clientEnabled` entry when it is a boolean, else the client's default.
bool client_enabled(const ClientWiringState &state, std::string_view client);

}  // namespace tessary::clients
