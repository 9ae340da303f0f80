#pragma once
// Copilot Chat in VS Code connected straight to the selected model service while the
// gateway is not running: our model group in each `chatLanguageModels.json` names the
// service's own address and key. Its evidence (`client-direct-vscode.json` in the data
// directory, a compact array of the group records) is private because the groups hold
// the key.
#include <filesystem>
#include <vector>

#include "base/result.hpp"
#include "clients/client_wiring_records.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// The group records for the `chatLanguageModels.json` files among `paths`.
Result<std::vector<ClientFileWrite>> write_vscode_direct_groups(const std::vector<std::filesystem::path> &paths,
                                                                const nlohmann::json &group);

// Undoes the previous direct connection, then, when the VS Code route names a
// connection and VS Code can take it, writes the new one. `confirmed` is the user's
// confirmation of the takeover; without it the accepted digest must still hold. Does
// nothing while the gateway runs.
Status sync_copilot_direct_models(const ClientWiringState &state, bool confirmed);

}  // namespace tessary::clients
