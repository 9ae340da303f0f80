#pragma once
// Client routes: a configurable coding client sent to the local gateway under one
// configured model service and one model. The route itself is `clientRoutes.<client
// id>` of the settings ({enabled, providerId, model, acceptedDigest, ...}; a route is
// enabled unless `enabled` is exactly false). This module answers the inspection shown
// before a takeover, the digest of the client's files the user accepts, and the pass
// that (re)applies every enabled route: the evidence is on disk before any client file
// changes, and a file that changed in between rolls the pass back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_records.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// The lowercase hexadecimal SHA-256 over the files in order: each path's text, a zero
// byte, a presence byte (1 present, 0 missing), then the file's bytes when present. A
// VS Code model list that is an empty array, or settings that are an empty object,
// count as missing.
Result<std::string> client_config_digest(std::string_view client_id, const std::vector<std::filesystem::path> &paths);

// Whether a present file already holds a model configuration of the user's own.
Result<bool> client_holds_own_configuration(std::string_view client_id,
                                            const std::vector<std::filesystem::path> &paths);

// A takeover of the client is in force: its evidence file exists (for VS Code, also
// the direct-connection evidence).
bool client_has_evidence(const ClientWiringState &state, std::string_view client_id);

// The route status the UI shows: {client, providerId, model, enabled, automatic,
// baseUrl, configDigest, requiresTakeover, configPaths}. Ids the gateway does not take
// as model clients refuse (without that judgement, only the configurable clients are
// taken).
Result<nlohmann::json> inspect_client_route(const ClientWiringState &state, std::string_view client_id);

// Client id -> why the pass left that client's files as the user has them.
using SkippedClientRoutes = std::map<std::string, std::string, std::less<>>;

// Restores and rewrites every enabled route (or only `only_client`'s) for the gateway
// listening on `port`. Asked for one client, its refusal is the answer. In the pass over
// all of them, a client that refuses (its files changed since the takeover was
// accepted, a file it cannot have written) is skipped with its message as long as its
// files are left as they were, so that one client does not keep the others off the
// gateway; the skipped client needs the user's confirmation again. A refusal that
// leaves a takeover behind (its evidence file) stops the pass.
Result<SkippedClientRoutes> reconcile_client_routes(const ClientWiringState &state, std::uint16_t port,
                                                    std::optional<std::string_view> only_client);

// Writes a computed takeover: the evidence first, then each file while it still holds
// the text the takeover was computed from. A file changed in between stops the pass
// and puts back the files already written.
Status write_client_takeover(const ClientWiringState &state, std::string_view client_id,
                             const std::vector<ClientFileWrite> &writes);

// The text of settings.json (empty when missing or empty) when it still describes the
// settings the application loaded.
Result<std::string> read_settings_checked(const ClientWiringState &state);

}  // namespace tessary::clients
