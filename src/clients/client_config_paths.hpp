#pragma once
// Where each configurable client keeps the files its model configuration lives in,
// computed fresh on every call from the client home and the clients' own location
// variables (which isolated runs never read).
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// Directory listings made while collecting paths stop after this many entries.
inline constexpr std::size_t kConfigDirScanLimit = 128;

// The client's configuration files in the order they are digested and written; empty
// for a client that has none.
Result<std::vector<std::filesystem::path>> client_config_paths(const ClientWiringState &state,
                                                               std::string_view client_id);

// The paths a restore accepts: the list above plus the places earlier environments may
// have pointed to (VS Code's profile folders, Qwen Code's and WorkBuddy's defaults) and
// both names of OpenCode's and MiMo Code's file, so evidence written under another
// environment, or before the user deleted one of the names, still matches. No path twice.
Result<std::vector<std::filesystem::path>> client_config_paths_for_restore(const ClientWiringState &state,
                                                                           std::string_view client_id);

// An entry exists at the path (a link counts as itself, not followed).
bool config_entry_exists(const std::filesystem::path &path);

// VS Code's user settings folder for the client home.
std::filesystem::path vscode_client_user_dir(const ClientWiringState &state);

}  // namespace tessary::clients
