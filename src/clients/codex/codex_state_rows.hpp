#pragma once
// The `threads` rows of one of Codex's state databases (SQLite), moved to the history
// provider or back. Codex may hold the database at any moment: every statement waits at
// most the busy timeout, and a row Codex changed after it was read is not touched (the
// UPDATE names the provider that was read).
#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::clients {

// Writes the history ledger; called before the first row is updated.
using HistoryLedgerSaver = std::function<Status(const nlohmann::json &ledger)>;

// Reads every thread row, copies the database to `backup` with SQLite's online backup,
// then updates the rows: to the history provider (recording each first provider under
// the ledger's `rows`), or with `restore` back to the recorded providers. The number of
// rows changed; a failure means the database was skipped (rows already updated stay).
Result<std::uint64_t> move_state_database_rows(const std::filesystem::path &database,
                                               const std::filesystem::path &backup, bool restore,
                                               nlohmann::json &ledger, const HistoryLedgerSaver &save_ledger);

}  // namespace tessary::clients
