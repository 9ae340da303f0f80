#pragma once
// Undoing a takeover of a client's configuration from its evidence: exactly what the
// takeover changed goes back, whatever the user changed since stays, and a value the
// takeover wrote that someone else changed refuses the whole restore. The restore runs
// in two phases: every record of every client is checked and its restored text
// computed first; only when all pass are files written and evidence files removed, so
// a refusal writes nothing.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// <data dir>/client-wiring-<client id>.json, the evidence of a client's takeover.
std::filesystem::path client_wiring_evidence_path(const std::filesystem::path &data_dir, std::string_view client_id);
// <data dir>/client-direct-vscode.json, the evidence of the VS Code direct connection.
std::filesystem::path copilot_direct_evidence_path(const std::filesystem::path &data_dir);

// Restores one client, or with no id every client that has a configuration writer.
Status restore_managed_client_blocks(const ClientWiringState &state, std::optional<std::string_view> client_id);

// Undoes the VS Code direct connection.
Status restore_copilot_direct_models(const ClientWiringState &state);

}  // namespace tessary::clients
