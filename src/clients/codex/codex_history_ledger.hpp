#pragma once
// What the Codex history migration changed, kept so that a restore can put back each
// conversation's provider.
//
// history-ledger.json in the data directory (two-space JSON, keys sorted):
//   files   conversation file path relative to the Codex home ("sessions/..." or
//           "archived_sessions/...") -> {line: the file's first line before the first
//           migration}
//   rows    "<state database file name>:<thread id>" -> the row's model_provider before
//           the first migration
//   target  "tessary"
// The first recorded value of a file or row stays; later migrations never overwrite it.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::clients {

inline constexpr const char *kHistoryProvider = "tessary";

std::filesystem::path history_ledger_path(const std::filesystem::path &data_dir);
// A missing file or JSON null gives a new ledger.
Result<nlohmann::json> read_history_ledger(const std::filesystem::path &data_dir);
Status write_history_ledger(const std::filesystem::path &data_dir, const nlohmann::json &ledger);

}  // namespace tessary::clients
