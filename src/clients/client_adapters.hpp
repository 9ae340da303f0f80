#pragma once
// Wiring the clients whose configuration the generic JSON writer cannot handle: Kimi
// Code and Grok Build (TOML), DeepSeek Harness (YAML patch files and a credentials
// file), Cline (four JSON files) and Copilot Chat in VS Code (a list of model groups
// and a setting). Nothing is written here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_records.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/formats/toml_document.hpp"

namespace tessary::clients {

// The five clients handled here.
bool is_adapter_client(std::string_view client_id);

// The files of an adapter client pointed at the gateway, one record per file in path
// order; nothing when the client is not one of the five.
Result<std::optional<std::vector<ClientFileWrite>>> apply_adapter_client_models(const ClientWiringState &state,
                                                                                std::string_view client_id,
                                                                                std::uint16_t port,
                                                                                const nlohmann::json &route);

// Sets the value at the key path, turning absent levels into tables; a level that holds
// something other than a table refuses.
Status set_client_toml_value(TomlDocument &document, const std::vector<std::string> &path, const TomlItem &value);
// The item at the key path, or nothing.
std::optional<TomlItem> get_client_toml_value(const TomlDocument &document, const std::vector<std::string> &path);

// The entries of the connection's cached model directory; empty when there is none.
nlohmann::json cached_route_models(const ClientWiringState &state, std::string_view connection_id);

// The model entry of the route: the first element of the connection's cached model
// directory whose id is `model`; nothing when there is no cache or no such element.
std::optional<nlohmann::json> route_model_entry(const ClientWiringState &state, std::string_view connection_id,
                                                std::string_view model);

}  // namespace tessary::clients
