#pragma once
// The check behind choosing a client's installation directory by hand, for a client
// that was not found on its own. Nothing is written; the caller remembers the answer
// under `clientInstallationLocations`.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace tessary::clients {

// The canonical form of `chosen_path` when the catalogued client `client_id` (aliases
// canonicalised) allows model management, the directory holds that client, and the
// client there can take a model configuration. `catalog_text` is the client catalog's
// JSON text. In an isolated run the directory must lie inside the isolation root, both
// compared in canonical form.
Result<std::filesystem::path> select_client_installation(std::string_view catalog_text,
                                                         const std::optional<std::filesystem::path> &isolation_root,
                                                         std::string_view client_id, std::string_view chosen_path);

}  // namespace tessary::clients
