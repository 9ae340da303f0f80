#pragma once
// Wiring a JSON-configured client to the gateway: the new text of each of its
// configuration files and one evidence record per file, computed from the files as
// they are now. Nothing is written here; the route reconciliation writes the evidence
// first and the files after.
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_records.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// The files of `client_id` pointed at the gateway on `port` under the route's model
// (`route` is the stored `clientRoutes.<id>` object), in path order. The TOML, YAML,
// Cline and VS Code clients are handed to their adapters.
Result<std::vector<ClientFileWrite>> apply_json_client_models(const ClientWiringState &state,
                                                              std::string_view client_id, std::uint16_t port,
                                                              const nlohmann::json &route);

}  // namespace tessary::clients
