/*
 * Loads and stores the history ledger as JSON of a dependable shape. After a successful read
 * `files` and `rows` are objects and `target` is present, so callers can index them without
 * checking first.
 */
#include "clients/codex/codex_history_ledger.hpp"

#include "base/json_text.hpp"
#include "clients/clients_messages.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

using nlohmann::json;

std::filesystem::path history_ledger_path(const std::filesystem::path &data_dir) {
  return data_dir / "history-ledger.json";
}

Result<json> read_history_ledger(const std::filesystem::path &data_dir) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(history_ledger_path(data_dir)));
  json ledger;
  if (text.has_value()) {
    TSY_ASSIGN_OR_RETURN(auto parsed, base::parse_json(*text));
    ledger = std::move(parsed);
  }
  // A default-constructed json is null, so this one test covers a missing file as well as a stored
  // null. Other non-object values are refused below.
  if (ledger.is_null()) ledger = json::object();
  if (!ledger.is_object()) return fail(kHistoryLedgerCorrupt);
  for (const char *map : {"files", "rows"}) {
    if (!ledger.contains(map)) ledger[map] = json::object();
    if (!ledger[map].is_object()) return fail(kHistoryLedgerCorrupt);
  }
  if (!ledger.contains("target")) ledger["target"] = kHistoryProvider;
  return ledger;
}

Status write_history_ledger(const std::filesystem::path &data_dir, const json &ledger) {
  return store::replace_file_atomically(history_ledger_path(data_dir), base::stored_json(ledger));
}

}  // namespace tessary::clients
