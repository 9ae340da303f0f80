/*
 * Saves a map of client id to reason as one JSON object in the data root, so that it survives from
 * one run to the next. Writing, merging back and deleting share one path, and an empty map is
 * stored as the absence of the file.
 */
#include "core/restore_reports.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

fs::path restore_reports_path(const fs::path &data_root) { return data_root / "client-restore-reports.json"; }

Status keep_restore_reports(const Dadod &state) {
  const fs::path path = restore_reports_path(state.data_root);
  if (state.restore_reports.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail(ec.message());
    return ok_status();
  }
  nlohmann::json reports = nlohmann::json::object();
  for (const auto &[client, reason] : state.restore_reports) reports[client] = reason;
  return store::replace_file_atomically(path, base::stored_json(reports));
}

void recall_restore_reports(Dadod &state) {
  auto text = store::read_state_file(restore_reports_path(state.data_root));
  if (!text.ok() || !text->has_value()) return;
  auto reports = base::try_parse_json(**text);
  if (!reports || !reports->is_object()) return;
  // `emplace` keeps a reason the state already holds for the same client, and members that are not
  // strings are passed over.
  for (const auto &[client, reason] : reports->items())
    if (reason.is_string()) state.restore_reports.emplace(client, reason.get<std::string>());
}

void clear_restore_reports(Dadod &state) {
  state.restore_reports.clear();
  std::error_code ec;
  fs::remove(restore_reports_path(state.data_root), ec);
}

}  // namespace tessary::core
