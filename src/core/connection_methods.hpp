#pragma once
// The connection methods of the core dispatcher: list, create, change and delete the
// model-service connections and test one; the routines the client methods beside them
// (client_switch_methods, client_toggle_methods) share.
// Every function here runs with the application state locked by its caller; settings
// are written through save_settings, and memory changes only once the file was written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"
#include "store/settings.hpp"

namespace tessary::core {

// {version, identityVersion, connections, selected, active, warning}: the connections
// whose account still exists, each with its native-login flags, and the selection.
// Takes the subscription vault's lock for a moment.
nlohmann::json providers_snapshot(Dadod &state);

// "saveProvider": validates the submitted connection, creates or updates it and
// answers the providers snapshot.
Result<nlohmann::json> save_provider(Dadod &state, const nlohmann::json &submitted);
// "deleteProvider" with the connection id.
Result<nlohmann::json> delete_provider(Dadod &state, const nlohmann::json &id);

// What a connection test needs, copied out under the lock.
struct ProviderProbeInput {
  std::filesystem::path data_root;
  store::Provider connection;
  std::optional<std::string> model;  // trimmed
};
// The connection named by `args.providerId` and the optional model `args.model`.
Result<ProviderProbeInput> connection_for_provider_arg(const store::Settings &settings,
                                                       const std::filesystem::path &data_root,
                                                       const nlohmann::json &args);
// Sends the test question; needs no lock and never fails (problems are verdicts).
nlohmann::json probe_connection(const ProviderProbeInput &input);

// The settings' extras member `key`, or null.
const nlohmann::json *extras_member(const store::Settings &settings, std::string_view key);
// The extras member `key` for writing: created, or replaced when it is not an object.
nlohmann::json &extras_object(store::Settings &settings, const std::string &key);

// 1 to 80 characters, none of them a control character (C0, DEL, C1).
bool valid_display_name(std::string_view name);
// The client's `clientEnabled` entry when it is a boolean, else its default.
bool client_enabled(const Dadod &state, std::string_view client);
// On when the client's selected connection has an address; for "codex" and "claude"
// otherwise on when the client's own configuration can be taken over as it stands.
bool client_default_enabled(const clients::ClientWiringState &wiring, std::string_view client);
// `codexEnhancements.preserveOfficialLogin` is exactly true.
bool preserve_official_login_enabled(const store::Settings &settings);
// Hands the settings' service switching to a running gateway; nothing without one.
void reapply_gateway_service_switching(Dadod &state);
// Display names of the clients (sorted, once each) whose selection or route uses one of
// the connections, or a subscription connection of the platform of one of the accounts.
std::vector<std::string> service_switching_clients(const store::Settings &settings,
                                                   const std::vector<std::string> &connection_ids,
                                                   const std::vector<std::string> &account_ids);

}  // namespace tessary::core
