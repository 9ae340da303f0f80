#pragma once
// A fixture home for the Codex and Claude Code wiring: a data directory, a Codex home
// and a Claude directory under a temporary HOME, and a wiring state whose questions to
// the layers above are answered by plain fields the test sets.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "clients/client_wiring_state.hpp"
#include "support/test_home.hpp"

namespace tessary::testing {

class WiringHome : public TempHome {
 protected:
  std::filesystem::path data_dir() const { return home() / "data"; }
  std::filesystem::path codex_dir() const { return home() / ".codex"; }
  std::filesystem::path claude_dir() const { return home() / ".claude"; }
  std::filesystem::path config_toml() const { return codex_dir() / "config.toml"; }
  std::filesystem::path claude_settings() const { return claude_dir() / "settings.json"; }

  // Connections that need the gateway, by id; Codex logins by account id.
  std::map<std::string, bool> needs_gateway;
  std::map<std::string, bool> codex_login;
  std::string auth_kind = "unknown";
  std::string protocol = "responses";
  std::optional<std::string> claude_takeover_text;  // what check_claude_takeover finds

  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(data_dir());
  }

  clients::ClientWiringState state() const {
    clients::ClientWiringState s;
    s.data_dir = data_dir();
    s.codex_home = codex_dir();
    s.claude_dir = claude_dir();
    s.settings = settings;
    s.executable = "/opt/tessary/bin/tessary";
    s.codex_auth_identity = [this](std::string_view id) {
      auto found = codex_login.find(std::string(id));
      return found != codex_login.end() && found->second;
    };
    s.codex_auth_kind = [this] { return auth_kind; };
    s.client_route_protocol = [this](const store::Provider &connection, std::string_view) {
      auto found = needs_gateway.find(connection.id);
      return found != needs_gateway.end() && found->second;
    };
    s.resolve_connection_protocol = [this](const store::Provider &, std::string_view, std::string_view) {
      return protocol;
    };
    s.is_valid_binding = [](const nlohmann::json &binding) { return binding.is_object(); };
    s.client_default_enabled = [](std::string_view) { return true; };
    s.check_claude_takeover = [this](const std::filesystem::path &) -> Result<std::optional<std::string>> {
      return claude_takeover_text;
    };
    return s;
  }

  // A key connection named `id`, selected for `client` when given.
  store::Provider &add_connection(const std::string &id, const std::string &base_url, const std::string &client = "") {
    store::Provider connection;
    connection.id = id;
    connection.codex_provider_id = id;
    connection.display_name = "Service " + id;
    connection.base_url = base_url;
    connection.bearer_token = "sk-" + id + "-secret";
    connection.adapter = "responses";
    connection.codex_model = "model-" + id;
    settings.connections.push_back(connection);
    if (!client.empty()) settings.selected[client] = id;
    return settings.connections.back();
  }

  store::Settings settings = [] {
    store::Settings s;
    s.codex_enhancements["preserveOfficialLogin"] = false;
    return s;
  }();
};

}  // namespace tessary::testing
