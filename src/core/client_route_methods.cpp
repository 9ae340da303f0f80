/*
 * Answers requests about the route, model, connection and installation that clients use, and about
 * the switching policies of the two built-in services. Changes are made in a copy of the settings,
 * which takes effect through commit_settings; bringing client files or a running gateway into line
 * with it comes afterwards. Setting a route is the most delicate path, since it first undoes the
 * present takeover and goes back to the earlier route if the new one cannot be applied. Some
 * requests are merely reshaped here and handed to dispatch_pilot_method. Pointers into the
 * settings must not be used across a commit or such a dispatch.
 */
#include "core/client_route_methods.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/embedded_data.hpp"
#include "clients/claude/claude_env.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/claude/claude_settings.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/client_detection.hpp"
#include "clients/client_identity.hpp"
#include "clients/client_installation_choice.hpp"
#include "clients/client_model_support.hpp"
#include "clients/client_restore.hpp"
#include "clients/client_routes.hpp"
#include "clients/clients_messages.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/copilot_direct.hpp"
#include "clients/takeover_checks.hpp"
#include "core/connection_methods.hpp"
#include "core/core_messages.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/route_plan.hpp"
#include "gateway/client_entry.hpp"
#include "gateway/service_switching.hpp"
#include "platform/paths.hpp"
#include "store/settings_state.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns a reference, so the null for a missing position has to be static. A missing argument and
// an explicit null look the same to the caller; where the difference matters, the array size must
// be checked as well.
const json &argument(const json &args, std::size_t index) {
  static const json kNull;
  return args.is_array() && index < args.size() ? args[index] : kNull;
}

bool is_builtin_service_client(std::string_view client) { return client == "codex" || client == "claude"; }

// The pointer leads into `settings.extras` and holds until that entry or the settings object is
// replaced.
const json *settings_extra(const store::Settings &settings, const std::string &key) {
  auto found = settings.extras.find(key);
  return found == settings.extras.end() ? nullptr : &found->second;
}

// ---- client routes -------------------------------------------------------------

// Points the client's files at its route as the settings now hold it: through the
// running gateway, or for VS Code straight at the service.
Status follow_client_route(const Dadod &state, std::string_view client, bool confirmed) {
  // The wiring is built anew from the state, so a route committed just before this call is taken
  // into account.
  const clients::ClientWiringState wiring = client_wiring_state(state);
  if (wiring.gateway_port) {
    TSY_TRY(clients::reconcile_client_routes(wiring, *wiring.gateway_port, client));
    return ok_status();
  }
  // Without a gateway port, the other clients get no file written and their route simply rests in
  // the settings. `confirmed` matters on this direct path alone.
  if (client == "vscode") return clients::sync_copilot_direct_models(wiring, confirmed);
  return ok_status();
}

// Undoes whatever takeover of the client is in force, so the digest the user accepts
// describes the client's own files.
Status undo_client_takeover(const clients::ClientWiringState &wiring, std::string_view client) {
  // A failure here ends the undo before the direct models are touched, and the caller must not go
  // on to record a new digest.
  TSY_TRY(clients::restore_managed_client_blocks(wiring, client));
  if (client == "vscode") TSY_TRY(clients::restore_copilot_direct_models(wiring));
  return ok_status();
}

// ---- model clients -------------------------------------------------------------

struct CatalogClient {
  std::string id;      // as the caller named it
  std::string client;  // canonical
  // A copy, because the parsed catalog it is taken from ends with catalogued_client.
  json entry;
  std::string catalog_text;
};

Result<CatalogClient> catalogued_client(const json &id_arg) {
  // The type is tested before get_ref, which throws on a value that is not a string.
  if (!id_arg.is_string() || id_arg.get_ref<const std::string &>().empty()) return fail(clients::kInvalidClient);
  TSY_ASSIGN_OR_RETURN(auto text, catalog::load_client_catalog());
  TSY_ASSIGN_OR_RETURN(auto catalog, base::parse_json(text));
  const std::string &id = id_arg.get_ref<const std::string &>();
  // The catalog is searched with the caller's spelling; the canonical name is derived afterwards
  // and is the one used for the stored list and locations.
  const json *entry = client_catalog_entry(catalog, id);
  if (entry == nullptr) return fail(kUnknownClient);
  return CatalogClient{id, clients::canonical_client_name(id), *entry, std::string(text)};
}

// A traced client's configuration is in our hands; its installation must not move
// underneath that.
bool client_is_traced(const Dadod &state, const clients::ClientWiringState &wiring, std::string_view client) {
  // Any one of three signs is enough: wiring evidence on disk, a running gateway with the client
  // enabled, or a stored route that names a provider. symlink_status does not follow links, so
  // evidence that is a dangling link still counts.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(clients::client_wiring_evidence_path(state.data_root, client), ec))) return true;
  if (state.gateway && clients::client_enabled(wiring, client)) return true;
  const json *route = clients::stored_client_route(state.settings.settings, client);
  // A route without an "enabled" member counts as enabled, since null differs from false.
  // {"providerId": "p1"} is therefore traced, while the same route with "enabled": false is not.
  return route != nullptr && base::json_member_or_null(*route, "enabled") != false &&
         !base::json_text_member(*route, "providerId").empty();
}

// List and version are written together, so a stored list carries the version of the code that
// last wrote it.
void write_model_clients(store::Settings &settings, const std::vector<std::string> &list) {
  settings.extras["modelClients"] = list;
  settings.extras["modelClientsVersion"] = kModelClientsVersion;
}

// Whether the client can be added without a location chosen for it: installed where
// the search looks (the remembered locations as they will be) and recent enough.
Status require_detected_installation(const Dadod &state, const clients::ClientWiringState &wiring,
                                     const std::string &client, bool forget_location) {
  // Works on a copy of the search context, so leaving out a location here does not affect the
  // wiring of the caller.
  clients::ClientSearchContext search = wiring.search;
  search.installation_locations =
      clients::read_client_installation_locations(state.settings.settings, wiring.isolation_root);
  // Without this, a client could be found through the very location that the request is about to
  // forget, and be listed although nothing else leads to it.
  if (forget_location) search.installation_locations.erase(client);
  if (!clients::detect_client_installation(search, client)) return fail(kClientNotInstalled);
  if (!clients::client_supports_model_config(search, client)) return fail(kClientVersionUnsupported);
  return ok_status();
}

// ---- model services ------------------------------------------------------------

const json *env_variable(const json *env, std::string_view name) { return base::json_member(env, name); }

// Two missing variables are equal, and a missing one differs from any present one. A variable
// recorded in the ledger but deleted from the file thus shows up as a difference.
bool same_variable(const json *left, const json *right) {
  if (left == nullptr || right == nullptr) return left == right;
  return *left == *right;
}

Result<json> claude_service_status(const Dadod &state, const clients::ClientWiringState &wiring) {
  TSY_ASSIGN_OR_RETURN(auto document, clients::read_claude_settings(wiring));
  const json *env = base::json_member(document, "env");
  const json *base_url = env_variable(env, "ANTHROPIC_BASE_URL");
  const json actual = base_url != nullptr ? *base_url : json("");

  std::string expected;
  // The Claude variable holds the address without its version part, so a trailing "/v1" of three
  // characters is cut: "host/v1" becomes "host". "host/v1/" does not end that way and stays whole.
  // The result is reported for comparison and has no part in deciding the status.
  if (const store::Provider *selected = clients::selected_connection_for(state.settings.settings, "claude")) {
    expected = selected->base_url;
    if (expected.ends_with("/v1")) expected.resize(expected.size() - 3);
  }

  TSY_ASSIGN_OR_RETURN(auto ledger, clients::read_claude_direct_ledger(state.data_root));
  std::string status = "disabled";
  // No ledger means that no direct connection was written, hence "disabled". With one, the status
  // depends on comparing the owned variables in the file with the recorded ones.
  if (ledger.has_value()) {
    // Recorded text that cannot be parsed becomes null, which has no variables, so an owned
    // variable still set in the file then reads as drift.
    const json managed = base::try_parse_json((ledger)->managed).value_or(json());
    const json *managed_env = base::json_member(managed, "env");
    // A variable of ours that no longer matches the ledger: the user (or another tool)
    // changed the connection since it was written.
    const auto owned = clients::claude_owned_env_keys();
    const bool drifted = std::any_of(owned.begin(), owned.end(), [&](const char *name) {
      return !same_variable(env_variable(env, name), env_variable(managed_env, name));
    });
    status = drifted ? "drifted" : "active";
  }
  const bool claude_selected = clients::selected_connection_for(state.settings.settings, "claude") != nullptr;
  // "enabled" follows the ledger, so a drifted connection is still reported as enabled.
  // "traceManaged" needs both a running gateway and a selected Claude connection.
  return json{{"status", status},
              {"enabled", ledger.has_value()},
              {"actualBaseUrl", actual},
              {"liveBaseUrl", actual},
              {"expectedBaseUrl", expected},
              {"configPath", clients::claude_settings_file(wiring).string()},
              {"traceManaged", state.gateway.has_value() && claude_selected}};
}

// A null connection gives a blank form with the same five keys as a real one, so the receiver
// handles a single shape.
json compatible_service_form(const store::Provider *connection) {
  if (connection == nullptr) {
    return json{{"displayName", "自定义连接"},
                {"providerPreset", "custom"},
                {"baseUrl", ""},
                {"bearerToken", ""},
                {"codexApiFormat", "responses"}};
  }
  return json{{"displayName", connection->display_name},
              {"providerPreset", connection->provider_preset},
              {"baseUrl", connection->base_url},
              {"bearerToken", connection->bearer_token},
              {"codexApiFormat", connection->codex_api_format}};
}

json switching_section_json(const gateway::Policies &policies) {
  // Starting from an object makes an empty set of policies come out as {} and not as null.
  json section = json::object();
  for (const auto &[client, policy] : policies) section[client] = gateway::write_switching_policy(policy);
  return section;
}

// Writes a connection's new model into the client it is selected for.
Status rewrite_selected_client(Dadod &state, std::string_view client) {
  const clients::ClientWiringState wiring = client_wiring_state(state);
  if (client == "codex") return clients::apply_codex_provider(wiring, false);
  // For Claude, the settings path is resolved and written first and the desktop application is
  // synchronised after it; an error in the first part keeps the second from running.
  TSY_ASSIGN_OR_RETURN(
      auto path, clients::resolve_claude_settings_path(wiring.data_dir, wiring.claude_dir, wiring.pending_restore));
  TSY_TRY(clients::apply_claude_code_provider(wiring, path, false));
  return clients::sync_claude_desktop_and_save(wiring, state.settings);
}

}  // namespace

// Reads the stored list leniently: entries that are not text are skipped and spellings with the
// same canonical name collapse into the first one. If positions 0 and 3 name the same client, the
// result has it once, at position 0. A missing or malformed list reads as empty. Callers that
// write the result back store the tidied form.
std::vector<std::string> model_clients_list(const store::Settings &settings) {
  std::vector<std::string> list;
  const json *stored = settings_extra(settings, "modelClients");
  if (stored == nullptr || !stored->is_array()) return list;
  for (const json &id : *stored) {
    if (!id.is_string()) continue;
    std::string client = clients::canonical_client_name(id.get_ref<const std::string &>());
    if (std::find(list.begin(), list.end(), client) == list.end()) list.push_back(std::move(client));
  }
  return list;
}

catalog::ModelCatalogContext model_catalog_context(const Dadod &state) {
  catalog::ModelCatalogContext context;
  context.data_dir = state.data_root;
  context.codex_home = platform::codex_home_dir(isolation_root(state));
  // Settings without imported models give the context a null value, not an error.
  const json *imported = settings_extra(state.settings.settings, "importedProviderModels");
  context.imported_provider_models = imported != nullptr ? *imported : json();
  context.codex_selected_id = std::string(base::json_text_member(state.settings.settings.selected, "codex"));
  context.gateway_running = state.gateway.has_value();
  context.suppress_writes = false;
  return context;
}

Result<json> get_client_route(Dadod &state, const json &args) {
  const json &client = argument(args, 0);
  if (!client.is_string() || client.get_ref<const std::string &>().empty()) return fail(clients::kInvalidClient);
  return clients::inspect_client_route(client_wiring_state(state), client.get_ref<const std::string &>());
}

Result<json> set_client_route(Dadod &state, const json &args) {
  const json &params = argument(args, 0);
  const std::string client(base::json_text_member(params, "client"));
  const clients::ClientWiringState before = client_wiring_state(state);
  // Digest, confirmation, connection and model name are all checked before the first change, so a
  // refused request leaves the client's files and the settings as they were.
  TSY_ASSIGN_OR_RETURN(auto status, clients::inspect_client_route(before, client));
  if (base::json_member_or_null(status, "configDigest") != base::json_member_or_null(params, "configDigest"))
    return fail(kClientDigestChanged);
  if (base::json_member_or_null(status, "requiresTakeover") == true &&
      base::json_member_or_null(params, "takeoverConfirmed") != true)
    return fail(kConfirmTakeover);
  const std::string provider_id(base::json_text_member(params, "providerId"));
  if (store::find_connection(state.settings.settings, provider_id) == nullptr)
    return fail(clients::kRouteConnectionMissing);
  const std::string model(base::json_text_member(params, "model"));
  TSY_TRY(clients::validate_client_model_name(client, model));

  // Kept for the way back: if the client cannot follow the new route, this copy is committed
  // again.
  store::Settings kept = state.settings.settings;
  TSY_TRY(undo_client_takeover(before, client));
  // Inspected a second time because the undo may have altered the files; the digest from the first
  // look would then no longer fit them.
  TSY_ASSIGN_OR_RETURN(auto undone, clients::inspect_client_route(client_wiring_state(state), client));

  store::Settings next = kept;
  // operator[] creates a missing section as null, which the next line turns into an object.
  // `routes` refers into `next` and must not be used once `next` has been moved into the commit.
  json &routes = next.extras["clientRoutes"];
  if (!routes.is_object()) routes = json::object();
  // "enabled" comes from the look taken before the undo and the digest from the one after it.
  // Choosing another model therefore keeps the route on or off as it was.
  routes[client] = json{{"providerId", provider_id},
                        {"model", model},
                        {"enabled", base::json_member_or_null(status, "enabled")},
                        {"acceptedDigest", base::json_member_or_null(undone, "configDigest")}};
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));

  // On failure the settings are put back before the files, because follow_client_route reads the
  // route from the settings. The way back passes true, as it returns to the route held before this
  // request.
  Status followed = follow_client_route(state, client, false);
  if (!followed.ok()) {
    // Back to the route the client had; when even that fails the status snapshot shows it.
    Status rolled_back = store::commit_settings(state.settings, std::move(kept));
    if (rolled_back.ok()) rolled_back = follow_client_route(state, client, true);
    // The caller gets the error that started the rollback; the rollback's own error goes into the
    // state, so neither hides the other.
    if (!rolled_back.ok()) state.further_error = rolled_back.error();
    return std::move(followed).take_error();
  }
  // Comes last, so that a route which had to be rolled back is not announced to the gateway by
  // this step.
  TSY_TRY(refresh_gateway_client_routes(state));
  return clients::inspect_client_route(client_wiring_state(state), client);
}

Result<json> get_model_clients(Dadod &state, const json &) { return json(model_clients_list(state.settings.settings)); }

Result<json> add_model_client(Dadod &state, const json &args) {
  TSY_ASSIGN_OR_RETURN(auto named, catalogued_client(argument(args, 0)));
  const std::string &client = named.client;
  const clients::ClientWiringState wiring = client_wiring_state(state);

  // A second argument changes the remembered location: a text chooses one, null forgets it.
  const json &location = argument(args, 1);
  // The size test tells an omitted argument from an explicit null. ["vscode"] leaves the location
  // alone, ["vscode", null] forgets it and ["vscode", "/opt/x"] chooses one; a number in second
  // place is treated as if it were omitted.
  const bool location_change = args.is_array() && args.size() > 1 && (location.is_null() || location.is_string());
  std::optional<std::string> chosen;
  if (location.is_string()) {
    // Done before anything is changed, so an unusable choice ends the request here. The path it
    // returns is what gets stored, not the caller's text.
    TSY_ASSIGN_OR_RETURN(auto selected,
                         clients::select_client_installation(named.catalog_text, wiring.isolation_root, client,
                                                             location.get_ref<const std::string &>()));
    chosen = selected.string();
  }
  if (location_change && client_is_traced(state, wiring, client)) return fail(kStopTracingBeforeMove);
  const json *locations = settings_extra(state.settings.settings, "clientInstallationLocations");
  // A stored section of the wrong type is refused, not overwritten. The is_object test further
  // down therefore only ever meets a section that did not exist yet.
  if (location_change && locations != nullptr && !locations->is_object()) return fail(kInstallLocationsChanged);

  std::vector<std::string> list = model_clients_list(state.settings.settings);
  // These checks apply to a client being added. One already listed passes over them, which lets a
  // repeated call change just its location.
  if (std::find(list.begin(), list.end(), client) == list.end()) {
    if (base::json_member_or_null(named.entry, "modelManagement") != true) return fail(clients::kModelSetupUnsupported);
    // A chosen location has already been through select_client_installation; otherwise the search
    // must find the client as it will be after this change.
    if (!chosen) TSY_TRY(require_detected_installation(state, wiring, client, location_change));
    list.push_back(client);
  }
  // Runs before the commit, while `wiring` still describes the old location, so the models are
  // taken out from where they were written.
  if (client == "vscode" && location_change) TSY_TRY(clients::restore_copilot_direct_models(wiring));

  store::Settings next = state.settings.settings;
  write_model_clients(next, list);
  if (location_change) {
    json &section = next.extras["clientInstallationLocations"];
    if (!section.is_object()) section = json::object();
    if (chosen)
      section[client] = *chosen;
    else
      section.erase(client);
  }
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  return json(list);
}

Result<json> remove_model_client(Dadod &state, const json &args) {
  TSY_ASSIGN_OR_RETURN(auto named, catalogued_client(argument(args, 0)));
  if (gateway::is_model_client_id(named.id)) {
    const json *route = clients::stored_client_route(state.settings.settings, named.id);
    // A route counts as enabled unless it says false. It is toggled through the dispatcher first,
    // and if that fails the client stays in the list.
    if (route != nullptr && base::json_member_or_null(*route, "enabled") != false) {
      TSY_TRY(dispatch_pilot_method(state, "toggleClient", json::array({named.id})));
    }
  }
  // Read after the dispatch, which may have replaced the settings. Removing a client that is not
  // listed changes nothing in the list and still succeeds.
  std::vector<std::string> list = model_clients_list(state.settings.settings);
  std::erase(list, named.client);
  store::Settings next = state.settings.settings;
  write_model_clients(next, list);
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  return json(list);
}

Result<json> update_provider_client_model(Dadod &state, const json &args) {
  TSY_TRY(store::ensure_settings_unchanged(state.settings));
  const json &params = argument(args, 0);
  const std::string client(base::json_text_member(params, "client"));
  if (!is_builtin_service_client(client)) return fail(clients::kInvalidClient);
  const std::string model(base::json_text_member(params, "model"));
  if (model.empty()) return fail(kChooseModel);
  const std::string provider_id(base::json_text_member(params, "providerId"));

  store::Settings next = state.settings.settings;
  // The iterator points into the copy, so a later refusal, such as an unknown role, discards the
  // edit with it. It must not be used after the commit has taken `next`.
  auto connection = std::find_if(next.connections.begin(), next.connections.end(),
                                 [&](const store::Provider &candidate) { return candidate.id == provider_id; });
  if (connection == next.connections.end()) return fail(kServiceMissing);
  if (client == "codex") {
    connection->codex_model = model;
  } else {
    // Claude keeps one model for each of four roles, and a request sets a single one: role "opus"
    // replaces that entry and leaves the other three.
    const std::string role(base::json_text_member(params, "role"));
    if (role != "fable" && role != "opus" && role != "sonnet" && role != "haiku") return fail(kChooseRole);
    if (!connection->claude_models.is_object()) connection->claude_models = json::object();
    connection->claude_models[role] = model;
  }
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));

  // The saved model stays even when the client cannot be rewritten; the message says why.
  if (base::json_text_member(state.settings.settings.selected, client) == provider_id)
    TSY_TRY(rewrite_selected_client(state, client));
  return providers_snapshot(state);
}

Result<json> get_model_services(Dadod &state, const json &) {
  const clients::ClientWiringState wiring = client_wiring_state(state);
  // An unreadable Claude configuration fails the whole answer, including the part about Codex.
  TSY_ASSIGN_OR_RETURN(auto claude_status, claude_service_status(state, wiring));
  const store::Settings &settings = state.settings.settings;
  return json{{"claude", clients::selected_connection_for(settings, "claude") != nullptr},
              {"codex", clients::selected_connection_for(settings, "codex") != nullptr},
              {"claudeStatus", std::move(claude_status)}};
}

Result<json> set_model_service(Dadod &state, const json &args) {
  const json &params = argument(args, 0);
  const std::string client(base::json_text_member(params, "client"));
  if (!is_builtin_service_client(client)) return fail(clients::kInvalidClient);
  json provider_id = nullptr;
  // Anything but a literal true, a missing member included, leaves provider_id null, which is sent
  // on as a request without a provider. Enabling does not choose a connection; it needs the id
  // that is already selected.
  if (base::json_member_or_null(params, "enabled") == true) {
    const json *selected = base::json_member(state.settings.settings.selected, client);
    if (selected == nullptr || !selected->is_string()) return fail(kSaveAndSelectConnection);
    provider_id = *selected;
  }
  json request = json::object();
  request["client"] = client;
  request["providerId"] = std::move(provider_id);
  return dispatch_pilot_method(state, "switchClientProvider", json::array({std::move(request)}));
}

Result<json> get_compatible_service_config(Dadod &state, const json &) {
  return compatible_service_form(selected_codex_connection(state));
}

Result<json> update_compatible_service_config(Dadod &state, const json &args) {
  const store::Provider *selected = selected_codex_connection(state);
  if (selected == nullptr) return fail(kSaveAndSelectConnection);
  const json &fields = argument(args, 0);
  if (!fields.is_object()) return fail(kInvalidConnectionFields);
  // The request may be partial: starting from the full stored connection and laying the fields
  // over it keeps whatever was not sent. With just "baseUrl" given, the token and the model
  // remain.
  json connection = store::write_provider(*selected);
  for (const auto &[key, value] : fields.items()) connection[key] = value;
  // Applied after the loop, so a text format also decides the adapter, even over an "adapter"
  // among the fields.
  if (const json *format = base::json_member(fields, "codexApiFormat"); format != nullptr && format->is_string())
    connection["adapter"] = *format;
  return dispatch_pilot_method(state, "saveProvider", json::array({std::move(connection)}));
}

Result<json> get_service_switching(Dadod &state, const json &) {
  TSY_ASSIGN_OR_RETURN(auto policies, gateway::read_service_switching(state.settings.settings));
  return switching_section_json(policies);
}

Result<json> set_service_switching(Dadod &state, const json &args) {
  TSY_TRY(store::ensure_settings_unchanged(state.settings));
  const json &params = argument(args, 0);
  const std::string client(base::json_text_member(params, "client"));
  if (!is_builtin_service_client(client)) return fail(clients::kInvalidClient);
  TSY_ASSIGN_OR_RETURN(auto policy, gateway::read_switching_policy(base::json_member_or_null(params, "policy")));
  TSY_ASSIGN_OR_RETURN(auto current, gateway::read_service_switching(state.settings.settings));

  // An id may stay in the list after its connection was deleted, but may not be added.
  std::vector<std::string> listed;
  // The ids stored so far are the ones allowed to remain without a connection.
  if (auto found = current.find(client); found != current.end()) listed = found->second.provider_ids;
  std::set<std::string, std::less<>> seen;
  for (const std::string &id : policy.provider_ids) {
    const bool known = std::find(listed.begin(), listed.end(), id) != listed.end() ||
                       store::find_connection(state.settings.settings, id) != nullptr;
    // With "a" and "b" stored and the connection of "b" deleted, the list b, a is accepted. The
    // list a, a fails on the repeated id, and a, c fails if "c" has no connection.
    if (!seen.insert(id).second || !known) return fail(kSwitchingListStale);
  }

  store::Settings next = state.settings.settings;
  // Only this client's entry is replaced, so the policy of the other built-in service is carried
  // over from the copy.
  json &section = next.extras["serviceSwitching"];
  if (!section.is_object()) section = json::object();
  section[client] = gateway::write_switching_policy(policy);
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));

  // A running gateway with a switching service is given the committed settings at once; otherwise
  // the policy is merely saved. An error from here is returned although the commit stands.
  if (state.gateway) {
    if (const auto &switching = state.gateway->state()->services().switching)
      TSY_TRY(gateway::apply_service_switching(*switching, state.settings.settings));
  }
  // Read back from the committed settings, so the answer shows what was stored, with the policies
  // of all clients in the section.
  TSY_ASSIGN_OR_RETURN(auto applied, gateway::read_service_switching(state.settings.settings));
  return switching_section_json(applied);
}

// The result points into `catalog` and lasts no longer than it does. A catalog that is not an
// array is treated like one without the id.
const json *client_catalog_entry(const json &catalog, std::string_view id) {
  if (!catalog.is_array()) return nullptr;
  for (const json &entry : catalog)
    if (base::json_text_member(entry, "id") == id) return &entry;
  return nullptr;
}

}  // namespace tessary::core
