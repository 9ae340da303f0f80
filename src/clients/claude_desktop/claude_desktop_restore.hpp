#pragma once
// Undo of the Claude Desktop sync: every file the ledger names goes back to what it
// held before, unless the user changed it in Claude Desktop meanwhile; then nothing at
// all is written and the change the user made is reported.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "clients/claude_desktop/claude_desktop_transaction.hpp"
#include "clients/client_wiring_state.hpp"

namespace tessary::clients {

// An outcome of the restore or the sync as a plain status, for a caller that cannot go
// on past a change of the user's: that stop becomes a failure with its warning.
Status claude_desktop_step_status(const Result<std::optional<std::string>> &outcome);

// Nothing when there was nothing to undo or the undo went through (with `commit`, in
// one transaction that also deletes the ledger); the warning when a change of the
// user's stopped it; a failure for files that cannot be read or written.
Result<std::optional<std::string>> restore_claude_desktop_config(const ClientWiringState &state, bool commit);
Result<std::optional<std::string>> restore_claude_desktop_commit(const ClientWiringState &state);
Result<std::optional<std::string>> plan_claude_desktop_restore(const ClientWiringState &state);

// The client id a restore reports Claude Desktop under.
inline constexpr std::string_view kClaudeDesktopClientId = "claude-desktop";
// The reason (client_restore.hpp) of the first of Claude Desktop's configuration files
// the undo reads that cannot be read or parsed; nothing when all of them can.
std::optional<std::string> damaged_claude_desktop_file(const ClientWiringState &state);

}  // namespace tessary::clients
