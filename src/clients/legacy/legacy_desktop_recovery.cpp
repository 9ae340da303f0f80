/*
 * Takes over from an older generation by turning its record of Claude Desktop changes into the
 * desktop ledger. The entry point does nothing without an older record, and with both records
 * present it only finishes an earlier run. Otherwise one Conversion is filled step by step: paths
 * are checked, files are read, and the profile is compared with what was written. These steps must
 * run in order, since each relies on fields set by the one before. The outcome is a list of file
 * changes, each pairing the text that was read with the text to leave, handed over as a single
 * transaction. A local-mode record that keeps its old profile then goes through restore and sync.
 */
#include "clients/legacy/legacy_desktop_recovery.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "clients/claude_desktop/claude_desktop_files.hpp"
#include "clients/claude_desktop/claude_desktop_ledger.hpp"
#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"
#include "clients/claude_desktop/claude_desktop_transaction.hpp"
#include "clients/loopback_address.hpp"
#include "net/url_parts.hpp"
#include "store/backups.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Text = std::optional<std::string>;

constexpr int kDesktopProxyProbeMs = 200;

fs::path older_record_path(const ClientWiringState &state) { return state.data_dir / "claude-desktop-sync-state.json"; }

// A copy already there is kept even when its text differs. Both archive names carry the hash of
// the older record, not of the archived text, so a retry after the desktop files changed still
// leaves the first run's copy.
Status write_archive_once(const fs::path &path, std::string_view text) {
  TSY_ASSIGN_OR_RETURN(auto existing, store::read_state_file(path));
  if (existing.has_value()) return ok_status();
  return store::replace_file_atomically(path, text);
}

// A desktop step answers a warning when a change of the user's stopped it.
Status desktop_step(const Result<std::optional<std::string>> &result) {
  if (!result.ok()) return fail(result.error());
  // The first dereference reaches the optional and the second its warning text. Turning the
  // warning into a failure keeps the following step from running.
  if (result->has_value()) return fail(**result);
  return ok_status();
}

const json &member(const json &object, const char *key) { return base::json_member_or_null(object, key); }

// A {"present", "value"} record's value when present is true.
std::optional<json> recorded(const json &record) {
  if (member(record, "present") != true) return std::nullopt;
  // A present record holding null gives an engaged optional with null in it, which is not the same
  // as no record: restored_meta writes the first out and erases the key for the second.
  return member(record, "value");
}

// Steps of an earlier run that converted the record but did not remove it.
Status finish_conversion(const ClientWiringState &state, const std::string &older, const std::string &ledger_text) {
  auto ledger = base::try_parse_json(ledger_text);
  if (!ledger) return fail(kDesktopRecoveryLedgerCorrupt);
  // The ledger has to carry the hash of exactly this older text and the sync status has to be
  // active. Otherwise the two records do not belong together, and both are left in place.
  if (member(*ledger, "legacySourceSha256") != base::sha256_hex(older) ||
      member(claude_desktop_sync_status(state), "active") != true)
    return fail(kDesktopRecoveryRecordsDisagree);
  TSY_TRY(store::write_backup(state.data_dir, "desktop-migration", "json", older));
  // The record is read again after the backup, so the text about to be removed is the one that was
  // hashed and backed up.
  TSY_ASSIGN_OR_RETURN(auto again, store::read_state_file(older_record_path(state)));
  if (again != Text(older)) return fail(kDesktopRecoveryLedgerChanged);
  return begin_claude_desktop_transaction(state, {{older_record_path(state), older, std::nullopt}});
}

// What the conversion read and decided.
struct Conversion {
  ClaudeDesktopPaths paths;
  // First-party file first, third-party second. config_texts and configs use the same index.
  std::array<fs::path, 2> config_paths;
  // The text exactly as read. It is hashed, archived and given to the transaction as the expected
  // content, so it must not be replaced by a re-rendering of record.
  std::string older;
  json record;
  std::string profile_id;
  fs::path profile_path;
  // True when the older profile file is not the fixed-id one, in which case the profile has to
  // move to the fixed id.
  bool alias = false;
  std::string written_mode;
  std::string mode;
  std::array<Text, 2> config_texts;
  std::array<DesktopConfigRecord, 2> configs;
  // Stays empty when the file was absent, while meta is then an empty object. The transaction
  // needs the difference.
  Text meta_text;
  json meta;
  Text profile_text;        // the older profile file
  Text fixed_profile_text;  // the fixed-id profile file
};

Status check_paths(Conversion &c) {
  const json &profile = member(c.record, "profilePath");
  // A profilePath that is not a string becomes an empty path, whose empty stem is refused below.
  const fs::path profile_path = profile.is_string() ? fs::path(profile.get<std::string>()) : fs::path();
  const std::string stem = profile_path.stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) return fail(kOldDesktopProfileIdInvalid);
  c.profile_id = stem;
  c.profile_path = profile_path;
  const json &files = member(c.record, "configFiles");
  if (!files.is_array() || files.size() != c.config_paths.size()) return fail(kOldDesktopConfigPathMissing);

  c.alias = profile_path != c.paths.profile;
  // The recorded root has to be two levels above the metadata file: for a metaPath of R/x/y it
  // must be R.
  bool ok = member(c.record, "metaPath") == c.paths.meta.string() &&
            member(c.record, "root") == c.paths.meta.parent_path().parent_path().string();
  // An older profile under another name is accepted only as tessary.json or tessary-deepseek.json
  // in the directory of the fixed profile.
  if (c.alias)
    ok = ok && (stem == "tessary" || stem == "tessary-deepseek") && profile_path.filename() == stem + ".json" &&
         profile_path.parent_path() == c.paths.profile.parent_path();
  // Together with the size check above, this pairs the two entries with the two paths. A record
  // listing one path twice fails, because that path counts 2.
  for (const fs::path &path : c.config_paths)
    ok = ok && std::count_if(files.begin(), files.end(),
                             [&](const json &f) { return member(f, "path") == path.string(); }) == 1;
  return ok ? ok_status() : fail(kOldDesktopPathsMismatch);
}

Status read_configs(Conversion &c) {
  const json &files = member(c.record, "configFiles");
  for (std::size_t i = 0; i < c.config_paths.size(); ++i) {
    TSY_ASSIGN_OR_RETURN(auto text, read_claude_desktop_file(c.config_paths[i]));
    // A missing file reads as an empty object. Its deploymentMode is then null, which never equals
    // "1p" or "3p", so it ends as a changed mode and not as corrupt JSON.
    auto config = base::try_parse_json(text.value_or("{}"));
    if (!config) return fail(kOldDesktopJsonCorrupt);
    if (!config->is_object() || member(*config, "deploymentMode") != c.written_mode)
      return fail(kOldDesktopModeChanged);
    auto entry = std::find_if(files.begin(), files.end(),
                              [&](const json &f) { return member(f, "path") == c.config_paths[i].string(); });
    if (entry == files.end()) return fail(kOldDesktopConfigPathMissing);
    c.config_texts[i] = std::move(text);
    // A previous mode recorded as absent is stored as null.
    c.configs[i] = DesktopConfigRecord{c.config_paths[i].string(),
                                       recorded(member(*entry, "previousDeploymentMode")).value_or(json()),
                                       c.written_mode, member(*entry, "fileExisted") == true};
  }
  return ok_status();
}

Status read_library(Conversion &c) {
  TSY_ASSIGN_OR_RETURN(auto meta, read_claude_desktop_file(c.paths.meta));
  auto parsed = base::try_parse_json(meta.value_or("{}"));
  if (!parsed) return fail(kOldDesktopMetadataCorrupt);
  if (!parsed->is_object()) return fail(kOldDesktopMetadataInvalid);
  c.meta_text = std::move(meta);
  c.meta = std::move(*parsed);
  TSY_ASSIGN_OR_RETURN(auto profile, read_claude_desktop_file(c.profile_path));
  c.profile_text = std::move(profile);
  // Without an alias both names mean the same file, so one read serves both and the texts cannot
  // differ.
  c.fixed_profile_text = c.profile_text;
  if (c.alias) {
    TSY_ASSIGN_OR_RETURN(auto fixed, read_claude_desktop_file(c.paths.profile));
    c.fixed_profile_text = std::move(fixed);
  }
  return ok_status();
}

bool entry_has_id(const json &entry, std::string_view id) { return member(entry, "id") == id; }

// The profile the older generation wrote is still in place and still chosen.
Status check_written_profile(const Conversion &c, const std::string &written) {
  // Local mode means the written profile may name a loopback proxy. If something still answers
  // there, the conversion stops before comparing anything else. A URL that is missing or not
  // loopback skips the probe.
  if (c.mode == "local") {
    auto profile = base::try_parse_json(written);
    if (!profile) return fail(kOldDesktopProfileJsonBroken);
    const json &url = member(*profile, "inferenceGatewayBaseUrl");
    const auto address = url.is_string() ? loopback_socket_addr(url.get<std::string>()) : std::nullopt;
    if (address && loopback_address_answers(*address, kDesktopProxyProbeMs)) return fail(kOldDesktopProxyRunning);
  }
  // The comparison is on the whole text, so even a change in whitespace counts as a change. A
  // missing file differs too.
  if (c.profile_text != Text(written) || member(c.meta, "appliedId") != c.profile_id)
    return fail(kOldDesktopProfileChanged);
  const json &entries = member(c.meta, "entries");
  if (!entries.is_array()) return fail(kOldDesktopProfileListInvalid);
  const auto own =
      std::count_if(entries.begin(), entries.end(), [&](const json &e) { return entry_has_id(e, c.profile_id); });
  const auto it =
      std::find_if(entries.begin(), entries.end(), [&](const json &e) { return entry_has_id(e, c.profile_id); });
  // The order of the tests matters: the iterator is dereferenced only once the count is known to
  // be 1.
  if (entries.empty() || own != 1 || member(*it, "name") != kDesktopProfileName)
    return fail(kOldDesktopProfileNameChanged);
  if (!c.alias) return ok_status();
  const auto fixed = std::count_if(entries.begin(), entries.end(),
                                   [](const json &e) { return entry_has_id(e, kFixedDesktopProfileId); });
  const auto fixed_it = std::find_if(entries.begin(), entries.end(),
                                     [](const json &e) { return entry_has_id(e, kFixedDesktopProfileId); });
  // The fixed id may be unused, may have a listed entry without a file, or may have both with the
  // file equal to the written text. A file without an entry is refused, and so is an entry under
  // another name.
  const bool ok = (!c.fixed_profile_text || *c.fixed_profile_text == written) && fixed <= 1 &&
                  (fixed == 0 || member(*fixed_it, "name") == kDesktopProfileName) &&
                  (!c.fixed_profile_text || fixed == 1);
  return ok ? ok_status() : fail(kDesktopUuidProfileChanged);
}

std::string files_archive(const Conversion &c) {
  json files = json::array();
  auto add = [&](const fs::path &path, const Text &text) {
    files.push_back(json{{"content", text ? json(*text) : json()}, {"path", path.string()}});
  };
  for (std::size_t i = 0; i < c.config_paths.size(); ++i) add(c.config_paths[i], c.config_texts[i]);
  add(c.paths.meta, c.meta_text);
  add(c.profile_path, c.profile_text);
  // Without an alias this repeats the path and text of the line before, so the archive lists five
  // items either way.
  add(c.paths.profile, c.fixed_profile_text);
  return base::wire_json(json{{"files", std::move(files)}, {"version", 1}});
}

json restored_meta(const Conversion &c) {
  json meta = c.meta;
  json entries = json::array();
  const json &current = member(c.meta, "entries");
  // Drops the older generation's entry, and for an alias the fixed-id one too, then appends the
  // earlier entry. With entries A, own, B and a recorded P the result is A, B, P.
  if (current.is_array())
    for (const json &e : current)
      if (!entry_has_id(e, c.profile_id) && !(c.alias && entry_has_id(e, kFixedDesktopProfileId))) entries.push_back(e);
  if (auto previous = recorded(member(c.record, "previousEntry"))) entries.push_back(*previous);
  meta["entries"] = std::move(entries);
  if (auto applied = recorded(member(c.record, "previousAppliedId"))) {
    meta["appliedId"] = *applied;
  } else {
    meta.erase("appliedId");
  }
  return meta;
}

// The profile text the conversion leaves in place: the direct fallback when it is
// usable, else what the older generation wrote.
Result<std::string> profile_to_keep(const Conversion &c) {
  const std::string written(base::json_text_member(c.record, "writtenProfileContent"));
  const std::string fallback(base::json_text_member(c.record, "directFallbackProfileContent"));
  // The fallback counts in local mode only. The result may be empty when nothing was written, and
  // the caller then keeps a null profile.
  if (fallback.empty() || c.mode != "local") return written;
  auto profile = base::try_parse_json(fallback);
  if (!profile) return fail(kOldDesktopFallbackInvalid);
  const json &url_text = member(*profile, "inferenceGatewayBaseUrl");
  auto url = url_text.is_string() ? net::parse_url_parts(url_text.get<std::string>()) : std::nullopt;
  if (!url) return fail(kOldDesktopDirectUrlInvalid);
  if (url->scheme != "https" || url->host.empty() || url->has_credentials ||
      loopback_socket_addr(url_text.get<std::string>()) ||
      loopback_socket_addr("http" + url_text.get<std::string>().substr(5)))
    return fail(kOldDesktopFallbackUnusable);
  return fallback;
}

// Maps each model name to its label, skipping models where either is empty or both are equal.
json profile_aliases(const json &profile) {
  json aliases = json::object();
  const json &models = member(profile, "inferenceModels");
  if (!models.is_array()) return aliases;
  for (const json &model : models) {
    const std::string name(base::json_text_member(model, "name"));
    const std::string label(base::json_text_member(model, "labelOverride"));
    if (name.empty() || label.empty() || label == name) continue;
    aliases[name] = label;
    std::string plain = name;
    // Builds a second spelling without the v after a hyphen: "name-v3" also gets the key "name-3".
    // A name without "-v" just sets the same key again.
    for (std::size_t at = plain.find("-v"); at != std::string::npos; at = plain.find("-v", at + 1))
      plain.replace(at, 2, "-");
    aliases[plain] = label;
  }
  return aliases;
}

// The checks come before the transaction, so a failed one leaves at most archive copies behind and
// the desktop files untouched.
Status convert(const ClientWiringState &state, Conversion &c) {
  TSY_TRY(check_paths(c));
  const std::string sha = base::sha256_hex(c.older);
  TSY_TRY(write_archive_once(state.data_dir / ("legacy-recovery-desktop-" + sha + ".json"), c.older));
  const json &mode = member(c.record, "mode");
  // A mode that is neither missing nor a string becomes empty text, which the next test refuses.
  c.mode = mode.is_null() ? "local" : mode.is_string() ? mode.get<std::string>() : "";
  if (c.mode != "official" && c.mode != "direct" && c.mode != "local") return fail(kOldDesktopModeInvalid);
  c.written_mode = c.mode == "official" ? "1p" : "3p";
  TSY_TRY(read_configs(c));
  TSY_TRY(read_library(c));
  const std::string written(base::json_text_member(c.record, "writtenProfileContent"));
  if (!written.empty()) TSY_TRY(check_written_profile(c, written));
  TSY_TRY(write_archive_once(state.data_dir / ("legacy-recovery-desktop-files-" + sha + ".json"), files_archive(c)));

  const json meta = restored_meta(c);
  TSY_ASSIGN_OR_RETURN(auto kept, profile_to_keep(c));
  const bool fallback_used = kept != written;
  // The caller found no ledger, but one may have appeared during the checks and the probe. It must
  // not be overwritten.
  TSY_ASSIGN_OR_RETURN(auto ledger_now, store::read_state_file(desktop_ledger_path(state.data_dir)));
  if (ledger_now.has_value()) return fail(kOldAndNewDesktopRecords);

  DesktopLedger ledger;
  ledger.written_profile = json();
  Text profile_after;
  if (!kept.empty()) {
    auto profile = base::try_parse_json(kept);
    if (!profile) return fail(kOldDesktopProfileJsonBroken);
    ledger.aliases = profile_aliases(*profile);
    ledger.written_profile = *profile;
    // The profile file holds the ledger's profile in this application's own layout, so
    // the restore and the sync recognise it as written by us.
    profile_after = desktop_profile_text(*profile);
  }
  ledger.configs.assign(c.configs.begin(), c.configs.end());
  ledger.meta = base::stored_json(meta);
  ledger.meta_existed = member(c.record, "metaFileExisted") == true;
  const json &previous_profile = member(c.record, "previousProfileContent");
  // With an alias the earlier content belonged to the alias file, not to the fixed one. It goes
  // back through the change list below instead of the ledger.
  if (!c.alias && previous_profile.is_string()) ledger.profile = previous_profile.get<std::string>();
  ledger.applied_id = recorded(member(c.record, "previousAppliedId")).value_or(json());
  ledger.written_mode = c.written_mode;
  ledger.local = c.mode == "local" && !fallback_used;
  json ledger_json = json::parse(render_desktop_ledger(ledger));
  // The link finish_conversion looks for when a later run finds both records.
  ledger_json["legacySourceSha256"] = sha;

  std::vector<DesktopChange> changes;
  changes.push_back({desktop_ledger_path(state.data_dir), std::nullopt, base::stored_json(ledger_json)});
  // Moves the profile to the fixed id: the metadata lists and applies that id, the fixed file gets
  // the profile, and the alias file gets its earlier text back or is removed. Dropping a fixed-id
  // entry first keeps the id from being listed twice.
  if (c.alias && !written.empty()) {
    json applied = meta;
    json entries = json::array();
    for (const json &e : member(meta, "entries"))
      if (!entry_has_id(e, kFixedDesktopProfileId)) entries.push_back(e);
    entries.push_back(json{{"id", kFixedDesktopProfileId}, {"name", kDesktopProfileName}});
    applied["entries"] = std::move(entries);
    applied["appliedId"] = kFixedDesktopProfileId;
    changes.push_back({c.paths.meta, c.meta_text, base::stored_json(applied)});
    changes.push_back({c.paths.profile, c.fixed_profile_text, profile_after});
    changes.push_back({c.profile_path, c.profile_text,
                       previous_profile.is_string() ? Text(previous_profile.get<std::string>()) : std::nullopt});
  } else if (profile_after && profile_after != c.profile_text) {
    changes.push_back({c.paths.profile, c.profile_text, profile_after});
  }
  // Removing the older record belongs to the same transaction as writing the ledger, and its
  // expected text is the one that was hashed.
  changes.push_back({older_record_path(state), c.older, std::nullopt});
  TSY_TRY(begin_claude_desktop_transaction(state, changes));

  if (!ledger.local) return ok_status();
  // Restore works from the ledger just written, so it has to follow the transaction. A warning
  // from it ends the recovery before the sync.
  TSY_TRY(desktop_step(restore_claude_desktop_commit(state)));
  return desktop_step(sync_claude_desktop(state, false, 0));
}

}  // namespace

Status recover_legacy_desktop_state(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto older, store::read_state_file(older_record_path(state)));
  if (!older.has_value()) return ok_status();
  auto record = base::try_parse_json(*older);
  if (!record) return fail(kOldDesktopRecoveryCorrupt);
  if (member(*record, "version") != 1) return fail(kOldDesktopRecoveryVersionInvalid);

  TSY_ASSIGN_OR_RETURN(auto ledger, store::read_state_file(desktop_ledger_path(state.data_dir)));
  if (ledger.has_value()) return finish_conversion(state, *older, *ledger);

  Conversion c;
  c.paths = claude_desktop_paths(state);
  c.config_paths = {c.paths.first_party_config, c.paths.third_party_config};
  c.older = std::move(*older);
  c.record = std::move(*record);
  return convert(state, c);
}

}  // namespace tessary::clients
