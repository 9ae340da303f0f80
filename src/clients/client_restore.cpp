/*
 * Undoes what a takeover wrote into client configuration files, working from JSON evidence
 * records. For each record the planning step checks the named path, reads the file and lets
 * restored_text pick the restorer for its format, which yields text without touching the disk; the
 * result becomes a RestoreAction. carry_out then writes or deletes the files, and the evidence
 * goes last, so a failure before that leaves it for another attempt. The VS Code direct connection
 * has its own evidence file and entry point but shares the evidence reader, the path checks and
 * the writing step.
 */
#include "clients/client_restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_members.hpp"
#include "base/time_text.hpp"
#include "clients/client_adapters.hpp"
#include "clients/client_config_paths.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/client_identity.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/formats/dotenv_lines.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "clients/harness_config.hpp"
#include "clients/vscode_model_groups.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"

namespace tessary::clients {

namespace fs = std::filesystem;
using nlohmann::json;
using KeyPath = std::vector<std::string>;

namespace {

// One file's part of a restore: the text read in the checking phase, and what to do.
struct RestoreAction {
  fs::path path;
  // Kept so that carry_out can tell whether the file changed between the two phases.
  std::string current;
  std::optional<std::string> text;  // nothing: delete the file
};

std::string changed_outside(std::string_view client_id) {
  return client_display_label(client_id) + " 配置被外部修改，Gateway 与恢复证据已保留";
}

// The evidence file's records; nothing when the file does not exist.
Result<std::optional<json>> read_evidence(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(path));
  if (!read.has_value()) return std::optional<json>();
  // Parsing without exceptions turns broken JSON into a discarded value, which is not an array and
  // so fails the check below as damaged evidence.
  json records = json::parse(*read, nullptr, false);
  if (!records.is_array() ||
      !std::all_of(records.begin(), records.end(), [](const json &r) { return r.is_object(); })) {
    return fail(kEvidenceDamaged);
  }
  return std::optional<json>(std::move(records));
}

bool has_string(const json &record, std::string_view name) {
  const json *value = base::json_member(record, name);
  return value && value->is_string();
}

// A flag that is missing, or is not a boolean, counts as not set.
bool has_flag(const json &record, std::string_view name) {
  const json *value = base::json_member(record, name);
  return value && value->is_boolean() && value->get<bool>();
}

// One key that is not a string spoils the whole path; skipping it would point the restore at a
// different value.
std::optional<KeyPath> key_path_of(const json &value) {
  if (!value.is_array()) return std::nullopt;
  KeyPath path;
  for (const json &key : value) {
    if (!key.is_string()) return std::nullopt;
    path.push_back(key.get<std::string>());
  }
  return path;
}

// Objects on the path that the takeover created (absent before it) and that are empty
// now go as well, innermost first.
Result<std::string> remove_emptied_parents(std::string text, const KeyPath &path, const json &earlier) {
  // For the path a, b, c the loop looks at a.b with depth 2, then at a with depth 1. The value
  // itself at full depth has already been removed by the caller.
  for (std::size_t depth = path.size() - 1; depth >= 1; --depth) {
    const KeyPath parent(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
    // If this parent was there before the takeover, so were all the shallower ones, and the walk
    // can stop.
    if (json_lookup_path(earlier, parent)) break;
    // The text is parsed again on each round because removing an inner object may be what empties
    // the one around it.
    TSY_ASSIGN_OR_RETURN(auto value, jsonc_to_value(text));
    const json *now = json_lookup_path(value, parent);
    if (!now || !now->is_object() || !now->empty()) break;
    TSY_ASSIGN_OR_RETURN(auto next, jsonc_set_value(text, parent, std::nullopt));
    text = std::move(next);
  }
  return text;
}

// Each patch holds a path, whether a value existed there, that earlier value and the managed one.
// The comparisons use the file as it was read, parsed once into value, while the edits pile up in
// text, so comments and other settings of the user stay in the result.
Result<std::string> restore_json_patches(std::string_view current, const json &record, std::string_view client_id) {
  const json *patches = base::json_member(record, "patches");
  if (!patches || !patches->is_array()) return fail(kEvidenceFieldDamaged);
  TSY_ASSIGN_OR_RETURN(auto value, jsonc_to_value(current));
  // The file as it was before the takeover, to tell the objects it made from the user's.
  auto earlier = jsonc_to_value(base::json_text_member(record, "before"));
  if (!earlier.ok()) return fail(kEvidenceFieldDamaged);
  std::string text(current);
  for (const json &patch : *patches) {
    auto path = key_path_of(base::json_member_or_null(patch, "path"));
    const json *existed = base::json_member(patch, "existed");
    if (!path || !existed || !existed->is_boolean()) return fail(kEvidenceFieldDamaged);
    const json &before = base::json_member_or_null(patch, "before");
    const json &managed = base::json_member_or_null(patch, "managed");
    const json *now = json_lookup_path(value, *path);
    const bool as_managed = now && *now == managed;
    // With existed false and a managed value of "x": a file holding "x" gets the key removed, a
    // file without the key is left alone, and a file holding "y" refuses the restore.
    const bool as_before = existed->get<bool>() ? (now && *now == before) : now == nullptr;
    if (!as_managed && !as_before) return fail(changed_outside(client_id));
    // A value already back where it was stays as the user's text has it.
    if (as_before) continue;
    // No value tells the editor to remove the key, which is the earlier state when nothing existed
    // there.
    TSY_ASSIGN_OR_RETURN(
        auto next, jsonc_set_value(text, *path, existed->get<bool>() ? std::optional<json>(before) : std::nullopt));
    text = std::move(next);
    if (!existed->get<bool>()) {
      TSY_ASSIGN_OR_RETURN(auto pruned, remove_emptied_parents(text, *path, *earlier));
      text = std::move(pruned);
    }
  }
  return text;
}

// Works like the JSON patches on dotenv lines, except that each lookup reads the text as already
// edited by the patches before it. A null before means that the key was absent.
Result<std::string> restore_env_patches(std::string_view current, const json &record, std::string_view client_id) {
  const json *patches = base::json_member(record, "patches");
  if (!patches || !patches->is_array()) return fail(kEvidenceFieldDamaged);
  std::string text(current);
  for (const json &patch : *patches) {
    const json &before = base::json_member_or_null(patch, "before");
    if (!has_string(patch, "key") || !has_string(patch, "managed") || !(before.is_null() || before.is_string())) {
      return fail(kEvidenceFieldDamaged);
    }
    const std::string key(base::json_text_member(patch, "key"));
    // This check comes before the lookup, so when it fails no value is picked and no line is
    // edited.
    TSY_TRY(count_duplicate_env_lines(text, key));
    const auto now = env_get_value(text, key);
    // With before "a" and managed "b", a file holding "a" is skipped, "b" is set back to "a", and
    // "c" refuses the restore.
    if (now == base::json_string(before)) continue;
    if (now != base::json_string(base::json_member_or_null(patch, "managed"))) return fail(changed_outside(client_id));
    TSY_ASSIGN_OR_RETURN(auto next, env_set_value(text, key, base::json_string(before)));
    text = std::move(next);
  }
  return text;
}

// An empty table can be spelled as a table of its own or as an inline {}, and both count. A
// missing item does not, so there is no attempt to remove it.
bool is_empty_table(const std::optional<TomlItem> &item) {
  if (!item) return false;
  if (item->kind == TomlItem::Kind::Table) return item->members.empty();
  return item->kind == TomlItem::Kind::Value && item->value_kind == TomlItem::ValueKind::InlineTable &&
         toml_to_json(item) == json::object();
}

// TOML records list only key paths. The earlier and managed values are looked up in the record's
// full texts, before and content, so all three documents have to parse before a key can be judged.
Result<std::string> restore_toml_keys(std::string_view current, const json &record) {
  auto now = TomlDocument::parse(std::string(current));
  auto before = TomlDocument::parse(std::string(base::json_text_member(record, "before")));
  auto content = TomlDocument::parse(std::string(base::json_text_member(record, "content")));
  if (!now.ok() || !before.ok() || !content.ok()) return fail(kTomlUnreadable);
  const json *keys = base::json_member(record, "keys");
  if (!keys || !keys->is_array()) return fail(kTomlEvidenceDamaged);
  std::vector<KeyPath> paths;
  for (const json &key : *keys) {
    auto path = key_path_of(key);
    if (!path || path->empty()) return fail(kTomlEvidenceFieldDamaged);
    paths.push_back(std::move(*path));
  }
  for (const KeyPath &path : paths) {
    const auto present = get_client_toml_value(*now, path);
    const auto earlier = get_client_toml_value(*before, path);
    // The earlier value is compared first: a key that is already back, or that the takeover left
    // as it was, needs no edit and is not taken for an outside change.
    if (toml_items_equal(present, earlier)) continue;
    if (!toml_items_equal(present, get_client_toml_value(*content, path))) return fail(kTomlChangedOutside);
    if (earlier) {
      TSY_TRY(set_client_toml_value(*now, path, *earlier));
    } else {
      TSY_TRY(now->remove(path));
    }
  }
  // Tables the takeover made and nothing fills any more go too, innermost first.
  for (const KeyPath &path : paths) {
    // A path of one key has no parent table and skips this loop. For a.b.c it checks a.b and then
    // a.
    for (std::size_t depth = path.size() - 1; depth >= 1; --depth) {
      const KeyPath table(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
      // A table that was already in the earlier text stays, even if it is empty now.
      if (get_client_toml_value(*before, table) || !is_empty_table(get_client_toml_value(*now, table))) continue;
      TSY_TRY(now->remove(table));
    }
  }
  return now->text();
}

// Whether the file's text reads in its record's format at all. One that does not is an
// unfinished edit or a damaged file, not a change of a managed value.
Status current_text_reads(std::string_view current, const json &record) {
  if (has_flag(record, "env")) return ok_status();  // every text is dotenv lines
  if (has_flag(record, "toml")) {
    TSY_TRY(TomlDocument::parse(std::string(current)));
    return ok_status();
  }
  if (has_flag(record, "yamlBlock") || has_flag(record, "yamlMapping")) {
    TSY_TRY(parse_client_yaml(current));
    return ok_status();
  }
  // Records flagged jsonGroup come here too, as do those with no format flag: both are held in
  // JSONC files.
  TSY_TRY(jsonc_to_value(current));
  return ok_status();
}

// The first flag that is set decides the format, and a record with none is treated as plain JSON
// patches. The result is only computed here; nothing is written.
Result<std::string> restored_text(std::string_view current, const json &record, std::string_view client_id) {
  if (has_flag(record, "toml")) return restore_toml_keys(current, record);
  if (has_flag(record, "jsonGroup")) return replace_vscode_model_group(current, record);
  if (has_flag(record, "yamlBlock")) return restore_harness_block(current, record);
  if (has_flag(record, "yamlMapping")) return restore_harness_credentials(current, record);
  if (has_flag(record, "env")) return restore_env_patches(current, record, client_id);
  return restore_json_patches(current, record, client_id);
}

// What the checking phase left out of one client's restore: the records of files the
// user deleted since (nothing to put back for them) and of files it cannot read or
// parse, with the first such file's reason.
struct LeftOut {
  json records = json::array();
  // Stays empty when records were left out just because files were deleted; the report then gives
  // the deletion as its reason.
  std::optional<std::string> damage;
};

// The checking phase for one client: the actions its evidence asks for; a record whose
// file is gone, or (kept aside) damaged, goes to `left_out`.
Status plan_client_restore(const ClientWiringState &state, std::string_view client_id, const json &records,
                           DamagedFiles damaged, std::vector<RestoreAction> &actions, LeftOut &left_out) {
  // The evidence names the files to write, so each name must be among the client's own
  // configuration paths. Otherwise an altered record could steer the restore to an unrelated file.
  TSY_ASSIGN_OR_RETURN(auto allowed, client_config_paths_for_restore(state, client_id));
  for (const json &record : records) {
    // A record with missing or mistyped fields refuses the restore even when damaged files may be
    // kept aside: that choice covers the client's files, not the evidence.
    const json *existed = base::json_member(record, "beforeExisted");
    if (!has_string(record, "file") || !has_string(record, "before") || !has_string(record, "content") || !existed ||
        !existed->is_boolean()) {
      return fail(kEvidenceFieldDamaged);
    }
    const fs::path file(std::string(base::json_text_member(record, "file")));
    if (std::find(allowed.begin(), allowed.end(), file) == allowed.end()) return fail(kRestorePathMismatch);
    TSY_TRY(refuse_symlinked_config_path(file));
    auto read = store::read_state_file(file);
    // A failed read and a text that does not parse end up in the same status, so the branch below
    // treats both alike. A missing file counts as readable and is dealt with after it.
    Status readable = read.ok() ? Status() : Status(fail(read.error()));
    if (read.ok() && read->has_value()) readable = current_text_reads(**read, record);
    if (!readable.ok()) {
      const std::string reason = damaged_file_reason(file, readable.error());
      if (damaged == DamagedFiles::refuse) return fail(reason);
      // Only the first damaged file gives the client's reason, but the records of all of them are
      // kept.
      if (!left_out.damage) left_out.damage = reason;
      left_out.records.push_back(record);
      continue;
    }
    if (!read->has_value()) {
      // A deleted file that existed before the takeover has user text worth keeping in its record.
      // One the takeover created is simply gone, which is the state to reach.
      if (existed->get<bool>()) left_out.records.push_back(record);
      continue;
    }
    const std::string &current = **read;
    TSY_ASSIGN_OR_RETURN(auto restored, restored_text(current, record, client_id));
    RestoreAction action{file, current, std::move(restored)};
    // When the file still holds exactly what the takeover wrote, the whole earlier text goes back
    // byte for byte, or the file is deleted if there was none. If the user has added a line since,
    // the texts differ and the patched result above is used, which keeps that line.
    if (current == base::json_text_member(record, "content")) {
      action.text =
          existed->get<bool>() ? std::optional<std::string>(base::json_text_member(record, "before")) : std::nullopt;
    }
    actions.push_back(std::move(action));
  }
  return ok_status();
}

// The writing phase. Each file is replaced or removed only while it still holds the
// text the checking phase read.
Status carry_out(const std::vector<RestoreAction> &actions) {
  // The first failure ends the loop with earlier files already written. The evidence is still
  // there at that point, and on another run the JSON, dotenv and TOML restorers accept values that
  // are already back.
  for (const RestoreAction &action : actions) {
    if (action.text) {
      TSY_TRY(store::replace_client_file_if_unchanged(action.path, action.current, *action.text));
      continue;
    }
    TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(action.path));
    // Someone else has already deleted the file, so the wanted state is reached.
    if (!read.has_value()) continue;
    if (*read != action.current) return fail(store::kChangedBeforeWrite);
    std::error_code ec;
    fs::remove(action.path, ec);
    if (ec) return fail(ec.message());
  }
  return ok_status();
}

Status remove_evidence(const fs::path &path) {
  std::error_code ec;
  // Removing a file that is already missing sets no error, so this succeeds when the evidence is
  // gone.
  fs::remove(path, ec);
  if (ec) return fail(ec.message());
  return ok_status();
}

// One client's evidence that the checking phase passed.
struct HandledEvidence {
  std::string client;
  fs::path path;
  LeftOut left_out;
};

// The records left out go aside before the evidence itself is removed, so they are
// never lost in between.
Status keep_left_out_records(const fs::path &data_dir, const HandledEvidence &handled) {
  // The kept file has a name of its own, so later restores, which look for the plain evidence
  // name, do not pick it up again.
  const fs::path kept =
      data_dir / ("client-wiring-" + handled.client + "-kept-" + std::to_string(base::now_unix_ms()) + ".json");
  return store::replace_file_atomically(kept, handled.left_out.records.dump());
}

}  // namespace

fs::path client_wiring_evidence_path(const fs::path &data_dir, std::string_view client_id) {
  return data_dir / ("client-wiring-" + std::string(client_id) + ".json");
}

fs::path copilot_direct_evidence_path(const fs::path &data_dir) { return data_dir / "client-direct-vscode.json"; }

std::string damaged_file_reason(const fs::path &file, std::string_view cause) {
  return kRestoreFileDamagedPrefix + file.string() + "（" + std::string(cause) + "）";
}

// Plans all requested clients into one list of actions before the first write, so a refusal for
// the last client also leaves the files of the first untouched. A client without evidence is
// skipped, and an id without a writer gives an empty report rather than an error.
Result<RestoreReport> restore_managed_client_blocks(const ClientWiringState &state,
                                                    std::optional<std::string_view> client_id, DamagedFiles damaged) {
  std::vector<std::string_view> clients;
  if (client_id) {
    clients.push_back(*client_id);
  } else {
    const auto all = configuration_writer_clients();
    clients.assign(all.begin(), all.end());
  }
  std::vector<RestoreAction> actions;
  std::vector<HandledEvidence> handled;
  for (std::string_view id : clients) {
    // Only the clients with a writer can have evidence; any other id names no file.
    const auto writers = configuration_writer_clients();
    if (std::find(writers.begin(), writers.end(), id) == writers.end()) continue;
    HandledEvidence evidence{std::string(id), client_wiring_evidence_path(state.data_dir, id)};
    // Damaged evidence ends the whole restore in both modes, since nothing in it says what to
    // undo.
    TSY_ASSIGN_OR_RETURN(auto records, read_evidence(evidence.path));
    if (!records.has_value()) continue;
    TSY_TRY(plan_client_restore(state, id, *records, damaged, actions, evidence.left_out));
    // Only clients that reach this line have their evidence removed after the writing phase.
    handled.push_back(std::move(evidence));
  }
  TSY_TRY(carry_out(actions));
  RestoreReport report;
  for (const HandledEvidence &evidence : handled) {
    if (!evidence.left_out.records.empty()) {
      TSY_TRY(keep_left_out_records(state.data_dir, evidence));
      report.emplace(evidence.client, evidence.left_out.damage.value_or(kRestoreFileDeleted));
    }
    TSY_TRY(remove_evidence(evidence.path));
  }
  return report;
}

// Stricter than the managed restore: it keeps no records aside, so a file that cannot be read or
// that the user deleted refuses the undo and leaves the evidence in place. It also deletes no
// configuration file; the action always carries text, even for a file the connection created.
Status restore_copilot_direct_models(const ClientWiringState &state) {
  const fs::path evidence = copilot_direct_evidence_path(state.data_dir);
  TSY_ASSIGN_OR_RETURN(auto records, read_evidence(evidence));
  if (!records.has_value()) return ok_status();
  TSY_ASSIGN_OR_RETURN(auto allowed, client_config_paths_for_restore(state, "vscode"));
  std::vector<RestoreAction> actions;
  for (const json &record : *records) {
    if (!has_flag(record, "jsonGroup")) continue;
    const json *existed = base::json_member(record, "beforeExisted");
    if (!has_string(record, "file") || !existed || !existed->is_boolean()) return fail(kEvidenceFieldDamaged);
    const fs::path file(std::string(base::json_text_member(record, "file")));
    if (std::find(allowed.begin(), allowed.end(), file) == allowed.end()) return fail(kCopilotRestorePathMismatch);
    TSY_TRY(refuse_symlinked_config_path(file));
    TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(file));
    if (!read.has_value()) {
      if (existed->get<bool>()) return fail(kCopilotFileDeleted);
      continue;  // the file the connection created is gone: nothing left to undo
    }
    TSY_ASSIGN_OR_RETURN(auto restored, replace_vscode_model_group(*read, record));
    actions.push_back({file, *read, std::move(restored)});
  }
  TSY_TRY(carry_out(actions));
  return remove_evidence(evidence);
}

}  // namespace tessary::clients
