/*
 * Turns the connection settings into the routes the gateway serves, and moves the clients' files
 * between their direct form and the form that points at the gateway. check_client_route_ready
 * builds the route plan and codex_connection_plan the original upstreams; rewire_gateway joins
 * both into new tables and hands them to the running gateway. with_gateway_lifted drives the full
 * cycle: take the handle out of the state, restore the files, run the body, wire again, put the
 * handle back. Both plans read the configurable clients through client_routes_snapshot, so they
 * agree on which of them are routed.
 */
#include "core/route_plan.hpp"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "accounts/account_selection.hpp"
#include "accounts/accounts_snapshot.hpp"
#include "accounts/credentials.hpp"
#include "accounts/off_thread.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/claude/claude_settings.hpp"
#include "clients/claude_desktop/claude_desktop_restore.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_views.hpp"
#include "clients/formats/toml_document.hpp"
#include "clients/takeover_checks.hpp"
#include "gateway/client_entry.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/passthrough_origin.hpp"
#include "gateway/passthrough_rules.hpp"
#include "gateway/service_switching.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

using nlohmann::json;

namespace {

// ---- The route plan --------------------------------------------------------------

gateway::RouteTargetPtr route_target(const store::Provider &connection, bool official, bool oauth) {
  return std::make_shared<const gateway::RouteTarget>(gateway::RouteTarget{connection, official, oauth});
}

// Runs the refresh here: the caller holds the state's lock for the whole plan anyway.
Result<std::string> fresh_credentials_now(accounts::SubscriptionStores &stores, const std::string &account_id) {
  // An empty `out` means there is no refresh result at all and is answered as a closed store. A
  // refresh that ran and failed comes back as the inner Result with its own error.
  auto out = accounts::run_to_end_here(accounts::ensure_fresh_credentials(stores, account_id));
  if (!out) return fail(std::string(gateway::kSubscriptionStoreClosed));
  return std::move(*out);
}

// A subscription connection gets an account with credentials that are not about to expire.
Status ensure_usable_credentials(Dadod &state, const store::Provider &connection) {
  // Connections without a subscription account have no credentials to refresh, so they pass even
  // when the subscription store is closed.
  if (connection.subscription_account_id.empty()) return ok_status();
  if (!state.subscriptions) return fail(std::string(gateway::kSubscriptionStoreClosed));
  const bool official_installed = state.official_cli && state.official_cli().has_value();
  TSY_ASSIGN_OR_RETURN(auto snapshot,
                       accounts::subscription_accounts_snapshot(*state.subscriptions, *state.sign_in_flows,
                                                                *state.routing, official_installed));
  TSY_ASSIGN_OR_RETURN(auto lease,
                       accounts::select_subscription_account(state.subscriptions->policies, state.routing,
                                                             connection.subscription_account_id, snapshot, "", "", {}));
  // The refresh goes by the account the selection leased, not by the id written in the connection.
  TSY_TRY(fresh_credentials_now(*state.subscriptions, lease.account_id()));
  return ok_status();
}

// The route table in the two forms the gateway keeps.
void put_route_table(gateway::RoutingTables &tables, const ClientRouteTable &routes) {
  // Both forms are emptied first: refresh_gateway_client_routes passes a copy of the running
  // tables, where a client whose route is gone would otherwise stay routed.
  tables.model_clients.clear();
  tables.client_routes = json::object();
  for (const auto &[id, route] : routes) {
    tables.model_clients[id] = route_target(route.connection, false, false);
    tables.client_routes[id] = {{"enabled", true}, {"provider", route.connection.id}, {"model", route.model}};
  }
}

// Keeps the list free of empty tokens and duplicates, in order of first appearance: two
// connections sharing one token add it once.
void add_credential(std::vector<std::string> &credentials, const std::string &token) {
  if (token.empty()) return;
  for (const std::string &known : credentials)
    if (known == token) return;
  credentials.push_back(token);
}

// Leaves a client out of the plan with its reason; answers false (not wired).
bool skip_client(gateway::GatewayRoutePlan &plan, const char *client, std::string reason) {
  // `emplace` keeps the first reason recorded for a client. The constant false lets the caller
  // clear its wired flag in the same statement.
  plan.skipped_clients.emplace(client, std::move(reason));
  return false;
}

// ---- The connection plan ---------------------------------------------------------

std::optional<std::string> toml_text(const clients::TomlDocument &document, const std::vector<std::string> &path) {
  // A missing value and one that is not a string both come back as nothing, so callers can supply
  // a default with value_or. Empty text is returned as it is.
  std::optional<json> value = clients::toml_to_json(document.get(path));
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool toml_has(const clients::TomlDocument &document, const std::vector<std::string> &path) {
  return document.get(path).has_value();
}

// Missing and non-string values read as empty text, so a single empty() test at the caller covers
// them too.
std::string non_empty_text_at(const json &document, std::string_view pointer) {
  const json *value = base::json_path(document, pointer);
  if (value == nullptr || !value->is_string()) return "";
  return value->get<std::string>();
}

// Folds a Result into one entry, the upstream or the error text, so that one client's failure does
// not end the plan for the others.
gateway::OriginalUpstreamEntry entry_of(Result<gateway::OriginalUpstream> origin) {
  if (!origin.ok()) return origin.error();
  return std::move(*origin);
}

gateway::OriginalUpstreamEntry undetermined() { return std::string(gateway::unknown_upstream_error()); }

// Codex's own login is what its model traffic uses: the built-in provider, or the
// application's alias while the session history is unified.
bool uses_own_login(const std::string &provider_id, const store::Settings &settings) {
  return provider_id == "openai" ||
         (provider_id == "tessary" && clients::codex_enhancement(settings, "unifySessionHistory"));
}

// The address is looked for in order: the alias's own base_url when the provider is `tessary`,
// then openai_base_url, then an official base chosen by the kind of login. With provider `openai`
// and no openai_base_url, a login holding an access token gives the ChatGPT base plus "/codex",
// and one without it gives the OpenAI base.
gateway::OriginalUpstreamEntry codex_own_login_origin(const clients::ClientWiringState &wiring,
                                                      const clients::TomlDocument &document,
                                                      const std::string &provider_id) {
  auto auth_read = clients::read_codex_auth_document(wiring);
  if (!auth_read.ok()) return auth_read.error();
  // No login document counts as an empty one rather than an error, so an address set in the
  // configuration can still be used.
  const json auth = auth_read->value_or(json::object());

  std::optional<std::string> url;
  bool alias_used = false;
  if (provider_id == "tessary") {
    url = toml_text(document, {"model_providers", "tessary", "base_url"});
    alias_used = url.has_value();
  }
  if (!url) url = toml_text(document, {"openai_base_url"});
  if (!url || url->empty()) {
    url = non_empty_text_at(auth, "/tokens/access_token").empty()
              ? std::string(clients::kOfficialOpenaiBase)
              : std::string(clients::kOfficialChatgptBase) + "/codex";
  }
  const std::string token = clients::codex_auth_token(auth);
  // With no token and none of the three address settings present, nothing in the files shows where
  // the traffic went, so the official default picked above is not passed on.
  if (token.empty() && !toml_has(document, {"openai_base_url"}) && !toml_has(document, {"chatgpt_base_url"}) &&
      !alias_used)
    return undetermined();
  return entry_of(gateway::build_passthrough_origin(*url, token, false, true));
}

// The credential a custom Codex provider sends.
std::string codex_provider_token(const clients::ClientWiringState &wiring, const json &provider) {
  // Three sources in falling order: the token written in the provider, the environment variable
  // named by env_key, then Codex's login when requires_openai_auth is true. An env_key whose
  // variable is not found falls through to the login.
  if (const json *token = base::json_member(provider, "experimental_bearer_token"); token && token->is_string())
    return token->get<std::string>();
  if (const json *name = base::json_member(provider, "env_key"); name && name->is_string()) {
    if (std::optional<std::string> value = wiring.env.get(name->get_ref<const std::string &>())) return *value;
  }
  if (base::json_member_or_null(provider, "requires_openai_auth") == true) {
    // A login that cannot be read counts as no token here, whereas codex_own_login_origin turns
    // the read error into the entry.
    auto auth = clients::read_codex_auth_document(wiring);
    if (auth.ok() && auth->has_value()) return clients::codex_auth_token(**auth);
  }
  return "";
}

gateway::OriginalUpstreamEntry codex_provider_origin(const clients::ClientWiringState &wiring,
                                                     const clients::TomlDocument &document,
                                                     const std::string &provider_id) {
  // A custom provider has no official address to fall back on, so both its table and a text
  // base_url are required. A missing credential does not stop the entry here; the empty token is
  // passed on.
  std::optional<json> provider = clients::toml_to_json(document.get({"model_providers", provider_id}));
  if (!provider || !provider->is_object()) return undetermined();
  const json *base_url = base::json_member(*provider, "base_url");
  if (base_url == nullptr || !base_url->is_string()) return undetermined();
  return entry_of(gateway::build_passthrough_origin(base_url->get<std::string>(),
                                                    codex_provider_token(wiring, *provider), false, true));
}

// Demands more than codex_own_login_origin: the login must hold an access token, whatever else it
// contains. The address comes from chatgpt_base_url, and the official default is used without the
// "/codex" suffix that model traffic gets.
gateway::OriginalUpstreamEntry account_origin(const clients::ClientWiringState &wiring,
                                              const clients::TomlDocument &document, const std::string &provider_id) {
  if (!uses_own_login(provider_id, wiring.settings)) return undetermined();
  auto auth = clients::read_codex_auth_document(wiring);
  if (!auth.ok()) return auth.error();
  if (!auth->has_value() || non_empty_text_at(**auth, "/tokens/access_token").empty()) return undetermined();
  const std::string url =
      toml_text(document, {"chatgpt_base_url"}).value_or(std::string(clients::kOfficialChatgptBase));
  return entry_of(gateway::build_passthrough_origin(url, clients::codex_auth_token(**auth), false, true));
}

// Claude Code's settings as the user made them: the direct connection's change taken
// back out in memory.
Result<json> claude_settings_as_own(const clients::ClientWiringState &wiring) {
  auto settings = clients::read_claude_settings(wiring);
  if (!settings.ok()) return settings;
  // Without a ledger the settings are taken as they stand. With one, its `before` and `managed`
  // parts drive the undo on a dumped copy of the settings.
  TSY_ASSIGN_OR_RETURN(auto ledger, clients::read_claude_direct_ledger(wiring.data_dir));
  if (!ledger.has_value()) return settings;
  return clients::write_claude_env_block(settings->dump(2), (ledger)->before, (ledger)->managed);
}

// Keeps "not set" apart from "set to empty text", a difference claude_origin relies on when it
// picks the credential.
std::optional<std::string> env_text(const json &settings, std::string_view name) {
  const json *value = base::json_member(base::json_member(settings, "env"), name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

gateway::OriginalUpstreamEntry claude_origin(const clients::ClientWiringState &wiring) {
  auto settings = claude_settings_as_own(wiring);
  if (!settings.ok()) return settings.error();
  // A missing credentials file, or text that does not parse, just means no stored login. Only a
  // failed read ends the method, with that error as the entry.
  auto credentials_text = store::read_state_file(wiring.claude_dir / ".credentials.json");
  if (!credentials_text.ok()) return credentials_text.error();
  std::string oauth_token;
  if (credentials_text->has_value())
    if (std::optional<json> credentials = base::try_parse_json(**credentials_text))
      oauth_token = non_empty_text_at(*credentials, "/claudeAiOauth/accessToken");

  const std::optional<std::string> base_url = env_text(*settings, "ANTHROPIC_BASE_URL");
  const std::optional<std::string> auth_token = env_text(*settings, "ANTHROPIC_AUTH_TOKEN");
  const std::optional<std::string> api_key = env_text(*settings, "ANTHROPIC_API_KEY");
  // Blank text does not count as configuration. Without a stored login, at least one of the three
  // variables must hold something; a base URL alone is enough.
  bool configured = false;
  for (const std::optional<std::string> *value : {&base_url, &auth_token, &api_key})
    configured = configured || (value->has_value() && !base::trim_ascii(**value).empty());
  if (oauth_token.empty() && !configured) return undetermined();

  const std::string url = base_url && !base_url->empty() ? *base_url : std::string(clients::kOfficialAnthropicBase);
  std::string token = oauth_token;
  bool as_api_key = false;
  // Presence decides the order: ANTHROPIC_AUTH_TOKEN goes before ANTHROPIC_API_KEY, and either
  // replaces the stored login. With a stored login and only ANTHROPIC_API_KEY set, the key becomes
  // the token and as_api_key turns true.
  if (auth_token) {
    token = *auth_token;
  } else if (api_key) {
    token = *api_key;
    as_api_key = true;
  }
  return entry_of(gateway::build_passthrough_origin(url, token, as_api_key, true));
}

// ---- The restore -----------------------------------------------------------------

// ---- The lifted gateway ----------------------------------------------------------

Status rewire_gateway(Dadod &state, gateway::GatewayHandle &handle) {
  const std::uint16_t port = handle.port();
  // Must come before check_client_route_ready: that call writes the clients' direct configuration
  // into the files these origins are read from.
  gateway::OriginalUpstreams origins = codex_connection_plan(state);
  // Not strict, so a missing Codex model or a subscription credential that needs a refresh does
  // not keep the clients from being wired again.
  TSY_ASSIGN_OR_RETURN(auto plan, check_client_route_ready(state, false));

  clients::ClientWiringState wiring = client_wiring_state(state);
  // The port comes from the handle that was lifted, so the files point at that same gateway and
  // none is started here.
  wiring.gateway_port = port;
  TSY_ASSIGN_OR_RETURN(auto skipped,
                       clients::wire_codex_and_claude_to_gateway(wiring, port, plan.codex, plan.skipped_clients));

  // The new tables are filled apart from the running ones and handed over whole by replace_routes,
  // so the gateway is not given a half-filled set.
  auto tables = std::make_shared<gateway::RoutingTables>();
  tables->model_clients = plan.model_clients;
  tables->client_routes = plan.client_routes;
  tables->original_upstreams = std::move(origins);
  tables->managed_credentials = plan.managed_credentials;
  // The configurable clients' files were not touched: those the start left alone still are.
  if (const gateway::RoutingSnapshot running = handle.state()->clone_snapshot(); running.tables)
    tables->skipped_clients = running.tables->skipped_clients;
  // Both clients were judged afresh in this pass, so their earlier reasons go. The erase has to
  // come first because `insert` leaves existing entries alone and would keep an outdated reason.
  for (const char *client : {"codex", "claude"}) tables->skipped_clients.erase(client);
  tables->skipped_clients.insert(skipped.begin(), skipped.end());
  handle.state()->replace_routes(plan.codex_target, plan.claude_target, std::move(tables));

  // The new routes are already in place here, so a failure in this step or the next is answered
  // without taking them back.
  if (const auto &switching = handle.state()->services().switching)
    TSY_TRY(gateway::apply_service_switching(*switching, state.settings.settings));
  TSY_TRY(clients::sync_claude_desktop(wiring, true, port));
  return ok_status();
}

}  // namespace

std::optional<std::pair<std::string, ClientRoute>> next_enabled_client_route(const store::Settings &settings,
                                                                             json::const_iterator &at,
                                                                             json::const_iterator end) {
  while (at != end) {
    const std::string id = at.key();
    const json &route = at.value();
    // Stepping before the checks means that both a skipped member and an answered one leave `at`
    // behind them, so the loop in client_routes_snapshot cannot meet the same member twice.
    ++at;
    if (!gateway::is_model_client_id(id) || !route.is_object()) continue;
    // Only a literal false switches a route off; a route without an `enabled` member stays on.
    if (base::json_member_or_null(route, "enabled") == false) continue;
    const store::Provider *connection = store::find_connection(settings, base::json_text_member(route, "providerId"));
    if (connection == nullptr) continue;
    // The connection is copied into the route, so a table built from these does not point into the
    // settings.
    return std::make_pair(id, ClientRoute{*connection, std::string(base::json_text_member(route, "model"))});
  }
  return std::nullopt;
}

ClientRouteTable client_routes_snapshot(const Dadod &state) {
  ClientRouteTable table;
  const store::Settings &settings = state.settings.settings;
  // A missing `clientRoutes`, or one that is not an object, gives an empty table and no error.
  auto routes = settings.extras.find("clientRoutes");
  if (routes == settings.extras.end() || !routes->second.is_object()) return table;
  json::const_iterator at = routes->second.cbegin();
  while (auto next = next_enabled_client_route(settings, at, routes->second.cend())) table.insert(std::move(*next));
  return table;
}

// Works in stages: decide who is wired, build the two targets, check credentials, leave out
// read-only files, write the direct configuration, collect the tables. A takeover check or file
// step that refuses Codex or Claude Code only moves that client to skipped_clients. An unusable
// credential or a missing Codex model under `strict`, or having nothing left to route, fails the
// whole check.
Result<gateway::GatewayRoutePlan> check_client_route_ready(Dadod &state, bool strict) {
  const clients::ClientWiringState wiring = client_wiring_state(state);
  const store::Settings &settings = state.settings.settings;
  const store::Provider *codex_selected = selected_codex_connection(state);
  const store::Provider *claude_selected = clients::selected_connection_for(settings, "claude");

  // A client that may be taken over as it is must be in a state that allows it. Only
  // a client that is to be wired has its files read: one left alone never stands in the
  // way of the others.
  // One whose files refuse is left out with its reason, as a routed client is.
  gateway::GatewayRoutePlan plan;
  bool codex_wired = clients::client_enabled(wiring, "codex");
  bool claude_wired = clients::client_enabled(wiring, "claude");
  std::optional<store::Provider> codex_own;
  // The takeover check runs only when no connection is selected; it then supplies the client's own
  // connection as the target. With a selected connection, codex_own stays empty.
  if (codex_wired && codex_selected == nullptr) {
    auto found = clients::check_codex_takeover(wiring);
    if (found.ok())
      codex_own = std::move(*found);
    else
      codex_wired = skip_client(plan, "codex", found.error());
  }
  std::optional<store::Provider> claude_own;
  if (claude_wired && claude_selected == nullptr) {
    auto found = clients::check_claude_takeover(wiring);
    if (found.ok())
      claude_own = std::move(*found);
    else
      claude_wired = skip_client(plan, "claude", found.error());
  }

  // The two targets. Codex's own built-in provider is served with its own login.
  bool codex_own_login = false;
  if (codex_wired) {
    if (codex_selected != nullptr) {
      plan.codex.connection = *codex_selected;
      plan.codex_target = route_target(*codex_selected, false, false);
    } else if (codex_own) {
      // The id `openai` marks the built-in provider. The flag also keeps apply_codex_provider and
      // the model check from running further down, while a custom provider of the user's goes
      // through both.
      codex_own_login = codex_own->id == "openai";
      if (codex_own_login) {
        TSY_ASSIGN_OR_RETURN(auto external, clients::external_codex_connection(wiring));
        plan.codex.chatgpt_login = external.has_value() && (external)->chatgpt_login;
      }
      plan.codex.connection = *codex_own;
      plan.codex.official = true;
      plan.codex_target = route_target(*codex_own, true, plan.codex.chatgpt_login);
    }
  }
  if (claude_wired) {
    if (claude_selected != nullptr)
      plan.claude_target = route_target(*claude_selected, false, false);
    else if (claude_own)
      plan.claude_target = route_target(*claude_own, true, false);
  }

  // The configurable clients' routes.
  const ClientRouteTable routes = client_routes_snapshot(state);

  // A strict check wants every connection's credentials usable now.
  if (strict) {
    // One connection that cannot be made usable refuses the whole plan, even for clients that need
    // no subscription. Doing this ahead of the file steps means such a refusal leaves the clients'
    // files unwritten by this method.
    if (plan.codex_target) TSY_TRY(ensure_usable_credentials(state, plan.codex_target->provider));
    if (plan.claude_target) TSY_TRY(ensure_usable_credentials(state, plan.claude_target->provider));
    for (const auto &[id, route] : routes) TSY_TRY(ensure_usable_credentials(state, route.connection));
  }

  // A file its owner made read-only leaves its client out before anything is written.
  if (plan.codex_target) {
    if (Status writable = store::refuse_read_only_client_file(clients::codex_config_path(wiring.codex_home));
        !writable.ok()) {
      skip_client(plan, "codex", writable.error());
      // plan.codex is cleared together with the target, so the wiring data does not describe a
      // client that is no longer routed. Claude Code has only its target to clear.
      plan.codex = {};
      plan.codex_target = nullptr;
    }
  }
  if (plan.claude_target) {
    if (Status writable = store::refuse_read_only_client_file(clients::claude_settings_file(wiring)); !writable.ok()) {
      skip_client(plan, "claude", writable.error());
      plan.claude_target = nullptr;
    }
  }

  // The clients' direct configuration first, so the gateway's takeover records it.
  if (plan.codex_target && !codex_own_login) {
    // Without `strict` an empty model is let through, as when rewire_gateway wires the clients
    // again.
    if (strict && plan.codex_target->provider.codex_model.empty()) return fail(kModelNotChosen);
    if (Status direct = clients::apply_codex_provider(wiring, false); !direct.ok()) {
      skip_client(plan, "codex", direct.error());
      plan.codex = {};
      plan.codex_target = nullptr;
    }
  }
  if (plan.claude_target) {
    if (Status direct = clients::apply_claude_code_provider_at_settings_path(wiring, false); !direct.ok()) {
      skip_client(plan, "claude", direct.error());
      plan.claude_target = nullptr;
    }
  }

  // Something must be routed; a client left out answers why it is not.
  if (!plan.codex_target && !plan.claude_target && routes.empty()) {
    if (!plan.skipped_clients.empty()) return fail(plan.skipped_clients.begin()->second);
    return fail(gateway::kNoClientConfigured);
  }

  // The route tables the gateway starts with.
  gateway::RoutingTables tables;
  put_route_table(tables, routes);
  plan.model_clients = std::move(tables.model_clients);
  plan.client_routes = std::move(tables.client_routes);
  // Collects the tokens of the connections that made it into the plan: Codex, Claude Code, then
  // the configurable clients. A client skipped above has no target any more and adds nothing.
  for (const gateway::RouteTargetPtr &target : {plan.codex_target, plan.claude_target})
    if (target) add_credential(plan.managed_credentials, target->provider.bearer_token);
  for (const auto &[id, route] : routes) add_credential(plan.managed_credentials, route.connection.bearer_token);
  return plan;
}

gateway::OriginalUpstreams codex_connection_plan(const Dadod &state) {
  const clients::ClientWiringState wiring = client_wiring_state(state);
  gateway::OriginalUpstreams plan;

  auto document = clients::codex_config_without_takeover(wiring);
  // Codex's model traffic and its account traffic come from the same configuration, so one read
  // error fills both entries. Claude Code and the routed clients are still worked out.
  if (!document.ok()) {
    plan["codex"] = document.error();
    plan["@account"] = document.error();
  } else {
    // No model_provider means the built-in `openai`. If it is "my-proxy", codex_provider_origin
    // reads model_providers.my-proxy for "codex", while "@account" is undetermined because that
    // provider does not use Codex's own login.
    const std::string provider_id = toml_text(*document, {"model_provider"}).value_or("openai");
    plan["codex"] = uses_own_login(provider_id, wiring.settings)
                        ? codex_own_login_origin(wiring, *document, provider_id)
                        : codex_provider_origin(wiring, *document, provider_id);
    plan["@account"] = account_origin(wiring, *document, provider_id);
  }
  plan["claude"] = claude_origin(wiring);
  for (const auto &[id, route] : client_routes_snapshot(state))
    plan[id] = entry_of(gateway::connection_passthrough_origin(route.connection));
  return plan;
}

Result<clients::RestoreReport> apply_pending_config_restore(Dadod &state, const clients::GatewayTakeoverTexts &record,
                                                            clients::DamagedFiles damaged) {
  // The clients go back to their direct configuration, the catalog included.
  clients::ClientWiringState wiring = client_wiring_state(state);
  // Without a port the wiring stands for the direct configuration, the opposite of what
  // rewire_gateway sets up.
  wiring.gateway_port.reset();
  // A Claude Desktop configuration that cannot be read is named; kept aside, Claude
  // Desktop stays as it is (its ledger kept for a later undo) and the rest goes on.
  std::optional<std::string> desktop_damage;
  // The Claude Desktop restore is only planned here and committed later through commit_desktop, so
  // a refusal shows up before the restore of the other two files begins.
  if (Status planned = clients::claude_desktop_step_status(clients::plan_claude_desktop_restore(wiring)); !planned) {
    desktop_damage = clients::damaged_claude_desktop_file(wiring);
    // A plan that failed without a damaged file behind it ends the restore in either mode. Only
    // damage can be passed over, and only when the caller did not ask for `refuse`.
    if (!desktop_damage) return fail(planned.error());
    if (damaged == clients::DamagedFiles::refuse) return fail(*desktop_damage);
  }
  // Left empty for a damaged configuration, so there is no Claude Desktop step to commit. The
  // lambda refers to `wiring`, which outlives it as a local of this method, so it must not be kept
  // beyond the restore.
  std::function<Status()> commit_desktop;
  if (!desktop_damage)
    commit_desktop = [&wiring] {
      return clients::claude_desktop_step_status(clients::restore_claude_desktop_commit(wiring));
    };
  TSY_ASSIGN_OR_RETURN(auto report, clients::restore_gateway_takeover(wiring, record, commit_desktop, damaged));
  if (desktop_damage) report.emplace(clients::kClaudeDesktopClientId, *desktop_damage);
  // The catalog belongs to a Codex file that was put back: it is not written when the takeover did
  // not manage Codex or when the report names Codex.
  if (!record.codex_managed || report.contains("codex")) return report;
  const store::Provider *selected = selected_codex_connection(state);
  // Without a selected connection there is nothing to build a catalog from, and a subscription
  // connection is left out as well.
  if (selected == nullptr || !selected->subscription_account_id.empty()) return report;
  TSY_TRY(clients::write_connection_codex_catalog(wiring, *selected));
  return report;
}

Result<clients::RestoreReport> apply_recorded_config_restore(Dadod &state, clients::DamagedFiles damaged) {
  TSY_ASSIGN_OR_RETURN(auto record, clients::read_gateway_takeover_texts(state.data_root));
  // No record means that no takeover has to be undone, which counts as success with nothing
  // reported.
  if (!record.has_value()) return clients::RestoreReport();
  return apply_pending_config_restore(state, *record, damaged);
}

Status refresh_gateway_client_routes(Dadod &state) {
  if (!state.gateway) return ok_status();
  const ClientRouteTable routes = client_routes_snapshot(state);
  const std::shared_ptr<gateway::GatewayState> &running = state.gateway->state();
  const gateway::RoutingSnapshot current = running->clone_snapshot();
  // The running tables are shared with the gateway, so a copy is changed and swapped in. The copy
  // also carries over whatever is not rewritten here, such as the skipped clients' reasons.
  auto tables = current.tables ? std::make_shared<gateway::RoutingTables>(*current.tables)
                               : std::make_shared<gateway::RoutingTables>();
  put_route_table(*tables, routes);
  for (const auto &[id, route] : routes) {
    // A client routed for the first time has no tracked entry and gets none here; only its route
    // is added.
    auto tracked = tables->original_upstreams.find(id);
    if (tracked == tables->original_upstreams.end()) continue;
    // A connection without a usable origin leaves the one the client had.
    if (auto origin = gateway::connection_passthrough_origin(route.connection); origin.ok())
      tracked->second = std::move(*origin);
  }
  // The Codex and Claude Code targets go back in unchanged, since this method renews only the
  // configurable clients.
  running->replace_routes(current.codex, current.claude, std::move(tables));
  return ok_status();
}

Result<nlohmann::json> with_gateway_lifted(Dadod &state, const std::function<Result<nlohmann::json>()> &body) {
  if (!state.gateway) return body();
  std::optional<gateway::GatewayHandle> lifted = std::move(state.gateway);
  // Moving out of an optional leaves it holding a moved-from value, so the reset is what makes
  // `state.gateway` test as empty while the body runs.
  state.gateway.reset();
  auto put_back = [&] { state.gateway = std::move(lifted); };

  auto restored = apply_recorded_config_restore(state);
  // A failed restore ends here: the body does not run, and the handle goes back without any
  // rewiring.
  if (!restored.ok()) {
    put_back();
    return fail(restored.error());
  }
  // The wiring below starts Codex's or Claude Code's file anew; the record of the one
  // the user deleted stays aside.
  if (!restored->empty()) {
    // Assignment replaces an earlier reason for the same client, so the state shows what this
    // restore found.
    for (const auto &[client, reason] : *restored) state.restore_reports[client] = reason;
    if (Status kept = clients::keep_gateway_ledger_aside(state.data_root); !kept.ok()) {
      // The files were already restored at this point, so the clients have to be wired to the
      // gateway again before the failure is answered. If that fails too, both reasons are joined
      // in one text.
      Status rewired = rewire_gateway(state, *lifted);
      put_back();
      return fail(rewired.ok() ? kept.error() : kept.error() + "；" + kRewireFailed + rewired.error());
    }
  }
  Result<nlohmann::json> answer = body();
  // Runs before the answer is examined, so a failed body also ends with an attempt to wire the
  // clients again. It must come before put_back, which moves the handle out of `lifted`.
  Status rewired = rewire_gateway(state, *lifted);
  put_back();
  if (!answer.ok()) return answer;
  if (!rewired.ok()) return fail(kRewireFailed + rewired.error());
  return answer;
}

}  // namespace tessary::core
