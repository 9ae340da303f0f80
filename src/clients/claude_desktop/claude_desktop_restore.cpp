/*
 * Plans the undo of a sync by comparing the files on disk with the ledger, and writes it only when
 * asked to commit. The planning steps collect changes in one list: first the deployment modes,
 * then, if a profile was applied, the profile file and the profile list. A value may be what the
 * sync wrote or what was there before it; with anything else a step answers a warning, and the
 * collected list is dropped unwritten. The commit adds the deletion of the ledger and hands the
 * whole list to one transaction.
 */
#include "clients/claude_desktop/claude_desktop_restore.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/claude_desktop/claude_desktop_files.hpp"
#include "clients/claude_desktop/claude_desktop_ledger.hpp"
#include "clients/client_restore.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A planning step answers the warning of a change of the user's that stops the undo
// (every file then stays as it is), or nothing when the undo may go on.
using Stop = std::optional<std::string>;

// Files that already hold their target text stay out of the transaction. An absent text stands for
// an absent file, so an absent `after` means deletion.
void add_change(std::vector<DesktopChange> &changes, const fs::path &path, const std::optional<std::string> &before,
                const std::optional<std::string> &after) {
  if (before != after) changes.push_back({path, before, after});
}

json member_or_null(const json &object, const char *key) { return base::json_member_or_null(object, key); }

// Takes one of three ways per file. With null before and "3p" written, a current "3p" loses the
// key, a current null is left alone, and a current "1p" stops the undo. On a stop `changes` may
// already hold earlier files, so the caller must not write it.
Result<Stop> plan_configs(const DesktopLedger &ledger, std::vector<DesktopChange> &changes) {
  for (const auto &record : ledger.configs) {
    TSY_ASSIGN_OR_RETURN(auto text, read_claude_desktop_file(record.path));
    TSY_ASSIGN_OR_RETURN(auto config, parse_claude_desktop_config(text.value_or(std::string())));
    const json current = member_or_null(config, "deploymentMode");
    std::optional<std::string> after = text;
    if (current == record.written_mode) {
      // This edit of the parsed value serves the emptiness test below; the text to write is made
      // from the original text.
      if (record.deployment_mode.is_null()) {
        config.erase("deploymentMode");
      } else {
        (config)["deploymentMode"] = record.deployment_mode;
      }
      TSY_ASSIGN_OR_RETURN(auto restored, desktop_config_with_mode(text, record.deployment_mode));
      after = std::move(restored);
    } else if (current != record.deployment_mode) {
      return Stop(kClaudeDesktopModeChanged);
    }
    // A file the sync created goes away again, unless other settings have been added to it since;
    // then just the mode is undone.
    if (!record.config_existed && config.empty()) after = std::nullopt;
    add_change(changes, record.path, text, after);
  }
  return Stop{};
}

// The recorded name of the application's profile entry in the list before the sync.
std::optional<json> recorded_entry_name(const DesktopLedger &ledger) {
  if (!ledger.meta) return std::nullopt;
  auto before = base::try_parse_json(*ledger.meta);
  if (!before) return std::nullopt;
  const json &entries = member_or_null(*before, "entries");
  if (!entries.is_array()) return std::nullopt;
  for (const json &entry : entries)
    if (is_fixed_desktop_profile(entry)) return member_or_null(entry, "name");
  return std::nullopt;
}

Result<Stop> plan_profile(const ClientWiringState &state, const DesktopLedger &ledger,
                          std::vector<DesktopChange> &changes) {
  const ClaudeDesktopPaths paths = claude_desktop_paths(state);
  TSY_ASSIGN_OR_RETURN(auto profile, read_claude_desktop_file(paths.profile));
  const std::optional<std::string> written = desktop_profile_text(ledger.written_profile);
  // Compares whole texts, so even a change of whitespace in the profile stops the undo. An absent
  // file passes when there was none before the sync.
  if (profile != written && profile != ledger.profile) return Stop(kProfileChanged);
  add_change(changes, paths.profile, profile, ledger.profile);

  TSY_ASSIGN_OR_RETURN(auto meta_text, read_claude_desktop_file(paths.meta));
  TSY_ASSIGN_OR_RETURN(auto meta, parse_claude_desktop_config(meta_text.value_or(std::string())));
  const json applied = member_or_null(meta, "appliedId");
  if (applied != json(kFixedDesktopProfileId) && applied != ledger.applied_id)
    return Stop(kClaudeDesktopOtherProfileChosen);
  if (ledger.applied_id.is_null()) {
    meta.erase("appliedId");
  } else {
    (meta)["appliedId"] = ledger.applied_id;
  }
  const std::optional<json> recorded_name = recorded_entry_name(ledger);
  json entries = member_or_null(meta, "entries");
  if (entries.is_array()) {
    // Names are checked before the entries are removed, since removal would lose a name the user
    // gave. The name the application writes and the one recorded before the sync both pass.
    for (const json &entry : entries) {
      if (!is_fixed_desktop_profile(entry)) continue;
      const json name = member_or_null(entry, "name");
      if (name != json(kDesktopProfileName) && (!recorded_name || name != *recorded_name))
        return Stop(kClaudeDesktopProfileRenamed);
    }
    // Takes the application's entries out of the current list instead of putting the old list
    // back, so profiles added since the sync survive.
    entries.erase(std::remove_if(entries.begin(), entries.end(), is_fixed_desktop_profile), entries.end());
    (meta)["entries"] = entries;
  }
  TSY_ASSIGN_OR_RETURN(auto restored, desktop_file_as_value(meta_text, meta));
  std::optional<std::string> after = std::move(restored);
  if (!ledger.meta_existed && (!entries.is_array() || entries.empty())) after = std::nullopt;
  add_change(changes, paths.meta, meta_text, after);
  return Stop{};
}

}  // namespace

Result<std::optional<std::string>> restore_claude_desktop_config(const ClientWiringState &state, bool commit) {
  using Answer = std::optional<std::string>;
  const fs::path ledger_path = desktop_ledger_path(state.data_dir);
  TSY_ASSIGN_OR_RETURN(auto ledger_text, read_claude_desktop_file(ledger_path));
  TSY_ASSIGN_OR_RETURN(auto ledger, parse_desktop_ledger(ledger_text));
  if (!ledger.has_value()) return Answer{};

  std::vector<DesktopChange> changes;
  TSY_ASSIGN_OR_RETURN(auto configs, plan_configs(*ledger, changes));
  if (configs.has_value()) return configs;
  // While "1p" is held the profile and the list were recorded but not written, so there is nothing
  // of the sync's in them to undo.
  if ((ledger)->written_mode == "3p") {
    TSY_ASSIGN_OR_RETURN(auto profile, plan_profile(state, *ledger, changes));
    if (profile.has_value()) return profile;
  }
  if (!commit) return Answer{};
  // The ledger has to go together with the files it describes: left behind, it would make the next
  // sync compare against values that are no longer there.
  changes.push_back({ledger_path, ledger_text, std::nullopt});
  TSY_TRY(begin_claude_desktop_transaction(state, changes));
  return Answer{};
}

Result<std::optional<std::string>> restore_claude_desktop_commit(const ClientWiringState &state) {
  return restore_claude_desktop_config(state, true);
}

// Runs the same checks as the commit and gives the same warnings, but returns before the
// transaction begins.
Result<std::optional<std::string>> plan_claude_desktop_restore(const ClientWiringState &state) {
  return restore_claude_desktop_config(state, false);
}

// Parses an absent text as an empty one, as the planning steps do. The profile file is not among
// the paths, as the undo compares it as plain text and does not parse it.
std::optional<std::string> damaged_claude_desktop_file(const ClientWiringState &state) {
  const ClaudeDesktopPaths paths = claude_desktop_paths(state);
  for (const fs::path &path : {paths.first_party_config, paths.third_party_config, paths.meta}) {
    auto text = read_claude_desktop_file(path);
    if (!text.ok()) return damaged_file_reason(path, text.error());
    if (auto config = parse_claude_desktop_config(text->value_or(std::string())); !config.ok())
      return damaged_file_reason(path, config.error());
  }
  return std::nullopt;
}

// The failure is tested first because a failed result has no value to look into.
Status claude_desktop_step_status(const Result<std::optional<std::string>> &outcome) {
  if (!outcome.ok()) return fail(outcome.error());
  if (outcome->has_value()) return fail(**outcome);
  return ok_status();
}

}  // namespace tessary::clients
