/*
 * Switches Codex's config.toml to the selected connection or to the official login, and for a
 * subscription that needs the gateway may just leave a marker. apply_codex_provider first collects
 * a CodexRun, a step in which ownership is checked and most refusals are raised. It then edits the
 * run's copy of the document, undoing earlier changes from the ledger before setting new values.
 * config.toml itself is replaced near the end, after the ledger that describes it. The `takeover`
 * flag passes through nearly every step and lifts the refusals that protect outside changes.
 */
#include "clients/codex/codex_provider.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "catalog/codex_model_catalog.hpp"
#include "catalog/model_fetch.hpp"
#include "clients/client_config_paths.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_origins.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/native_auth_binding.hpp"
#include "clients/subscription_route_marker.hpp"
#include "net/route_suffix.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

// A change to one of these counts as an outside change and stops the run. They are a subset of the
// restored keys below: an edited `service_tier`, for example, does not stop anything and is simply
// left alone by the restore.
constexpr std::array<const char *, 5> kComparedTopLevel{"model", "model_provider", "model_context_window",
                                                        "openai_base_url", "chatgpt_base_url"};
constexpr std::array<const char *, 8> kRestoredTopLevel{"model_provider",       "model",
                                                        "openai_base_url",      "chatgpt_base_url",
                                                        "model_context_window", "model_auto_compact_token_limit",
                                                        "service_tier",         "model_catalog_json"};
constexpr std::array<const char *, 4> kRestoredFeatures{"js_repl", "image_gen", "image_generation", "imagegenext"};
constexpr std::array<const char *, 2> kBaseUrlKeys{"openai_base_url", "chatgpt_base_url"};
constexpr std::size_t kMaxProviderIds = 128;

std::optional<TomlItem> top(const TomlDocument &document, std::string_view key) {
  return document.get({std::string(key)});
}

// Zero stands for no known window. The empty result makes the setter remove the key instead of
// writing 0.
std::optional<TomlItem> integer_item(std::uint64_t value) {
  if (value == 0) return std::nullopt;
  return toml_value_from_json(json(value));
}

// Every compared key holds the same value in both documents.
bool provider_matches(const TomlDocument &current, const TomlDocument &managed, std::string_view id) {
  const bool legacy = legacy_codex_provider_key(current, managed, id);
  for (const std::string &key : codex_managed_provider_keys()) {
    if (legacy && key == "requires_openai_auth") continue;
    if (!toml_items_equal(toml_get_nested(current, id, key), toml_get_nested(managed, id, key))) return false;
  }
  return true;
}

// The `tessary` table is compared only when the ledger shows it as ours; a foreign one is bound to
// differ and is judged separately in decide_resume_alias.
bool unchanged_since_managed(const TomlDocument &current, const TomlDocument &managed, const CodexDirectLedger &ledger,
                             bool alias_owned) {
  for (const char *key : kComparedTopLevel)
    if (!toml_items_equal(top(current, key), top(managed, key))) return false;
  if (!provider_matches(current, managed, ledger.provider_id)) return false;
  return !alias_owned || provider_matches(current, managed, "tessary");
}

// Being listed is not enough, because the user may have had a `tessary` table already. Ownership
// also needs the alias flag, or an earlier text without that table, which means the application
// added it. An earlier text that does not parse proves nothing and gives false.
bool alias_owned_by(const CodexDirectLedger &ledger) {
  if (std::find(ledger.provider_ids.begin(), ledger.provider_ids.end(), "tessary") == ledger.provider_ids.end())
    return false;
  if (ledger.resume_alias) return true;
  auto before = parse_codex_toml(ledger.before);
  return before.ok() && !before->get({"model_providers", "tessary"});
}

// The application's own authentication command, as a TOML inline table.
json native_auth_command(const ClientWiringState &state, const json &binding) {
  // The leading flag is what has_native_auth_token_arg looks for, so a later run recognises this
  // command as the application's own. The binding travels as one argument of JSON text.
  json args = json::array({"--native-auth-token", base::wire_json(binding),
                           state.isolated() ? "--pilot-root" : "--data-root", state.data_dir.string()});
  if (state.isolated()) {
    args.push_back("--rpc");
    const auto &own = state.process_arguments;
    // An isolated instance hands these options on to the command with the values it was started
    // with. An option standing last, without a value, is left out.
    for (const char *option :
         {"--subscription-test-endpoint", "--official-chatgpt-test-cli", "--subscription-test-grok-cli"}) {
      auto found = std::find(own.begin(), own.end(), option);
      if (found != own.end() && found + 1 != own.end()) {
        args.push_back(option);
        args.push_back(*(found + 1));
      }
    }
  }
  return {
      {"command", state.executable.string()}, {"args", args}, {"timeout_ms", 75000}, {"refresh_interval_ms", 30000}};
}

// A three-way restore: a key goes back to its earlier value only while it still holds what the
// application wrote. With "a" before and "b" managed, a current "b" becomes "a", but a current "c"
// is the user's and stays.
Status restore_from_ledger(TomlDocument &document, const CodexDirectLedger &ledger,
                           const std::vector<std::string> &owned, bool takeover) {
  TSY_ASSIGN_OR_RETURN(auto before, parse_codex_toml(ledger.before));
  TSY_ASSIGN_OR_RETURN(auto managed, parse_codex_toml(ledger.managed));
  auto put_back = [&](const std::vector<std::string> &path) -> Status {
    auto now = document.get(path);
    auto was = before.get(path);
    if (!toml_items_equal(now, managed.get(path)) || toml_items_equal(now, was)) return {};
    // The key did not exist before the first change, so undoing means removing it.
    if (!was) return document.remove(path);
    return document.set(path, toml_set_item_keep_decor(*was, now));
  };
  for (const char *key : kRestoredTopLevel) TSY_TRY(put_back({key}));
  for (const char *key : kRestoredFeatures) TSY_TRY(put_back({"features", key}));
  // The list comes from a file on disk, so its length and each id are checked before the first
  // provider key is put back.
  if (ledger.provider_ids.size() > kMaxProviderIds) return fail("Codex 直连恢复身份无效");
  for (const std::string &id : ledger.provider_ids)
    if (id.empty() || id.size() > 255) return fail("Codex 直连恢复身份无效");
  for (const std::string &id : ledger.provider_ids) {
    // A provider table missing from the earlier text is left in place with its keys; only tables
    // that existed before are put back.
    if (!before.get({"model_providers", id})) continue;
    for (const std::string &key : codex_managed_provider_keys()) TSY_TRY(put_back({"model_providers", id, key}));
  }
  // Runs last because the steps above may have just put back an earlier URL that itself points at
  // one of our origins.
  if (takeover) {
    for (const char *key : kBaseUrlKeys)
      if (codex_url_matches_origins(document, key, owned)) TSY_TRY(toml_set_table_item(document, key, std::nullopt));
  }
  return {};
}

// The ledger's `before` with the base URLs that pointed at our own origins taken out,
// where the new document no longer has them.
Result<std::string> before_without_owned_urls(const std::string &before_text, const TomlDocument &next,
                                              const std::vector<std::string> &owned) {
  auto before = parse_codex_toml(before_text);
  // Text that does not parse is handed back as it is, so the ledger keeps the user's original.
  if (!before.ok()) return before_text;
  bool changed = false;
  for (const char *key : kBaseUrlKeys) {
    // A URL still present in the new document stays in the earlier text too.
    if (top(next, key) || !codex_url_matches_origins(*before, key, owned)) continue;
    TSY_TRY(toml_set_table_item(*before, key, std::nullopt));
    changed = true;
  }
  // Without a removal the original string is returned, so its bytes do not pass through the TOML
  // writer.
  return changed ? before->text() : before_text;
}

// `official` and `direct` are not both true. With neither set, the connection is either absent or
// served through the gateway. `selected` is obtained from the wiring state's settings, so a plan
// must not outlive that state.
struct Plan {
  const store::Provider *selected = nullptr;
  bool official = false;
  bool direct = false;
};

// Writes the keyed form first, with its bearer token, and then adapts it: a subscription replaces
// the credentials with the authentication command, while a keyed service clears a leftover one.
Status write_direct_provider(const ClientWiringState &state, TomlDocument &document, const store::Provider &connection,
                             const std::string &id, bool takeover) {
  TSY_TRY(toml_set_table_item(document, "model_provider", toml_string(id)));
  // A connection without a model leaves the current `model` in the document.
  if (!connection.codex_model.empty())
    TSY_TRY(toml_set_table_item(document, "model", toml_string(connection.codex_model)));
  TSY_TRY(set_codex_provider_field(document, id, "name", toml_string(connection.display_name)));
  TSY_TRY(set_codex_provider_field(document, id, "base_url",
                                   toml_string(net::strip_api_route_suffix(connection.base_url))));
  TSY_TRY(set_codex_provider_field(document, id, "wire_api", toml_string("responses")));
  TSY_TRY(set_codex_provider_field(document, id, "experimental_bearer_token", toml_string(connection.bearer_token)));
  TSY_TRY(toml_set_table_item(document, "model_context_window", integer_item(connection.codex_context_window)));
  TSY_TRY(set_codex_provider_field(document, id, "requires_openai_auth", toml_value_from_json(json(false))));

  // Read before `auth` is touched below, since afterwards the table could no longer tell whose
  // command it held.
  const bool own_command = has_native_auth_token_arg(document, id);
  const bool has_auth = toml_get_nested(document, id, "auth").has_value();
  if (!connection.subscription_account_id.empty()) {
    if (has_auth && !own_command && !takeover) return fail("外部认证命令已保留，请明确接管后重试");
    // Headers can carry someone else's credentials, so they need a takeover as well, unless the
    // table already runs our own command.
    const bool headers =
        toml_get_nested(document, id, "http_headers") || toml_get_nested(document, id, "env_http_headers");
    if (!own_command && !takeover && headers) return fail("外部认证请求头已保留，请明确接管后重试");
    // The base URL in the binding replaces the one written above from the connection.
    TSY_ASSIGN_OR_RETURN(auto binding, read_native_auth_binding(connection, state.is_valid_binding));
    TSY_TRY(
        set_codex_provider_field(document, id, "base_url", toml_string(base::json_text_member(binding, "baseUrl"))));
    // The command now supplies the credentials, so the static token, environment key settings and
    // login requirement are removed, including the two values set a few lines earlier.
    for (const char *key :
         {"env_key", "env_key_instructions", "experimental_bearer_token", "requires_openai_auth", "env_http_headers"})
      TSY_TRY(set_codex_provider_field(document, id, key, std::nullopt));
    // An empty id makes set_codex_provider_field write top-level keys, so no table exists under
    // that id. Stopping here keeps `auth` from landing at the top level.
    if (!document.get({"model_providers", id})) return fail("客户端模型服务表缺失");
    TSY_TRY(set_codex_provider_field(document, id, "auth", toml_value_from_json(native_auth_command(state, binding))));
  } else if (has_auth) {
    // A keyed service signs in with its bearer token, so an old command goes along with its
    // headers. A foreign command needs a takeover first.
    if (!own_command && !takeover) return fail("外部认证命令已保留，请明确接管后重试");
    for (const char *key : {"auth", "http_headers", "env_http_headers"})
      TSY_TRY(set_codex_provider_field(document, id, key, std::nullopt));
  }
  return {};
}

// Called for everything that is not direct. It sets the built-in provider, model and window, and
// with `with_alias` also fills the `tessary` table so that sessions bound to that name reach the
// official service.
Status write_official_login(const ClientWiringState &state, TomlDocument &document, const Plan &plan, bool with_alias) {
  const store::Settings &settings = state.settings;
  TSY_TRY(toml_set_table_item(document, "model_provider", toml_string("openai")));
  // Only a connection that is itself the official login may supply the model and window. For a
  // gateway-served one the values come from the settings instead.
  const store::Provider *official = plan.official ? plan.selected : nullptr;
  const std::string official_model = std::string(base::json_text_member(settings.codex_models, "official"));
  if (official && !official->codex_model.empty())
    TSY_TRY(toml_set_table_item(document, "model", toml_string(official->codex_model)));
  else if (!official_model.empty())
    TSY_TRY(toml_set_table_item(document, "model", toml_string(official_model)));
  std::uint64_t window = official ? official->codex_context_window : 0;
  // The settings' window is the fallback. If that is missing too, the window stays 0 and
  // integer_item turns it into a removal.
  if (window == 0)
    window = base::json_unsigned(base::json_member(settings.codex_models, "officialContextWindow")).value_or(0);
  TSY_TRY(toml_set_table_item(document, "model_context_window", integer_item(window)));
  const std::string own_catalog = (state.codex_home / catalog::kCodexModelCatalogFile).string();
  // Removed only when it names the application's own catalog, which describes another service's
  // models; a catalog of the user's stays.
  if (toml_text(top(document, "model_catalog_json")) == own_catalog)
    TSY_TRY(toml_set_table_item(document, "model_catalog_json", std::nullopt));
  if (!with_alias) return {};

  // The login kind picks which base URL the alias copies. Without the callback the login is not
  // treated as ChatGPT. A URL already in the document wins over the built-in default.
  const bool chatgpt = state.codex_auth_kind && state.codex_auth_kind() == "chatgpt";
  std::string base = chatgpt ? toml_text(top(document, "chatgpt_base_url")).value_or(kOfficialChatgptBase)
                             : toml_text(top(document, "openai_base_url")).value_or(kOfficialOpenaiBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are stripped by now, so a base ending in "/api/" becomes "/api/codex" and not
  // "/api//codex".
  if (chatgpt) base += "/codex";
  // Overrides the "openai" set at the top: with unified history, new sessions are filed under the
  // alias, unless the user asked to keep the official login's own name.
  if (codex_enhancement(settings, "unifySessionHistory") && !codex_enhancement(settings, "preserveOfficialLogin"))
    TSY_TRY(toml_set_table_item(document, "model_provider", toml_string("tessary")));
  TSY_TRY(set_codex_provider_field(document, "tessary", "name", toml_string("Tessary")));
  TSY_TRY(set_codex_provider_field(document, "tessary", "wire_api", toml_string("responses")));
  TSY_TRY(set_codex_provider_field(document, "tessary", "base_url", toml_string(base)));
  TSY_TRY(set_codex_provider_field(document, "tessary", "requires_openai_auth", toml_value_from_json(json(true))));
  // The alias now relies on the OpenAI login, so credentials left from a direct service or an
  // authentication command must go.
  for (const char *key :
       {"experimental_bearer_token", "env_key", "env_key_instructions", "auth", "http_headers", "env_http_headers"})
    TSY_TRY(set_codex_provider_field(document, "tessary", key, std::nullopt));
  return {};
}

// Absent keys are copied as well: an empty item removes the alias's key, so after the loop the
// managed keys agree with the source and nothing of an earlier service remains.
Status mirror_alias(TomlDocument &document, const std::string &id) {
  for (const std::string &key : codex_managed_provider_keys())
    TSY_TRY(set_codex_provider_field(document, "tessary", key, toml_get_nested(document, id, key)));
  return {};
}

// The millisecond time in the name keeps earlier takeover backups from being replaced by later
// ones.
Status save_takeover_backup(const ClientWiringState &state, const std::string &text) {
  const std::filesystem::path dir = state.data_dir / "codex";
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail("无法创建 Codex 备份目录：" + error.message());
  return store::replace_file_atomically(dir / ("backup-" + std::to_string(base::now_unix_ms()) + ".toml"), text);
}

}  // namespace

TomlItem toml_string(std::string_view text) { return *toml_value_from_json(json(std::string(text))); }

// A missing flag or one that is not a boolean counts as off, so a damaged setting does not switch
// a feature on.
bool codex_enhancement(const store::Settings &settings, std::string_view name) {
  const json *flag = base::json_member(settings.codex_enhancements, name);
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// An empty provider id addresses the document's top level. A missing value removes the key in
// either place.
Status set_codex_provider_field(TomlDocument &document, std::string_view provider_id, std::string_view key,
                                const std::optional<TomlItem> &value) {
  if (provider_id.empty()) return toml_set_table_item(document, key, value);
  return toml_set_model_provider_key(document, provider_id, key, value);
}

// Returns true or an error, not false. write_codex_service keeps the result so that it names the
// catalog in config.toml only after the file has been written.
Result<bool> write_connection_codex_catalog(const ClientWiringState &state, const store::Provider &connection) {
  catalog::ModelCatalogState catalog_state;
  catalog_state.data_dir = state.data_dir;
  catalog_state.codex_home = state.codex_home;
  catalog_state.settings = state.settings;
  catalog_state.gateway_running = state.gateway_running();
  const json connection_json = store::write_provider(connection);
  TSY_ASSIGN_OR_RETURN(auto models, catalog::client_models_for_route(catalog_state, connection_json));
  TSY_TRY(catalog::write_codex_model_catalog(catalog::model_catalog_context(catalog_state), connection_json, models,
                                             state.gateway_running()));
  return true;
}

namespace {

// What one run of apply_codex_provider reads before it writes anything.
struct CodexRun {
  Plan plan;
  bool subscription = false;
  bool unify = false;
  CodexConfig config;  // as read; `document` is the copy being edited
  TomlDocument document;
  bool accepted = false;  // a subscription route the user already accepted
  std::optional<CodexDirectLedger> ledger;
  // Taken from the ledger's records, whereas `alias_foreign` compares the table's actual contents.
  bool alias_owned = false;
  bool alias_allowed = false;  // the `tessary` table may be written as our resume alias
  // A `tessary` table exists but matches neither the gateway's text nor the ledger's.
  bool alias_foreign = false;
  std::vector<std::string> owned;  // the local origins that are ours
  std::string provider_id;
};

// Which connection, and how Codex reaches it.
Plan codex_plan(const ClientWiringState &state, bool subscription) {
  Plan plan;
  plan.selected = selected_connection_for(state.settings, "codex");
  // `subscription` is true only with a selected connection, which makes the dereference valid.
  // Without an identity callback no subscription counts as official.
  plan.official =
      subscription && state.codex_auth_identity && state.codex_auth_identity(plan.selected->subscription_account_id);
  // A connection with a route protocol for Codex has to pass through the gateway. Without that
  // callback, a selected connection that is not official is direct.
  plan.direct = plan.selected && !plan.official &&
                !(state.client_route_protocol && state.client_route_protocol(*plan.selected, "codex"));
  return plan;
}

// The ledger, refused when the file no longer holds what we wrote.
Status read_codex_run_ledger(const ClientWiringState &state, CodexRun &run, bool takeover) {
  TSY_ASSIGN_OR_RETURN(run.ledger, read_codex_direct_ledger_file(state.data_dir));
  if (!run.ledger) return {};
  run.alias_owned = alias_owned_by(*run.ledger);
  TSY_ASSIGN_OR_RETURN(auto managed, parse_codex_toml(run.ledger->managed));
  // A takeover or an already accepted subscription route skips the comparison, because in both
  // cases the user has agreed to the file as it stands.
  if (!takeover && !run.accepted && !unchanged_since_managed(run.document, managed, *run.ledger, run.alias_owned))
    return fail(kCodexChangedOutside);
  return {};
}

// May the `tessary` table be written as our resume alias?
Status decide_resume_alias(const ClientWiringState &state, CodexRun &run, bool takeover) {
  const bool has_tessary = run.document.get({"model_providers", "tessary"}).has_value();
  // The alias may be written when there is no such table to overwrite, when the ledger shows it as
  // ours, or when the user takes over.
  run.alias_allowed = !run.document.get({"model_providers"}) || takeover || !has_tessary || run.alias_owned;
  if (!has_tessary) return {};
  TSY_ASSIGN_OR_RETURN(auto ours, read_codex_direct_ledger(state, run.document));
  run.alias_foreign = !ours;
  // A foreign table blocks the run only if it has a base URL, since old sessions may depend on
  // that address.
  if (run.alias_foreign && toml_get_nested(run.document, "tessary", "base_url") && !takeover)
    return fail("旧会话仍绑定其他本地代理，配置已保留；请在模型页选择目标服务并备份接管，再重新打开原会话");
  return {};
}

// The local origins that are ours; without a takeover the file may point at no origin
// only the ledger knows.
Status find_owned_origins(CodexRun &run, bool takeover) {
  // The direct service may itself listen on a loopback address; passing its URL keeps its origin
  // out of the list so it is not cleaned up as ours.
  const CodexDirectLedger *ledger = run.ledger ? &*run.ledger : nullptr;
  const std::optional<std::string> direct_url =
      run.plan.direct ? std::optional<std::string>(run.plan.selected->base_url) : std::nullopt;
  TSY_ASSIGN_OR_RETURN(run.owned, codex_owned_origins(run.document, ledger, direct_url));
  if (takeover) return {};
  // An empty document leaves just the ledger's own origins, so the file's present alias does not
  // count against itself.
  TSY_ASSIGN_OR_RETURN(auto ledger_only, codex_owned_origins(TomlDocument(), ledger, std::nullopt));
  if (codex_gateway_base_url(run.document, ledger_only)) return fail(kCodexChangedOutside);
  return {};
}

// The provider id to write; a foreign provider is not ours to replace.
Status choose_provider_id(CodexRun &run, bool takeover) {
  const Plan &plan = run.plan;
  run.provider_id = "openai";
  if (plan.direct) {
    // Unified history puts direct services under the shared name too. Otherwise the connection's
    // Codex id is used and, if that is empty, its internal id.
    run.provider_id =
        run.unify ? "tessary"
                  : (!plan.selected->codex_provider_id.empty() ? plan.selected->codex_provider_id : plan.selected->id);
  }
  // With a ledger, outside changes were already checked in read_codex_run_ledger, so the test
  // below is for a first run.
  if (run.ledger || takeover || run.accepted) return {};
  const std::string current = toml_text(top(run.document, "model_provider")).value_or("openai");
  // The file may already name the selected connection. Its base URL must then equal what
  // write_direct_provider would write, so the stored URL is compared with its route suffix
  // stripped.
  const bool selected_own = plan.selected &&
                            (current == plan.selected->codex_provider_id || current == plan.selected->id) &&
                            toml_text(toml_get_nested(run.document, current, "base_url")) ==
                                net::strip_api_route_suffix(plan.selected->base_url);
  // A missing model_provider was read as "openai" above, so a new or untouched file passes.
  if (current != "openai" && current != "tessary" && !selected_own) return fail("外部配置变化已保留，请确认接管后重试");
  return {};
}

// The order counts: the document and `accepted` are needed by the ledger check, the ledger by the
// alias and origin checks, and the plan by the origins and the provider id.
Result<CodexRun> read_codex_run(const ClientWiringState &state, bool takeover) {
  CodexRun run;
  const store::Provider *selected = selected_connection_for(state.settings, "codex");
  run.subscription = selected && !selected->subscription_account_id.empty();
  run.plan = codex_plan(state, run.subscription);
  TSY_ASSIGN_OR_RETURN(run.config, read_codex_config_document(state.codex_home));
  // Edits go to this copy. The one in `config` stays as read, so the final step can tell whether
  // any value changed.
  run.document = run.config.document;
  run.unify = codex_enhancement(state.settings, "unifySessionHistory");
  if (run.subscription) {
    TSY_ASSIGN_OR_RETURN(
        run.accepted, subscription_route_marker_matches(state.data_dir, run.plan.selected, "codex", run.config.text));
  }
  TSY_TRY(read_codex_run_ledger(state, run, takeover));
  TSY_TRY(decide_resume_alias(state, run, takeover));
  TSY_TRY(find_owned_origins(run, takeover));
  TSY_TRY(choose_provider_id(run, takeover));
  return run;
}

// The direct service with its model catalog; otherwise the official login (a keyed
// service the gateway will serve still has its catalog ready for then).
Status write_codex_service(const ClientWiringState &state, CodexRun &run, bool takeover) {
  const Plan &plan = run.plan;
  if (!plan.direct) {
    if (plan.selected && plan.selected->subscription_account_id.empty()) {
      TSY_TRY(write_connection_codex_catalog(state, *plan.selected));
    }
    return write_official_login(state, run.document, plan, run.unify || run.alias_allowed);
  }
  const std::string own_catalog = (state.codex_home / catalog::kCodexModelCatalogFile).string();
  auto named_catalog = toml_text(top(run.document, "model_catalog_json"));
  // An absent catalog is not foreign, so the first switch to a direct service needs no takeover on
  // that account.
  const bool foreign_catalog = named_catalog && *named_catalog != own_catalog;
  if (foreign_catalog && !takeover) return fail("外部模型目录已保留，请确认接管后重试");
  bool catalog_written = false;
  // A subscription gets no catalog here, so `catalog_written` stays false and model_catalog_json
  // is not set.
  if (plan.selected->subscription_account_id.empty()) {
    TSY_ASSIGN_OR_RETURN(catalog_written, write_connection_codex_catalog(state, *plan.selected));
  }
  TSY_TRY(write_direct_provider(state, run.document, *plan.selected, run.provider_id, takeover));
  if (catalog_written) TSY_TRY(toml_set_table_item(run.document, "model_catalog_json", toml_string(own_catalog)));
  return {};
}

// The ledger that describes the text about to be written.
Status write_next_codex_ledger(const ClientWiringState &state, const CodexRun &run, const std::string &next_text,
                               bool takeover) {
  CodexDirectLedger next;
  // Read from the document because write_official_login may have chosen "tessary" under unified
  // history, while run.provider_id still says "openai".
  next.provider_id = toml_text(top(run.document, "model_provider")).value_or(run.provider_id);
  // The previous id is carried over so a later restore can still reach that table. Going from "a"
  // to "b" with the alias allowed records "a", "b" and "tessary".
  if (run.ledger) next.provider_ids.push_back(run.ledger->provider_id);
  next.provider_ids.push_back(next.provider_id);
  if (run.alias_allowed) next.provider_ids.push_back("tessary");
  std::sort(next.provider_ids.begin(), next.provider_ids.end());
  next.provider_ids.erase(std::unique(next.provider_ids.begin(), next.provider_ids.end()), next.provider_ids.end());
  // restore_from_ledger refuses a list with an empty id, so none may be stored.
  std::erase(next.provider_ids, std::string());
  next.resume_alias = run.alias_allowed;
  next.adopted_resume_origins = run.owned;
  // An existing ledger's earlier text is passed on unchanged. Taking the current file instead
  // would record the application's own values as the user's original.
  next.before = run.ledger ? run.ledger->before : run.config.text;
  if (takeover) {
    TSY_ASSIGN_OR_RETURN(next.before, before_without_owned_urls(next.before, run.document, run.owned));
  }
  next.managed = next_text;
  return write_codex_direct_ledger(state.data_dir, next);
}

// The ledger first, so a refused write of the file is still described; then the file,
// only while it still holds what we read; a ledger with nothing left to undo goes.
Status write_codex_ledger_and_file(const ClientWiringState &state, const CodexRun &run, bool takeover) {
  const CodexConfig &config = run.config;
  // A run that changes no value keeps the file's bytes: a key removed and set again
  // would otherwise move, and the text recorded for a later restore would no longer be
  // the user's.
  const std::string next_text =
      toml_items_equal(run.document.root(), config.document.root()) ? config.text : run.document.text();

  // A file its owner made read-only is refused before anything is written.
  const bool changes_file = next_text != config.text || !config_entry_exists(codex_config_path(state.codex_home));
  // An absent file also counts as a change, so it is created even when both texts are empty.
  if (changes_file) TSY_TRY(store::refuse_read_only_client_file(codex_config_path(state.codex_home)));
  // True while something of ours remains in the file: a direct service, unified history or the
  // alias. Without a ledger those values could not be undone later.
  const bool write_ledger = run.plan.direct || run.unify || run.alias_allowed;
  if (write_ledger) TSY_TRY(write_next_codex_ledger(state, run, next_text, takeover));

  std::error_code error;
  if (changes_file) {
    std::filesystem::create_directories(state.codex_home, error);
    if (error) return fail("无法创建 Codex 目录：" + error.message());
    // The text read at the start is passed as the expected content, so an edit made by Codex or
    // the user in the meantime is not overwritten.
    TSY_TRY(store::replace_client_file_if_unchanged(codex_config_path(state.codex_home), config.text, next_text));
  }

  // Back on the official login without an alias.
  if (!write_ledger && run.ledger) {
    // Removed after the file is in place: had the write failed, the ledger would still be there to
    // undo from.
    std::filesystem::remove(codex_direct_ledger_path(state.data_dir), error);
    if (error) return fail("无法删除 Codex 直连账本：" + error.message());
  }
  return {};
}

}  // namespace

Status apply_codex_provider(const ClientWiringState &state, bool takeover) {
  TSY_ASSIGN_OR_RETURN(CodexRun run, read_codex_run(state, takeover));
  const Plan &plan = run.plan;

  // A takeover keeps the user's text first.
  if (takeover) TSY_TRY(save_takeover_backup(state, run.config.text));

  // A subscription that needs the gateway: the gateway writes it when it starts.
  if (run.subscription && !plan.official && !plan.direct) {
    // The marker is enough unless a takeover finds a foreign alias or a base URL at one of our
    // origins. Those have to be cleaned out of the file first, so the run continues below to the
    // official login.
    const bool points_at_ours = std::any_of(kBaseUrlKeys.begin(), kBaseUrlKeys.end(), [&](const char *key) {
      return codex_url_matches_origins(run.document, key, run.owned);
    });
    if (!takeover || !(run.alias_foreign || points_at_ours))
      return write_subscription_route_marker(state.data_dir, "codex", run.config.text);
  }

  // Leaving a direct service: put back what we changed.
  if (run.ledger && !plan.direct) TSY_TRY(restore_from_ledger(run.document, *run.ledger, run.owned, takeover));

  // Comes after the restore, so the new service's values win over the ones just put back.
  TSY_TRY(write_codex_service(state, run, takeover));

  // The resume alias mirrors the service in use.
  if (plan.direct && run.provider_id != "tessary" && run.alias_allowed)
    TSY_TRY(mirror_alias(run.document, run.provider_id));

  // Up to this point config.toml has not been modified, so a refusal in an earlier step leaves the
  // user's file as it was.
  return write_codex_ledger_and_file(state, run, takeover);
}

}  // namespace tessary::clients
