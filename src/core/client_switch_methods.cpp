/*
 * Moves Codex or Claude Code between a stored connection and the client's own login, and undoes
 * what a gateway takeover wrote. A switch commits the selection first, because the client's files
 * are then written from a wiring state built out of the saved settings; if that write is refused,
 * the earlier choice is committed again. A repair copies recorded keys back into the client's file
 * while a gateway is held in the state. It ends there when the wanted connection is already the
 * selected one, and otherwise goes through the dispatcher into a full switch with takeover
 * allowed.
 */
#include "core/client_switch_methods.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_members.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"
#include "clients/client_repair.hpp"
#include "clients/client_routes.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/gateway_wiring.hpp"
#include "clients/takeover_checks.hpp"
#include "core/codex_native_auth.hpp"
#include "core/connection_methods.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_dispatch.hpp"
#include "gateway/client_route_checks.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using store::commit_settings;

// Checked before the name is used as a key of `selected` and `rememberedProviderIds`, so no other
// name can create a member there.
bool is_builtin_client_key(std::string_view client) { return client == "codex" || client == "claude"; }

// "codex" gives "codexPreferredMode", a member of the settings' extras that a switch sets to
// "compatible" or "official".
std::string preferred_mode_key(std::string_view client) { return std::string(client) + "PreferredMode"; }

// model_providers.tessary.base_url and .auth of Codex's config.toml in comparable form
// (null when absent).
struct CodexAliasNote {
  // Noted before and after a Codex switch; a difference between the two notes is what leads to the
  // restart hint.
  json base_url;
  json auth;
};

// An absent key becomes JSON null instead of an error, so two notes can be compared member by
// member. Only a config.toml that cannot be read or parsed makes this fail.
Result<CodexAliasNote> note_codex_alias(const fs::path &codex_home) {
  TSY_ASSIGN_OR_RETURN(auto config, clients::read_codex_config_document(codex_home));
  auto value = [&](std::string_view key) {
    return clients::toml_to_json(clients::toml_get_nested(config.document, "tessary", key)).value_or(json());
  };
  return CodexAliasNote{value("base_url"), value("auth")};
}

// The keys of the `tessary` provider table a repair looks at. A key outside this list stays as the
// current file has it, so a key newly written by the takeover has to be added here to be put back.
const std::vector<std::string> &codex_alias_keys() {
  static const std::vector<std::string> keys = {"name",
                                                "base_url",
                                                "wire_api",
                                                "experimental_bearer_token",
                                                "env_key",
                                                "env_key_instructions",
                                                "requires_openai_auth",
                                                "supports_websockets",
                                                "auth",
                                                "http_headers",
                                                "env_http_headers"};
  return keys;
}

// An empty provider id means a top-level key, which lets one copy routine serve both the top level
// and a provider's table.
std::optional<clients::TomlItem> recorded_item(const clients::TomlDocument &recorded, std::string_view provider_id,
                                               std::string_view key) {
  if (provider_id.empty()) return recorded.get({std::string(key)});
  return clients::toml_get_nested(recorded, provider_id, key);
}

// Copies the key from the recorded text, or removes it when the recorded text lacks it.
Status copy_recorded_key(clients::TomlDocument &document, const clients::TomlDocument &recorded,
                         std::string_view provider_id, std::string_view key) {
  return clients::set_codex_provider_field(document, provider_id, key, recorded_item(recorded, provider_id, key));
}

// Codex's config.toml with the keys the gateway's takeover touched put back to the text
// recorded before it.
Result<std::string> repaired_codex_text(const clients::TomlDocument &current, const store::Settings &settings,
                                        const clients::GatewayTakeoverTexts &takeover) {
  // Parsed before any copying, so a recorded text that does not parse ends the repair with the
  // client's file untouched.
  TSY_ASSIGN_OR_RETURN(auto before, clients::parse_codex_toml(takeover.codex_before));
  // The edits go into a copy of the current document, not the recorded one, so settings the user
  // changed elsewhere since the takeover survive.
  clients::TomlDocument document = current;
  // A takeover that only redirected URLs gets the narrow repair: both base URLs go back, and of
  // the alias keys only those the takeover really changed.
  if (takeover.codex_url_only) {
    for (const char *key : {"openai_base_url", "chatgpt_base_url"})
      TSY_TRY(copy_recorded_key(document, before, "", key));
    TSY_ASSIGN_OR_RETURN(auto managed, clients::parse_codex_toml(takeover.codex_written));
    for (const std::string &key : codex_alias_keys()) {
      // Compares what the takeover wrote with what stood there before it, by value and not by
      // formatting. If `http_headers` is equal in both texts, the current file's value stays, even
      // one edited since; if `base_url` differs, the earlier one returns.
      if (clients::toml_to_json(recorded_item(managed, "tessary", key)) ==
          clients::toml_to_json(recorded_item(before, "tessary", key)))
        continue;
      TSY_TRY(copy_recorded_key(document, before, "tessary", key));
    }
    // The official model saved in the settings wins over the one in the file. The context window
    // is considered only along with such a model, and a stored 0 leaves the file's window alone.
    const std::string_view official_model = base::json_text_member(settings.codex_models, "official");
    if (!official_model.empty()) {
      TSY_TRY(clients::toml_set_table_item(document, "model", clients::toml_string(official_model)));
      if (auto window = base::json_positive(base::json_member(settings.codex_models, "officialContextWindow")))
        TSY_TRY(clients::toml_set_table_item(document, "model_context_window",
                                             clients::toml_value_from_json(json(*window))));
    }
    return document.text();
  }
  // After a full takeover these keys go back without comparison, so a later change to one of them,
  // such as another `model`, is replaced by the recorded value.
  for (const char *key : {"model", "model_provider", "model_context_window", "model_catalog_json", "web_search"})
    TSY_TRY(copy_recorded_key(document, before, "", key));
  // The base URLs go back only when the recorded provider was "openai". With a recorded "custom",
  // for example, both stay as the current file has them.
  if (clients::toml_to_json(before.get({"model_provider"})) == json("openai"))
    for (const char *key : {"openai_base_url", "chatgpt_base_url"})
      TSY_TRY(copy_recorded_key(document, before, "", key));
  // Unlike the URL-only case, each alias key is copied without asking whether the takeover changed
  // it; one missing from the recorded text is removed.
  for (const std::string &key : codex_alias_keys()) TSY_TRY(copy_recorded_key(document, before, "tessary", key));
  return document.text();
}

// Keeps a repair record of the file's text, then replaces it while it still holds it.
Status write_repaired_file(const fs::path &data_root, std::string_view client, const fs::path &path,
                           const std::string &current, const std::string &repaired) {
  // The record comes first: if it cannot be kept, the file is not touched. Passing `current` on
  // makes the replacement depend on the text the repair was computed from, so an edit made in
  // between is not overwritten.
  TSY_TRY(clients::prepare_client_repair_backup(data_root, client, current));
  return store::replace_client_file_if_unchanged(path, current, repaired);
}

// Puts the client's file back to the running gateway's recorded "before" state for the
// keys its takeover touched; answers whether the file was rewritten.
Result<bool> repair_gateway_takeover(const Dadod &state, const clients::ClientWiringState &wiring,
                                     std::string_view client) {
  // False means there was nothing of this client to put back, which the caller treats differently
  // from an error: it may then apply the selection afresh.
  TSY_ASSIGN_OR_RETURN(auto recorded, clients::read_gateway_takeover_texts(state.data_root));
  if (!recorded.has_value()) return false;
  const clients::GatewayTakeoverTexts &takeover = *recorded;
  if (client == "codex") {
    if (!takeover.codex_managed) return false;
    TSY_ASSIGN_OR_RETURN(auto config, clients::read_codex_config_document(wiring.codex_home));
    TSY_ASSIGN_OR_RETURN(auto repaired, repaired_codex_text(config.document, wiring.settings, takeover));
    TSY_TRY(write_repaired_file(state.data_root, "codex", clients::codex_config_path(wiring.codex_home), config.text,
                                repaired));
    return true;
  }
  if (!takeover.claude) return false;
  // The path recorded at takeover time goes before the one the settings give now, since the two
  // can differ and the repair belongs in the file that was taken over.
  const fs::path path = takeover.claude_config_path.empty() ? clients::claude_settings_file(wiring)
                                                            : fs::path(takeover.claude_config_path);
  TSY_ASSIGN_OR_RETURN(auto current, clients::read_client_settings_text(path));
  TSY_ASSIGN_OR_RETURN(auto repaired, clients::repair_client_env_section(current, takeover.claude->first));
  TSY_TRY(write_repaired_file(state.data_root, "claude", path, current, repaired));
  return true;
}

// Uses the non-throwing lookup, so a path that cannot be examined counts as no file.
bool client_config_file_exists(const clients::ClientWiringState &wiring, std::string_view client) {
  std::error_code ec;
  const fs::path path =
      client == "codex" ? clients::codex_config_path(wiring.codex_home) : clients::claude_settings_file(wiring);
  return fs::exists(path, ec);
}

// What switchClientProvider changes in the settings, as it stood before.
struct SwitchedChoice {
  // The whole `selected` object, with the choices of both clients. In the two optionals, no value
  // means the member was absent, which is not the same as a stored null.
  json selected;
  std::optional<json> remembered;
  std::optional<json> preferred_mode;
};

std::optional<json> extras_copy(const store::Settings &settings, std::string_view key) {
  const json *member = extras_member(settings, key);
  return member != nullptr ? std::optional<json>(*member) : std::nullopt;
}

// Has to run before the copy of the settings is edited, or the rollback would restore the new
// choice.
SwitchedChoice note_switched_choice(const store::Settings &settings, std::string_view client) {
  return {settings.selected, extras_copy(settings, "rememberedProviderIds"),
          extras_copy(settings, preferred_mode_key(client))};
}

// Erases a member that was absent earlier instead of storing null, so a rollback leaves no trace
// in the extras.
void put_back_extras(store::Settings &settings, const std::string &key, const std::optional<json> &value) {
  if (value) {
    settings.extras[key] = *value;
  } else {
    settings.extras.erase(key);
  }
}

// Touches just the members a switch changes, so other settings saved while the client's files were
// being written are kept.
void put_back_switched_choice(store::Settings &settings, std::string_view client, const SwitchedChoice &earlier) {
  settings.selected = earlier.selected;
  put_back_extras(settings, "rememberedProviderIds", earlier.remembered);
  put_back_extras(settings, preferred_mode_key(client), earlier.preferred_mode);
}

// Writes the saved selection to the client without changing it. For Claude, Claude Desktop follows
// only after Claude Code's own file was written.
Status apply_selected_to_client(Dadod &state, const clients::ClientWiringState &wiring, std::string_view client,
                                bool takeover) {
  if (client == "codex") return clients::apply_codex_provider(wiring, takeover);
  TSY_TRY(clients::apply_claude_code_provider_at_settings_path(wiring, takeover));
  return clients::sync_claude_desktop_and_save(wiring, state.settings);
}

}  // namespace

Result<json> switch_client_provider(Dadod &state, const json &params) {
  const std::string client(base::json_text_member(params, "client"));
  if (!is_builtin_client_key(client)) return fail(kInvalidClientId);
  const json &requested = base::json_member_or_null(params, "providerId");
  // Anything but a text, a number for instance, counts as null and so selects the client's own
  // login.
  const json provider_id = requested.is_string() ? requested : json();
  store::Settings next = state.settings.settings;
  const SwitchedChoice earlier = note_switched_choice(next, client);
  if (provider_id.is_string()) {
    // Checked on the copy, so an unknown connection id is refused before anything is saved.
    if (store::find_connection(next, provider_id.get_ref<const std::string &>()) == nullptr)
      return fail(kConnectionMissing);
    // Only a connection is remembered. Switching to the official login leaves the last remembered
    // id in place.
    extras_object(next, "rememberedProviderIds")[client] = provider_id;
  }
  next.extras[preferred_mode_key(client)] = provider_id.is_string() ? "compatible" : "official";
  if (!next.selected.is_object()) next.selected = json::object();
  next.selected[client] = provider_id;
  TSY_TRY(commit_settings(state.settings, std::move(next)));

  // Only the JSON value true allows the takeover; a missing member or the text "true" does not.
  const bool takeover = base::json_member_or_null(params, "takeOverExternalConfig") == true;
  clients::ClientWiringState wiring = client_wiring_state(state);
  CodexAliasNote before;
  // The steps run inside a lambda so that an early return from any of them lands at the single
  // rollback below instead of leaving the method.
  Status applied = [&]() -> Status {
    if (provider_id.is_string()) TSY_TRY(clients::check_client_config_dir(wiring, client));
    if (client == "claude") return clients::apply_claude_code_provider_at_settings_path(wiring, takeover);
    // Codex is written with the binding as renewed now.
    TSY_TRY(read_codex_native_auth_binding(state));
    // Built again after the binding was renewed, and assigned to the outer variable because the
    // comparison near the end uses its `codex_home`.
    wiring = client_wiring_state(state);
    // Must come before the provider is applied, as it is the "before" half of the restart check.
    TSY_ASSIGN_OR_RETURN(auto noted, note_codex_alias(wiring.codex_home));
    before = std::move(noted);
    return clients::apply_codex_provider(wiring, takeover);
  }();
  if (!applied.ok()) {
    // A refused switch leaves the choice as it was, so later starts do not meet it again.
    store::Settings kept = state.settings.settings;
    put_back_switched_choice(kept, client, earlier);
    // If the rollback cannot be saved either, that error goes to `further_error`, and the caller
    // still gets the reason the switch was refused.
    if (Status restored = commit_settings(state.settings, std::move(kept)); !restored.ok())
      state.further_error = restored.error();
    return std::move(applied).take_error();
  }
  if (client == "claude") TSY_TRY(clients::sync_claude_desktop_and_save(wiring, state.settings));

  json snapshot = providers_snapshot(state);
  const store::Provider *selected = clients::selected_connection_for(state.settings.settings, client);
  // The hint that Trace is required appears only when no other warning is set, no gateway is held
  // and the selected connection has a route protocol for this client. The switch itself has
  // succeeded by then.
  if (snapshot["warning"].is_null() && selected != nullptr && !state.gateway &&
      gateway::client_route_protocol(client_wiring_state(state), *selected, client)) {
    snapshot["warning"] = client == "codex" && preserve_official_login_enabled(state.settings.settings)
                              ? kTraceRequiredOfficialKept
                              : kTraceRequired;
    snapshot["traceRequired"] = true;
  }
  if (client == "codex" && !snapshot.contains("traceRequired")) {
    const auto after = note_codex_alias(wiring.codex_home);
    const json *desired = extras_member(state.settings.settings, "traceDesiredEnabled");
    const bool trace_wanted = desired != nullptr && *desired == true;
    // A changed base URL always asks for a session restart, a changed `auth` only while Trace is
    // not wanted. With the same URL, a new `auth` and `traceDesiredEnabled` true there is no hint.
    // A failed second read merely drops the hint.
    if (after.ok() && (after->base_url != before.base_url || (!trace_wanted && after->auth != before.auth)))
      snapshot["warning"] = kRestartCodexSession;
  }
  return snapshot;
}

Result<json> repair_client_provider_switch(Dadod &state, const json &params) {
  const std::string client(base::json_text_member(params, "client"));
  if (!is_builtin_client_key(client)) return fail(kNoRepairForClient);
  const store::Settings &settings = state.settings.settings;
  // Stays null for the official login. An explicit `providerId` decides, null included; without
  // one, a preferred mode of "official" keeps null, and any other or missing mode takes the
  // current selection.
  json provider_id;
  if (const json *given = base::json_member(params, "providerId"); given != nullptr) {
    if (!given->is_null() && !given->is_string()) return fail(kRepairConnectionMissing);
    provider_id = *given;
  } else if (const json *mode = extras_member(settings, preferred_mode_key(client)); !(mode && *mode == "official")) {
    provider_id = base::json_member_or_null(settings.selected, client);
  }
  // Null passes as the official login. Anything else must be the id of an existing connection,
  // which also catches a selection whose connection has since been deleted.
  if (!provider_id.is_null() &&
      (!provider_id.is_string() ||
       store::find_connection(settings, provider_id.get_ref<const std::string &>()) == nullptr))
    return fail(kRepairConnectionMissing);

  if (state.gateway) {
    const clients::ClientWiringState wiring = client_wiring_state(state);
    TSY_ASSIGN_OR_RETURN(auto rewritten, repair_gateway_takeover(state, wiring, client));
    // When the wanted connection is already selected, restoring the file is the whole repair.
    // Otherwise the switch below starts from the restored file.
    if (provider_id == base::json_member_or_null(settings.selected, client)) {
      // Nothing was recorded for this client, so its existing file is written afresh from the
      // selection. A client without a file is left without one.
      if (!rewritten && client_config_file_exists(wiring, client))
        TSY_TRY(apply_selected_to_client(state, wiring, client, true));
      return providers_snapshot(state);
    }
  }
  // The connection found above goes along, so a repair never falls back to the login.
  json switch_params = params.is_object() ? params : json::object();
  // Set even when null, so the switch receives the choice made here and does not depend on what
  // the caller passed.
  switch_params["providerId"] = provider_id;
  switch_params["takeOverExternalConfig"] = true;
  return dispatch_pilot_method(state, "switchClientProvider", json::array({switch_params}));
}

}  // namespace tessary::core
