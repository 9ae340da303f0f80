#pragma once
// Detection, import and removal-impact methods of the core dispatcher: which catalogued
// coding clients are installed, whether a chosen folder holds one, the preview of the
// connections other tools and the clients' own files hold, their import into the
// settings, and which clients still use connections about to be removed. Detection
// and the scan are the client-integration services'; these feed them the settings and
// apply the chosen import. Each runs with the application state locked by its caller.
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// The home client discovery looks in for an isolated test run: TSY_CLIENT_INSTALLATIONS_
// TEST_HOME when the run has an isolated root and was started with --rpc or --smoke and
// the variable names a directory inside the root (both resolved on disk). Nothing
// otherwise.
std::optional<std::filesystem::path> client_installations_test_home(const Dadod &state);

// "detectClientInstallations": {available: true, clients: [{id, installed,
// modelManagement, installationLocation}]} for every catalogued client, in catalog order.
Result<nlohmann::json> detect_client_installations(Dadod &state);
// "inspectClientInstallation" with {client, location}: {location, installed: true,
// modelManagement: true} when the folder holds the client. Nothing is saved.
Result<nlohmann::json> inspect_client_installation(Dadod &state, const nlohmann::json &params);
// "previewConfigurationImport" with {sources}: the preview; nothing is written.
Result<nlohmann::json> preview_configuration_import(Dadod &state, const nlohmann::json &params);
// "importConfigurations" with {sources, targetDigest, fingerprints, clients}: {providers,
// added, addedAccounts, modelClients, addedClients, backupPath}. A refused import leaves
// settings.json and the settings in memory as they were.
Result<nlohmann::json> import_configurations(Dadod &state, const nlohmann::json &params);
// "getConfigurationRemovalImpact" with {providerIds, accountIds}: the display names of
// the clients that use them.
Result<nlohmann::json> configuration_removal_impact(Dadod &state, const nlohmann::json &params);

}  // namespace tessary::core
