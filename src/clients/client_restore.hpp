#pragma once
// Undoing a takeover of a client's configuration from its evidence: exactly what the
// takeover changed goes back, whatever the user changed since stays, and a value the
// takeover wrote that someone else changed refuses the whole restore. The restore runs
// in two phases: every record of every client is checked and its restored text
// computed first; only when all pass are files written and evidence files removed, so
// a refusal writes nothing.
//
// A file the user deleted since the takeover needs nothing put back and is never made
// again: its records are kept aside in `client-wiring-<client id>-kept-<Unix ms>.json`,
// the client's other files are restored as usual, and the client is reported. Such a
// client never holds up the others.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// <data dir>/client-wiring-<client id>.json, the evidence of a client's takeover.
std::filesystem::path client_wiring_evidence_path(const std::filesystem::path &data_dir, std::string_view client_id);
// <data dir>/client-direct-vscode.json, the evidence of the VS Code direct connection.
std::filesystem::path copilot_direct_evidence_path(const std::filesystem::path &data_dir);

// Clients whose restore kept evidence aside instead of putting a file back: client id
// -> the reason shown to the user.
using RestoreReport = std::map<std::string, std::string, std::less<>>;

// Restores one client, or with no id every client that has a configuration writer;
// answers the clients whose deleted files were reported.
Result<RestoreReport> restore_managed_client_blocks(const ClientWiringState &state,
                                                    std::optional<std::string_view> client_id);

// Undoes the VS Code direct connection.
Status restore_copilot_direct_models(const ClientWiringState &state);

}  // namespace tessary::clients
