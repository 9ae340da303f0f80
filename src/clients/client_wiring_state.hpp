#pragma once
// The part of the application state that wiring clients to a service or the gateway,
// and undoing it, depend on. The state itself lives in a layer above: it fills this in
// under its lock and answers the questions that need its other parts (logins, route
// protocols, takeover checks, the gateway's judgements) through the functions below.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_search.hpp"
#include "platform/environment.hpp"
#include "store/settings.hpp"

namespace tessary::clients {

struct ClientWiringState {
  std::filesystem::path data_dir;
  // Set in isolated runs: client homes live under it and no location variable is read.
  std::optional<std::filesystem::path> isolation_root;
  // The user's home directory (outside isolated runs the clients' files live under it).
  std::filesystem::path home;
  // The environment the clients' location variables are read from.
  platform::Environment env;
  // The directory relative location variables are taken against; empty when unknown.
  std::filesystem::path current_dir;
  std::filesystem::path codex_home;
  std::filesystem::path claude_dir;
  store::Settings settings;
  // The settings load failure recorded at start-up, when there was one.
  std::optional<std::string> settings_load_failure;
  // Where installed clients are looked for.
  ClientSearchContext search;
  // The port the gateway listens on while it runs.
  std::optional<std::uint16_t> gateway_port;
  // A restore of managed client configuration is pending.
  bool pending_restore = false;
  // The Codex text the running gateway wrote, when it manages Codex's file.
  std::optional<std::string> managed_codex_text;
  // The running executable and its arguments, for the native-auth command.
  std::filesystem::path executable;
  std::vector<std::string> process_arguments;

  // The gateway's judgement of which ids name model clients.
  std::function<bool(std::string_view)> is_model_client_id;
  // The gateway's judgement of a connection that forwards the client's own credentials
  // to an official service; no such connection when it is not given.
  std::function<bool(const store::Provider &)> is_official_connection;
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

  bool isolated() const { return isolation_root.has_value(); }
  bool gateway_running() const { return gateway_port.has_value(); }
};

// <isolation root>/client-home in isolated runs, else the user's home directory.
std::filesystem::path client_home_dir(const ClientWiringState &state);

// The directory a client's location variable names: in isolated runs always
// `fallback`; else the variable's value when, after a leading "~" or "~/" is expanded
// against the client home, it is a non-empty absolute path; otherwise `fallback`.
std::filesystem::path env_dir_or_default(const ClientWiringState &state, std::string_view variable,
                                         const std::filesystem::path &fallback);

// The route stored for a client (`clientRoutes.<id>` of the settings), or nothing.
const nlohmann::json *stored_client_route(const store::Settings &settings, std::string_view client_id);

// The connection the settings select for the client key, or null.
const store::Provider *selected_connection_for(const store::Settings &settings, std::string_view client);

// The settings' `clientEnabled` entry when it is a boolean, else the client's default.
bool client_enabled(const ClientWiringState &state, std::string_view client);

}  // namespace tessary::clients
