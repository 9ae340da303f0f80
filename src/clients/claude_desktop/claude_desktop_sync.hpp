#pragma once
// The Claude Desktop sync: with `claudeDesktop.syncEnabled` on, Claude Desktop runs in
// its "3p" mode on a profile of this application that lists the models of the
// connection selected for Claude, through the local gateway or, for a service that
// speaks the Messages dialect natively, directly. Without a selected connection Claude
// Desktop is held in its first-party mode. Every change goes through the desktop
// transaction and is recorded in the desktop ledger; changes the user made in Claude
// Desktop stay and are reported as a warning.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "store/settings_state.hpp"

namespace tessary::clients {

// `local`: called by the gateway start, which listens on `port`. Answers the warning
// to show, nothing, or a failure.
Result<std::optional<std::string>> sync_claude_desktop(const ClientWiringState &state, bool local, std::uint16_t port);

// Runs the sync (through the gateway while it runs) and keeps its warning or failure
// as `claudeDesktop.syncWarning` in `settings` (removed when there is none), then saves.
Status sync_claude_desktop_and_save(const ClientWiringState &state, store::SettingsState &settings);

// The sync's state for the UI.
nlohmann::json claude_desktop_sync_status(const ClientWiringState &state);

}  // namespace tessary::clients
