#pragma once
// Keeps Codex's conversations listed while Codex is configured with the provider
// "tessary" for every service: the provider each conversation was held with (the first
// line of its file and its `threads` rows in the state databases) is moved to
// "tessary", and a restore moves each back to the provider recorded in the history
// ledger. Files and databases are backed up into the data directory before they change
// (history-jsonl-backup/, history-db-backup-<ms>-<name>); whatever Codex is using at
// that moment is skipped and counted, never waited for.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "store/settings_state.hpp"

namespace tessary::clients {

// The counters of one run, for the UI: migratedJsonlFiles, migratedStateRows,
// restoredJsonlFiles, restoredStateRows, skippedLockedJsonlFiles, skippedLockedStateDbs.
// The settings get `codexEnhancements.pendingHistoryRestore` (set after a restore that
// skipped something) and are saved.
Result<nlohmann::json> migrate_codex_history_provider(const ClientWiringState &state, store::SettingsState &settings,
                                                      bool restore);

}  // namespace tessary::clients
