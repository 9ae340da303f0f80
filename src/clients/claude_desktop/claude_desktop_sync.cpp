/*
 * Brings Claude Desktop's files in line with the connection selected for Claude and reports how
 * they stand. sync_claude_desktop picks one of three steps: hold the first-party mode, undo an
 * earlier sync, or apply a profile. A step that writes first takes a snapshot of the files,
 * compares it with the ledger so that the user's own changes stop it, and then collects its
 * changes, the ledger's included, for one transaction. An empty answer means the step went
 * through, a text is a warning for the user, and a failed result is an error.
 */
#include "clients/claude_desktop/claude_desktop_sync.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/connection_cache.hpp"
#include "clients/claude_desktop/claude_desktop_files.hpp"
#include "clients/claude_desktop/claude_desktop_ledger.hpp"
#include "clients/claude_desktop/claude_desktop_models.hpp"
#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "clients/claude_desktop/claude_desktop_transaction.hpp"
#include "clients/client_connections.hpp"
#include "clients/clients_messages.hpp"
#include "clients/gateway_wiring.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Answer = std::optional<std::string>;

// Needs the JSON value true; a missing member, a null or the string "true" leaves the sync off.
bool sync_enabled(const store::Settings &settings) {
  return base::json_member_or_null(settings.claude_desktop, "syncEnabled") == true;
}

// Everything the sync reads from Claude Desktop's files and the ledger.
struct DesktopFiles {
  ClaudeDesktopPaths paths;
  std::array<std::optional<std::string>, 2> config_texts;  // first-party, "3p"
  std::array<json, 2> configs;
  std::optional<std::string> meta_text;
  std::optional<std::string> profile_text;
  std::optional<std::string> ledger_text;
  std::optional<DesktopLedger> ledger;

  // The order here ties the arrays together: index i means the same file in the paths,
  // `config_texts` and `configs`. The status relies on index 0 being the first-party file.
  std::array<fs::path, 2> config_paths() const { return {paths.first_party_config, paths.third_party_config}; }
};

// The first file that cannot be read, or a configuration or ledger that cannot be parsed, fails
// the whole snapshot, so no step plans on half of the state. The profile list is kept as text here
// and parsed by the steps that need it.
Result<DesktopFiles> read_desktop_files(const ClientWiringState &state) {
  DesktopFiles files;
  files.paths = claude_desktop_paths(state);
  const auto config_paths = files.config_paths();
  for (std::size_t i = 0; i < config_paths.size(); ++i) {
    TSY_ASSIGN_OR_RETURN(auto text, read_claude_desktop_file(config_paths[i]));
    TSY_ASSIGN_OR_RETURN(auto config, parse_claude_desktop_config(text.value_or(std::string())));
    // Moved only after parsing, which still needed the text.
    files.config_texts[i] = std::move(text);
    files.configs[i] = std::move(config);
  }
  TSY_ASSIGN_OR_RETURN(auto meta, read_claude_desktop_file(files.paths.meta));
  files.meta_text = std::move(meta);
  TSY_ASSIGN_OR_RETURN(auto profile, read_claude_desktop_file(files.paths.profile));
  files.profile_text = std::move(profile);
  TSY_ASSIGN_OR_RETURN(auto ledger_text, read_claude_desktop_file(desktop_ledger_path(state.data_dir)));
  files.ledger_text = std::move(ledger_text);
  TSY_ASSIGN_OR_RETURN(auto ledger, parse_desktop_ledger(files.ledger_text));
  files.ledger = std::move(ledger);
  return files;
}

json mode_of(const json &config) { return base::json_member_or_null(config, "deploymentMode"); }

// The configurations as they are before the application first changes them.
std::vector<DesktopConfigRecord> config_records(const DesktopFiles &files, const std::string &written_mode) {
  std::vector<DesktopConfigRecord> records;
  const auto paths = files.config_paths();
  for (std::size_t i = 0; i < paths.size(); ++i)
    records.push_back({paths[i].string(), mode_of(files.configs[i]), written_mode, files.config_texts[i].has_value()});
  return records;
}

// `meta` has to be the parsed form of the same snapshot's list, before the application's profile
// is put into it; otherwise the undo would bring back the application's own id.
void record_profile_list(DesktopLedger &ledger, const DesktopFiles &files, const json &meta) {
  ledger.meta = files.meta_text;
  ledger.meta_existed = files.meta_text.has_value();
  ledger.profile = files.profile_text;
  ledger.applied_id = base::json_member_or_null(meta, "appliedId");
}

// Changes that set both configurations' deploymentMode, nothing else of the user's text.
Status set_modes(const DesktopFiles &files, const std::string &mode, std::vector<DesktopChange> &changes) {
  const auto paths = files.config_paths();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    TSY_ASSIGN_OR_RETURN(auto text, desktop_config_with_mode(files.config_texts[i], json(mode)));
    if (files.config_texts[i] != std::optional<std::string>(text))
      changes.push_back({paths[i], files.config_texts[i], std::move(text)});
  }
  return ok_status();
}

// Compares rendered texts, so a sync that alters nothing leaves the ledger alone and can end
// without a transaction.
void add_ledger_change(const ClientWiringState &state, const DesktopFiles &files, const DesktopLedger &ledger,
                       std::vector<DesktopChange> &changes) {
  const std::string text = render_desktop_ledger(ledger);
  if (files.ledger_text != std::optional<std::string>(text))
    changes.push_back({desktop_ledger_path(state.data_dir), files.ledger_text, text});
}

// Step without a connection for Claude: Claude Desktop keeps its own login in "1p".
Result<Answer> hold_first_party(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto files, read_desktop_files(state));
  // An existing hold is checked but not renewed: if either file has left "1p", the user gets a
  // warning and the file stays as it is.
  if (files.ledger && files.ledger->written_mode == "1p") {
    const bool held = std::all_of(files.configs.begin(), files.configs.end(),
                                  [](const json &config) { return mode_of(config) == json("1p"); });
    return held ? Answer{} : Answer(kClaudeDesktopOfficialModeChanged);
  }
  // The remaining case is a ledger of an applied profile. It is undone and the call ends there;
  // once the ledger is gone, a later sync can go on to the hold below.
  if (files.ledger) return restore_claude_desktop_commit(state);

  TSY_ASSIGN_OR_RETURN(auto meta, parse_claude_desktop_config(files.meta_text.value_or(std::string())));
  DesktopLedger ledger;
  // The earlier modes and the profile list are recorded before the new mode is planned. The list
  // is not changed by the hold, but the ledger stores it either way.
  ledger.configs = config_records(files, "1p");
  record_profile_list(ledger, files, meta);
  ledger.written_mode = "1p";
  std::vector<DesktopChange> changes;
  TSY_TRY(set_modes(files, "1p", changes));
  add_ledger_change(state, files, ledger, changes);
  TSY_TRY(begin_claude_desktop_transaction(state, changes));
  return Answer{};
}

// Without a usable cache the list is empty, and the models then come from the connection's family
// settings alone.
json stored_model_list(const ClientWiringState &state, const store::Provider &connection) {
  const auto document = catalog::read_connection_models_cache(state.data_dir, store::write_provider(connection));
  if (!document) return json::array();
  const json &entries = base::json_member_or_null(*document, "entries");
  return entries.is_array() ? entries : json::array();
}

// With the gateway, the address is the loopback one with the given port and a subscription
// connection gets the placeholder in place of its token. Without it, the connection's own address
// and token go in. The result is also stored in the ledger as the value later syncs compare the
// file with.
json desktop_profile(const store::Provider &connection, bool local, std::uint16_t port, const json &models) {
  const std::string base_url = local ? "http://127.0.0.1:" + std::to_string(port) + "/claude-desktop"
                                     : provider_base_url_for_client(connection.base_url);
  const std::string key =
      local && !connection.subscription_account_id.empty() ? kClaudePlaceholderToken : connection.bearer_token;
  return json{{"chatTabEnabled", true},
              {"disableDeploymentModeChooser", true},
              {"inferenceProvider", "gateway"},
              {"inferenceCredentialKind", "static"},
              {"inferenceGatewayAuthScheme", "x-api-key"},
              {"modelDiscoveryEnabled", false},
              {"modelCatalogEnabled", true},
              {"inferenceGatewayBaseUrl", base_url},
              {"inferenceGatewayApiKey", key},
              {"inferenceModels", models}};
}

// `_meta.json` with the application's profile applied and listed last.
Result<std::string> applied_profile_list(const DesktopFiles &files) {
  TSY_ASSIGN_OR_RETURN(auto meta, parse_claude_desktop_config(files.meta_text.value_or(std::string())));
  json entries = json::array();
  const json &existing = base::json_member_or_null(meta, "entries");
  if (existing.is_array()) {
    for (const json &entry : existing)
      if (!is_fixed_desktop_profile(entry)) entries.push_back(entry);
  }
  entries.push_back({{"id", kFixedDesktopProfileId}, {"name", kDesktopProfileName}});
  (meta)["entries"] = std::move(entries);
  (meta)["appliedId"] = kFixedDesktopProfileId;
  return desktop_file_as_value(files.meta_text, meta);
}

// A warning when the user changed what the ledger says the application wrote.
Answer external_change(const DesktopFiles &files) {
  if (!files.ledger) return std::nullopt;
  const json written_mode(files.ledger->written_mode);
  for (const json &config : files.configs)
    if (mode_of(config) != written_mode) return Answer(kClaudeDesktopConfigChanged);
  // In "1p" no profile was written, so the user may edit profiles freely without a warning.
  if (files.ledger->written_mode != "3p") return std::nullopt;
  if (files.profile_text != std::optional<std::string>(desktop_profile_text(files.ledger->written_profile)))
    return Answer(kProfileChanged);
  // A list that does not parse counts as a change of the user's here, not as a failure. A renamed
  // entry goes unnoticed at this point and is caught by the undo.
  auto meta = base::try_parse_json(files.meta_text.value_or(std::string()));
  if (!meta || base::json_member_or_null(*meta, "appliedId") != json(kFixedDesktopProfileId))
    return Answer(kProfileChanged);
  return std::nullopt;
}

Result<Answer> apply_profile(const ClientWiringState &state, const store::Provider &connection, bool local,
                             std::uint16_t port) {
  const ClaudeDesktopModels models =
      claude_desktop_models(connection, stored_model_list(state, connection), local, [&](std::string_view model) {
        // The resolver is optional; without one a model counts as speaking the Messages dialect.
        return state.resolve_connection_protocol
                   ? state.resolve_connection_protocol(connection, model, "anthropic-messages")
                   : std::string("anthropic-messages");
      });
  // A profile without models is not written. An earlier sync is undone instead, and if that fails,
  // its error is returned in place of the warning about models.
  if (models.entries.empty()) {
    auto undone = restore_claude_desktop_commit(state);
    if (!undone.ok()) return undone;
    return Answer(kClaudeDesktopNoModels);
  }

  TSY_ASSIGN_OR_RETURN(auto files, read_desktop_files(state));
  // Comes before any change is planned, so the user's edits are not overwritten by a new profile.
  if (auto warning = external_change(files)) return warning;
  TSY_ASSIGN_OR_RETURN(auto meta, parse_claude_desktop_config(files.meta_text.value_or(std::string())));
  TSY_ASSIGN_OR_RETURN(auto meta_after, applied_profile_list(files));
  const json profile = desktop_profile(connection, local, port, models.entries);
  const std::string profile_text = desktop_profile_text(profile);

  DesktopLedger ledger;
  // Without a ledger, the snapshot is the state to return to and is recorded whole.
  if (!files.ledger) {
    ledger.configs = config_records(files, "3p");
    record_profile_list(ledger, files, meta);
  } else if (files.ledger->written_mode == "1p") {
    // Coming from a hold, the modes recorded before it are kept. If there was no mode at first and
    // the hold wrote "1p", the record stays null with "3p" as the written mode, so an undo removes
    // the key instead of leaving "1p". The profile list is recorded anew because the user could
    // change it during the hold.
    ledger = *files.ledger;
    for (auto &record : ledger.configs) record.written_mode = "3p";
    record_profile_list(ledger, files, meta);
  } else {
    // With a profile already applied, the files hold the application's own values, so the earlier
    // values are carried over from the old ledger.
    ledger = *files.ledger;
  }
  ledger.written_mode = "3p";
  ledger.written_profile = profile;
  ledger.local = local;
  ledger.aliases = models.aliases;

  std::vector<DesktopChange> changes;
  TSY_TRY(set_modes(files, "3p", changes));
  if (files.meta_text != std::optional<std::string>(meta_after))
    changes.push_back({files.paths.meta, files.meta_text, meta_after});
  if (files.profile_text != std::optional<std::string>(profile_text))
    changes.push_back({files.paths.profile, files.profile_text, profile_text});
  add_ledger_change(state, files, ledger, changes);
  // A repeated sync with the same models and settings ends here without touching a file.
  if (changes.empty()) return Answer{};
  TSY_TRY(begin_claude_desktop_transaction(state, changes));
  return Answer{};
}

}  // namespace

Result<Answer> sync_claude_desktop(const ClientWiringState &state, bool local, std::uint16_t port) {
  // Switched off means that nothing is done, not that an earlier sync is undone; that takes a
  // separate call of the restore.
  if (!sync_enabled(state.settings)) return Answer{};
  const store::Provider *connection = selected_connection_for(state.settings, "claude");
  if (connection == nullptr) return hold_first_party(state);
  // Without the gateway, a connection for which the callback names a route protocol gets no
  // profile, and one applied earlier is undone. The callback may be unset, so it is tested before
  // the call.
  if (!local && state.client_route_protocol && state.client_route_protocol(*connection, "claude"))
    return restore_claude_desktop_commit(state);
  return apply_profile(state, *connection, local, port);
}

// A failed sync does not fail this call: its error is stored as the warning, just as a stop is,
// and the returned status is that of saving the settings.
Status sync_claude_desktop_and_save(const ClientWiringState &state, store::SettingsState &settings) {
  auto synced = sync_claude_desktop(state, state.gateway_running(), state.gateway_port.value_or(0));
  json &desktop = settings.settings.claude_desktop;
  // Replaces a null or other non-object value first, because access by key would throw on most of
  // them.
  if (!desktop.is_object()) desktop = json::object();
  if (!synced.ok()) {
    desktop["syncWarning"] = synced.error();
  } else if (synced->has_value()) {
    desktop["syncWarning"] = **synced;
  } else {
    // Clears the warning of an earlier run, which would otherwise still show after a sync that
    // went through.
    desktop.erase("syncWarning");
  }
  return store::save_settings(settings);
}

// Reads the files without changing them. The defaults stand until the snapshot and the ledger
// prove more, so a failed read reports an inactive sync with a detail text.
json claude_desktop_sync_status(const ClientWiringState &state) {
  const ClaudeDesktopPaths paths = claude_desktop_paths(state);
  json status{{"enabled", sync_enabled(state.settings)},
              {"supported", true},
              {"active", false},
              {"modelCount", 0},
              {"official", false},
              {"deploymentMode", nullptr},
              {"configPath", paths.profile.string()},
              {"warning", base::json_member_or_null(state.settings.claude_desktop, "syncWarning")},
              {"detail", ""}};
  auto files = read_desktop_files(state);
  if (!files.ok()) {
    status["detail"] = "Claude Desktop 配置已被外部修改";
    return status;
  }
  // Shows the first-party file's mode; the other file still counts in the check for outside
  // changes below.
  status["deploymentMode"] = mode_of(files->configs[0]);
  if (!files->ledger) {
    if (status["enabled"] == true) status["detail"] = "等待开启 Trace 或原生 Messages 连接";
    return status;
  }
  // The same check that stops a sync decides here whether the hold or the profile still counts as
  // in force.
  const bool changed = external_change(*files).has_value();
  if (files->ledger->written_mode == "1p") {
    status["official"] = !changed;
    if (changed) status["detail"] = "Claude Desktop 官方模式已被外部修改";
    return status;
  }
  status["active"] = !changed;
  const json &models = base::json_member_or_null(files->ledger->written_profile, "inferenceModels");
  // Counted from the profile in the ledger, not from the file, so the number stays the same when
  // the user has edited the file.
  status["modelCount"] = models.is_array() ? models.size() : 0;
  if (changed) status["detail"] = "Claude Desktop 配置已被外部修改";
  return status;
}

}  // namespace tessary::clients
