#pragma once
// The methods of the core dispatcher for the configurable coding clients and the two
// built-in model services: a client's route to a connection (guarded by the digest of
// the client's own files the user accepted), the clients added for model management,
// the model a connection offers a client, the on/off switch of Codex's and Claude's
// service, Codex's compatible-service form, and the backup-service lists.
//
// Each method takes the dispatcher's argument array and runs with the state locked, after
// the dispatcher's gates. A method that writes settings puts the new settings in memory
// only together with a successful write of settings.json.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "catalog/connection_models.hpp"
#include "core/pilot_state.hpp"
#include "store/settings.hpp"

namespace tessary::core {

// `modelClients` of the settings: each text through canonical_client_name, repeats and
// non-texts dropped, in the order added.
std::vector<std::string> model_clients_list(const store::Settings &settings);

// The "modelClientsVersion" settings carry once their model clients are set up.
inline constexpr int kModelClientsVersion = 2;

// The entry of a client catalog (a JSON array) whose id is `id`; nullptr when there is none.
const nlohmann::json *client_catalog_entry(const nlohmann::json &catalog, std::string_view id);

// What a connection's model catalog fetch needs of the state, copied out of it.
catalog::ModelCatalogContext model_catalog_context(const Dadod &state);

Result<nlohmann::json> get_client_route(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> set_client_route(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> get_model_clients(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> add_model_client(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> remove_model_client(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> update_provider_client_model(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> get_model_services(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> set_model_service(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> get_compatible_service_config(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> update_compatible_service_config(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> get_service_switching(Dadod &state, const nlohmann::json &args);
Result<nlohmann::json> set_service_switching(Dadod &state, const nlohmann::json &args);

}  // namespace tessary::core
