/*
 * Reports and changes the model names, context window and extra switches of Codex and Claude, and
 * the Claude Desktop sync. The update methods share one path: check the arguments, edit a copy of
 * the settings, commit it, build a wiring state from the saved settings and write the client's
 * files from that. An argument error therefore changes nothing, while an error from a later step
 * is returned with the settings already saved. With a connection selected, models and window
 * belong to that connection; without one they belong to the client's official mode.
 */
#include "core/codex_claude_methods.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/json_members.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/codex_model_catalog.hpp"
#include "clients/claude/claude_env.hpp"
#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_history_ledger.hpp"
#include "clients/codex/codex_history_migration.hpp"
#include "clients/codex/codex_origins.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/takeover_checks.hpp"
#include "core/codex_native_auth.hpp"
#include "core/connection_methods.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "gateway/client_route_checks.hpp"
#include "net/route_suffix.hpp"
#include "net/url_parts.hpp"
#include "platform/environment.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The only members `update_claude_models` takes from its parameters; others are ignored.
constexpr const char *kClaudeAliases[] = {"fable", "opus", "sonnet", "haiku"};

// No value for a missing key and for one that is not a text, so callers supply one default for
// both.
std::optional<std::string> top_text(const clients::TomlDocument &document, const std::string &key) {
  auto value = clients::toml_to_json(document.get({key}));
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A `modelContextWindow` argument: null is none (0), else a positive integer that a
// TOML integer can hold.
Result<std::uint64_t> context_window_arg(const json &value) {
  // Null and the number 0 differ here: null is accepted and becomes 0, the stored form of "no
  // window", while a given 0 is refused below.
  if (value.is_null()) return std::uint64_t{0};
  const std::optional<std::uint64_t> window = base::json_unsigned(value);
  // The largest accepted value is 9223372036854775807; one more would not fit a signed 64-bit TOML
  // integer.
  if (!window || *window == 0 || *window > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(kInvalidContextWindow);
  return *window;
}

// The stale-choice check: a given `expectedProviderId` must still be the selection.
Status check_expected_selection(const Dadod &state, const json &params, const char *client) {
  // Without the member there is no check. An explicit null expects the official login, so it fails
  // while a connection is selected.
  const json *expected = base::json_member(params, "expectedProviderId");
  if (expected != nullptr && *expected != base::json_member_or_null(state.settings.settings.selected, client))
    return fail(kSelectionChanged);
  return ok_status();
}

// The pointer leads into the given settings' own list. Callers pass their editable copy and must
// be done with the pointer before that copy is moved into the save.
store::Provider *connection_named(store::Settings &settings, const std::string &id) {
  for (store::Provider &connection : settings.connections)
    if (connection.id == id) return &connection;
  return nullptr;
}

// With provider "openai" and no table of that name, the top-level `openai_base_url` counts. If the
// table exists but has no `base_url`, the answer is empty and the top-level key is not consulted.
std::string active_base_url(const clients::TomlDocument &document, const std::string &provider) {
  auto value = clients::toml_to_json(clients::toml_get_nested(document, provider, "base_url"));
  if (value && value->is_string()) return value->get<std::string>();
  if (provider == "openai" && !document.get({"model_providers", "openai"}))
    return top_text(document, "openai_base_url").value_or("");
  return {};
}

// Tells whether the provider named in the file stands for the selected connection. Without a
// selection the mode is official whatever the file says.
bool codex_mode_compatible(Dadod &state, const clients::ClientWiringState &wiring, const std::string &provider) {
  const store::Provider *selected = selected_codex_connection(state);
  if (selected == nullptr) return false;
  const bool gateway = state.gateway.has_value();
  if (provider == "tessary" && gateway) return true;
  // While a gateway is held and the official login is preserved, the file may keep "openai"
  // although a connection is selected. That counts as compatible when no auth identity is found
  // for the connection's account.
  if (provider == "openai" && gateway && preserve_official_login_enabled(state.settings.settings) &&
      !gateway::codex_auth_identity(wiring, selected->subscription_account_id))
    return true;
  // Otherwise the connection must have no route protocol for Codex, and the file must name it.
  // With id "c1" and Codex provider id "acme", the names "acme", "c1" and "tessary" all match.
  return !gateway::client_route_protocol(wiring, *selected, "codex") &&
         (provider == selected->codex_provider_id || provider == selected->id || provider == "tessary");
}

// Someone other than this application set Codex up as it stands.
Result<bool> codex_config_external(const Dadod &state, const clients::ClientWiringState &wiring,
                                   const clients::TomlDocument &document, const std::string &provider,
                                   const std::string &base_url) {
  TSY_ASSIGN_OR_RETURN(auto ledger, clients::read_codex_direct_ledger_file(wiring.data_dir));
  TSY_ASSIGN_OR_RETURN(auto owned, clients::codex_owned_origins(document, ledger ? &*ledger : nullptr, std::nullopt));
  if (clients::codex_openai_url_targets_origins(document, owned)) return true;

  auto alias = clients::toml_to_json(clients::toml_get_nested(document, "tessary", "base_url"));
  if (alias && alias->is_string()) {
    const auto parts = net::parse_url_parts(alias->get_ref<const std::string &>());
    // A loopback address under the `tessary` name is not enough to claim the file: without a
    // direct ledger for this document the setup counts as someone else's.
    if (parts && clients::is_loopback_host(parts->host)) {
      TSY_ASSIGN_OR_RETURN(auto ours, clients::read_codex_direct_ledger(wiring, document));
      if (!ours) return true;
    }
  }

  // Past the checks above these two names count as this application's; they need no matching
  // connection.
  if (provider == "openai" || provider == "tessary") return false;
  // Any other provider must match a connection by name and by address. The stored address loses
  // its route suffix before the comparison, the file's is compared as it stands, so a matching
  // name with another address is still external.
  for (const store::Provider &connection : state.settings.settings.connections)
    if ((connection.codex_provider_id == provider || connection.id == provider) &&
        net::strip_api_route_suffix(connection.base_url) == base_url)
      return false;
  return true;
}

Status save_changed_settings(Dadod &state, store::Settings next) {
  return store::commit_settings(state.settings, std::move(next));
}

// Official mode: Codex's own `model` and `model_context_window`, written into the file
// only while it still holds what was read.
Status update_official_codex_config(Dadod &state, const json &params, const std::optional<std::uint64_t> &window) {
  const clients::ClientWiringState wiring = client_wiring_state(state);
  // `config.text` is kept as read: it later shows whether anything changed and is the text the
  // file must still hold when it is replaced.
  TSY_ASSIGN_OR_RETURN(auto config, clients::read_codex_config_document(wiring.codex_home));
  clients::TomlDocument document = config.document;
  store::Settings next = state.settings.settings;
  if (!next.codex_models.is_object()) next.codex_models = json::object();

  // A missing or non-text `officialModel` leaves both the stored and the written model alone.
  if (const json *model = base::json_member(params, "officialModel"); model != nullptr && model->is_string()) {
    next.codex_models["official"] = *model;
    TSY_TRY(
        clients::toml_set_table_item(document, "model", clients::toml_string(model->get_ref<const std::string &>())));
  }
  // No value leaves the window as it is, 0 removes the key from the file, and a positive number is
  // written. A null argument arrives here as 0, so it stores 0 and removes `model_context_window`.
  if (window) {
    next.codex_models["officialContextWindow"] = *window;
    // The converted value is used without a check, which relies on `context_window_arg` having
    // limited the number to what a TOML integer can hold.
    if (*window > 0) {
      // A plain item: the old value's comment belonged to the old number.
      TSY_TRY(document.set({"model_context_window"}, *clients::toml_value_from_json(json(*window))));
    } else {
      TSY_TRY(clients::toml_set_table_item(document, "model_context_window", std::nullopt));
    }
  }
  TSY_TRY(save_changed_settings(state, std::move(next)));
  // With an unchanged text neither the directory nor the file is touched, so saving the same
  // values creates no config.toml.
  if (document.text() == config.text) return ok_status();
  std::error_code error;
  // Codex's directory may not exist yet. One that is already there is no error.
  fs::create_directories(wiring.codex_home, error);
  if (error) return fail(catalog::kCodexCatalogDirCreateFailedPrefix + error.message());
  return store::replace_client_file_if_unchanged(clients::codex_config_path(wiring.codex_home), config.text,
                                                 document.text());
}

}  // namespace

Result<json> codex_config_state(Dadod &state) {
  const clients::ClientWiringState wiring = client_wiring_state(state);
  const fs::path config_path = clients::codex_config_path(wiring.codex_home);
  std::error_code error;
  const bool exists = fs::exists(config_path, error);
  TSY_ASSIGN_OR_RETURN(auto config, clients::read_codex_config_document(wiring.codex_home));
  const clients::TomlDocument &document = config.document;

  // A file without `model_provider` is read as using "openai".
  const std::string provider = top_text(document, "model_provider").value_or("openai");
  const std::string base_url = active_base_url(document, provider);
  const bool compatible = codex_mode_compatible(state, wiring, provider);
  const std::string own_catalog = (wiring.codex_home / catalog::kCodexModelCatalogFile).string();
  bool external = false;
  // Ownership is examined only for an existing file; a missing one is reported as "tessary".
  if (exists) {
    TSY_ASSIGN_OR_RETURN(auto found, codex_config_external(state, wiring, document, provider, base_url));
    external = found;
  }

  const store::Provider *selected = selected_codex_connection(state);
  json window = nullptr;
  if (selected != nullptr) {
    // With a connection selected its own window is reported and the file's is ignored; a stored 0
    // shows as null. Without a selection the file's value counts, but only as a positive integer.
    if (selected->codex_context_window > 0) window = selected->codex_context_window;
  } else if (auto value = clients::toml_to_json(document.get({"model_context_window"}));
             value && value->is_number_integer() && base::json_unsigned(*value).value_or(0) > 0) {
    window = *value;
  }

  json answer = json::object();
  answer["configPath"] = config_path.string();
  answer["authPath"] = (wiring.codex_home / "auth.json").string();
  answer["exists"] = exists;
  answer["mode"] = compatible ? "compatible" : "official";
  answer["authMode"] = clients::codex_auth_kind(wiring);
  answer["activeProvider"] = provider;
  answer["activeBaseUrl"] = base_url;
  // Empty in compatible mode, where the file's `model` is not reported as an official choice.
  answer["officialModel"] = compatible ? "" : top_text(document, "model").value_or("");
  // "compatible" only when the file names exactly this application's catalog path; a missing key
  // or any other catalog gives "none".
  answer["modelCatalogSource"] = top_text(document, "model_catalog_json") == own_catalog ? "compatible" : "none";
  answer["configOwnership"] = external ? "external" : "tessary";
  answer["modelContextWindow"] = window;
  answer["compatible"] = {{"provider", selected ? selected->display_name : ""},
                          {"model", selected ? selected->codex_model : ""},
                          {"baseUrl", selected ? selected->base_url : ""},
                          {"bearerToken", selected ? selected->bearer_token : ""}};
  return answer;
}

Result<json> update_codex_config(Dadod &state, const json &params) {
  // Comes first, so a form opened for an earlier selection cannot write its values into the
  // connection selected now.
  TSY_TRY(check_expected_selection(state, params, "codex"));
  std::optional<std::uint64_t> window;
  const json *window_arg = base::json_member(params, "modelContextWindow");

  const json &selected_id = base::json_member_or_null(state.settings.settings.selected, "codex");
  // A text id means the values go into that connection; otherwise they go into Codex's official
  // settings and file.
  if (selected_id.is_string()) {
    store::Settings next = state.settings.settings;
    store::Provider *connection = connection_named(next, selected_id.get<std::string>());
    if (connection == nullptr) return fail(kConnectionMissing);
    if (const json *model = base::json_member(params, "compatibleModel"); model != nullptr && model->is_string())
      connection->codex_model = model->get<std::string>();
    // The window is checked while only the copy has been edited, so a refused number also discards
    // the new model name.
    if (window_arg != nullptr) {
      TSY_ASSIGN_OR_RETURN(auto value, context_window_arg(*window_arg));
      connection->codex_context_window = value;
    }
    TSY_TRY(save_changed_settings(state, std::move(next)));
    // The login binding is renewed before the wiring state is built, so Codex is written with the
    // renewed one. The false that follows means no takeover of a foreign configuration.
    TSY_TRY(read_codex_native_auth_binding(state));
    TSY_TRY(clients::apply_codex_provider(client_wiring_state(state), false));
  } else {
    if (window_arg != nullptr) {
      TSY_ASSIGN_OR_RETURN(auto value, context_window_arg(*window_arg));
      window = value;
    }
    TSY_TRY(update_official_codex_config(state, params, window));
  }

  // Read back from the file and the saved settings, so the answer shows what is now in place and
  // not merely what was asked for.
  auto answer = codex_config_state(state);
  if (!answer.ok()) return answer;
  const store::Provider *selected = selected_codex_connection(state);
  // The model is saved and written by now; the warning only tells that this connection has a route
  // protocol for Codex.
  if (selected != nullptr && gateway::client_route_protocol(client_wiring_state(state), *selected, "codex")) {
    (*answer)["warning"] = kTraceRequiredForModel;
    (*answer)["traceRequired"] = true;
  }
  return answer;
}

json codex_enhancements(Dadod &state) {
  const json &stored = state.settings.settings.codex_enhancements;
  std::error_code error;
  // A switch that was never stored is reported as null, not as false.
  return {{"preserveOfficialLogin", base::json_member_or_null(stored, "preserveOfficialLogin")},
          {"authMode", clients::codex_auth_kind(client_wiring_state(state))},
          {"unifySessionHistory", base::json_member_or_null(stored, "unifySessionHistory")},
          {"historyRestorePending", base::json_member_or_null(stored, "pendingHistoryRestore")},
          {"hasHistoryBackup", fs::exists(clients::history_ledger_path(state.data_root), error)}};
}

Result<json> update_codex_enhancements(Dadod &state, const json &params) {
  const json *preserve = base::json_member(params, "preserveOfficialLogin");
  const json *unify = base::json_member(params, "unifySessionHistory");
  // At least one switch must be given, and each given one must be a boolean; an explicit null is
  // refused as well. All of this happens before the save.
  if (preserve == nullptr && unify == nullptr) return fail(kInvalidEnhancements);
  if ((preserve != nullptr && !preserve->is_boolean()) || (unify != nullptr && !unify->is_boolean()))
    return fail(kInvalidEnhancements);
  store::Settings next = state.settings.settings;
  if (!next.codex_enhancements.is_object()) next.codex_enhancements = json::object();
  if (preserve != nullptr) next.codex_enhancements["preserveOfficialLogin"] = *preserve;
  if (unify != nullptr) next.codex_enhancements["unifySessionHistory"] = *unify;
  TSY_TRY(save_changed_settings(state, std::move(next)));

  // Codex untouched by this application so far stays untouched.
  clients::ClientWiringState wiring = client_wiring_state(state);
  std::error_code error;
  // All four conditions must hold: no selected connection, no config.toml, no direct ledger and no
  // gateway. If one fails, the file is brought in line with the new switches.
  const bool untouched = selected_codex_connection(state) == nullptr &&
                         !fs::exists(clients::codex_config_path(wiring.codex_home), error) &&
                         !fs::exists(clients::codex_direct_ledger_path(state.data_root), error) && !state.gateway;
  if (!untouched) {
    TSY_TRY(clients::check_client_config_dir(wiring, "codex"));
    TSY_TRY(clients::apply_codex_provider(wiring, false));
  }

  std::optional<json> report;
  const bool unify_on = unify != nullptr && *unify == true;
  const bool unify_off = unify != nullptr && *unify == false;
  // Each history step needs its switch set in the same call: `migrateExisting` works only with
  // `unifySessionHistory` true, `restoreExisting` only with false. At most one of the two can be
  // on, so passing `restore` alone tells the direction.
  const bool migrate = unify_on && base::json_member_or_null(params, "migrateExisting") == true;
  const bool restore = unify_off && base::json_member_or_null(params, "restoreExisting") == true;
  if (migrate || restore) {
    TSY_ASSIGN_OR_RETURN(auto migrated,
                         clients::migrate_codex_history_provider(client_wiring_state(state), state.settings, restore));
    report = std::move(migrated);
  }

  // Asked through the dispatcher after the history step, so the answer is that of
  // "getCodexEnhancements"; `history` is added only when a migration or restore ran.
  auto answer = dispatch_pilot_method(state, "getCodexEnhancements", json::array());
  if (!answer.ok()) return answer;
  if (report) (*answer)["history"] = std::move(*report);
  return answer;
}

// True only when Codex is enabled, a connection is selected and that connection has a route
// protocol for Codex. A switched-off Codex or one on its own login gives false.
bool disable_breaks_codex(Dadod &state) {
  const store::Provider *selected = selected_codex_connection(state);
  return client_enabled(state, "codex") && selected != nullptr &&
         gateway::client_route_protocol(client_wiring_state(state), *selected, "codex");
}

json claude_models(Dadod &state) { return clients::claude_route_state(client_wiring_state(state)); }

Result<json> update_claude_models(Dadod &state, const json &params) {
  TSY_TRY(check_expected_selection(state, params, "claude"));
  // Starts from the mapping in force, so aliases the caller leaves out keep their models: {"opus":
  // "m1"} changes `opus` only.
  json mapping = claude_models(state);
  if (!mapping.is_object()) mapping = json::object();
  for (const char *alias : kClaudeAliases) {
    const json *value = base::json_member(params, alias);
    if (value == nullptr) continue;
    // Only the local mapping has been edited so far, so one bad alias discards the whole update.
    if (!value->is_string()) return fail(kInvalidModel);
    mapping[alias] = *value;
  }

  store::Settings next = state.settings.settings;
  const json &selected_id = base::json_member_or_null(next.selected, "claude");
  // The complete mapping goes to the selected connection, or to the general settings when Claude
  // uses its own login. The other place keeps what it had.
  if (selected_id.is_string()) {
    store::Provider *connection = connection_named(next, selected_id.get<std::string>());
    if (connection == nullptr) return fail(kConnectionMissing);
    connection->claude_models = mapping;
  } else {
    next.claude_models = mapping;
  }
  TSY_TRY(save_changed_settings(state, std::move(next)));

  const clients::ClientWiringState wiring = client_wiring_state(state);
  // Claude Code is written first, then Claude Desktop from the same wiring state; a refusal by the
  // first ends the method before the second.
  TSY_TRY(clients::apply_claude_code_provider_at_settings_path(wiring, false));
  TSY_TRY(clients::sync_claude_desktop_and_save(wiring, state.settings));
  return mapping;
}

json claude_desktop_sync(Dadod &state) { return clients::claude_desktop_sync_status(client_wiring_state(state)); }

Result<json> update_claude_desktop_sync(Dadod &state, const json &enabled) {
  if (!enabled.is_boolean()) return fail(kInvalidSwitch);
  store::Settings next = state.settings.settings;
  if (!next.claude_desktop.is_object()) next.claude_desktop = json::object();
  next.claude_desktop["syncEnabled"] = enabled;
  TSY_TRY(save_changed_settings(state, std::move(next)));

  const clients::ClientWiringState wiring = client_wiring_state(state);
  // A missing gateway port is passed as 0, next to the flag that tells whether a gateway is held.
  Result<std::optional<std::string>> done =
      enabled == true ? clients::sync_claude_desktop(wiring, state.gateway.has_value(), wiring.gateway_port.value_or(0))
                      : clients::restore_claude_desktop_config(wiring, true);
  // A warning means the user's own change in Claude Desktop stopped the step.
  std::optional<std::string> failure;
  // An error and a warning are treated alike: the text is stored and shown, and the method still
  // answers normally. The chosen `syncEnabled` stays saved in either case.
  if (!done.ok())
    failure = done.error();
  else if (done->has_value())
    failure = **done;

  // Copied from the state again, since the first copy was moved into the earlier save.
  next = state.settings.settings;
  if (!next.claude_desktop.is_object()) next.claude_desktop = json::object();
  // A step that went through erases the old warning, so `syncWarning` describes only the latest
  // attempt.
  if (failure)
    next.claude_desktop["syncWarning"] = *failure;
  else
    next.claude_desktop.erase("syncWarning");
  TSY_TRY(save_changed_settings(state, std::move(next)));

  json answer = claude_desktop_sync(state);
  // A status that is not an object is replaced by a minimal one, so the warning below always has
  // an object to go into.
  if (!answer.is_object()) answer = {{"enabled", enabled}, {"supported", true}, {"active", false}, {"modelCount", 0}};
  if (failure) {
    answer["warning"] = *failure;
    answer["detail"] = *failure;
  }
  return answer;
}

// `platform` and `canRemoveAutomatically` are fixed answers; only the list of overrides is looked
// up at the time of the call.
json claude_environment_overrides() {
  return {{"platform", "other"},
          {"overrides", clients::list_claude_environment_overrides(platform::Environment::current())},
          {"canRemoveAutomatically", false}};
}

}  // namespace tessary::core
