#include "core/connection_methods.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "accounts/account_kinds.hpp"
#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/utf8_text.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/client_identity.hpp"
#include "clients/client_repair.hpp"
#include "clients/client_restore.hpp"
#include "clients/client_routes.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/copilot_direct.hpp"
#include "clients/gateway_wiring.hpp"
#include "clients/provider_probe.hpp"
#include "clients/takeover_checks.hpp"
#include "core/codex_native_auth.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/route_plan.hpp"
#include "core/state_snapshot.hpp"
#include "gateway/client_entry.hpp"
#include "gateway/client_route_checks.hpp"
#include "gateway/connection_protocol.hpp"
#include "gateway/service_switching.hpp"
#include "net/url_parts.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kInvalidName = "名称需为 1–80 个字符，不能包含控制字符";
constexpr const char *kInvalidBaseUrl = "无效的 API 地址";
constexpr const char *kInvalidAdapter = "无效协议";
constexpr const char *kSubscriptionManagedElsewhere = "订阅账号请在订阅账号页面管理";
constexpr const char *kInvalidConnection = "无效连接";
constexpr const char *kConnectionInUse = "请先在模型页切换以下客户端，再移除配置：";
constexpr const char *kInvalidModelName = "无效模型名称";
constexpr const char *kNoRepairForClient = "此客户端不需要修复配置";
constexpr const char *kRepairConnectionMissing = "连接不存在，配置未修改";
constexpr const char *kClientNotConfigured = "客户端未配置";
constexpr const char *kTraceRequired = "选择已保存，需要开启 Trace 后用于客户端请求。";
constexpr const char *kTraceRequiredOfficialKept =
    "选择已保存。保留官方登录时，第三方请求需要开启 Trace 后通过 Gateway 转发。";
constexpr const char *kRestartCodexSession = "旧会话连接已更新。请等待当前回答结束后重启 Codex，再打开原会话继续。";

constexpr std::size_t kModelNameLimit = 512;
constexpr std::size_t kNameCharacterLimit = 80;

using store::commit_settings;

bool is_builtin_client_key(std::string_view client) { return client == "codex" || client == "claude"; }

std::string preferred_mode_key(std::string_view client) { return std::string(client) + "PreferredMode"; }

// An object member of the settings' extras, created (or replaced when it is not an
// object) for writing.
json &extras_object(store::Settings &settings, const std::string &key) {
  json &member = settings.extras[key];
  if (!member.is_object()) member = json::object();
  return member;
}

const json *extras_member(const store::Settings &settings, std::string_view key) {
  auto found = settings.extras.find(std::string(key));
  return found == settings.extras.end() ? nullptr : &found->second;
}

// ---- providers snapshot --------------------------------------------------------------

bool has_imported_registration(const store::Settings &settings, std::string_view account_id) {
  const json *registrations = extras_member(settings, "importedSubscriptionAccounts");
  if (registrations == nullptr || !registrations->is_array()) return false;
  return std::any_of(registrations->begin(), registrations->end(), [&](const json &registration) {
    return base::json_text_member(registration, "id") == account_id;
  });
}

bool vault_has_signed_in_account(const Dadod &state, std::string_view account_id) {
  if (!state.subscriptions) return false;
  std::lock_guard lock(state.subscriptions->vault_mutex);
  const auto &accounts = state.subscriptions->vault.accounts;
  return std::any_of(accounts.begin(), accounts.end(), [&](const accounts::Account &account) {
    return account.id == account_id && !account.refresh.empty();
  });
}

// A direct ChatGPT subscription connection is shown only while its account exists.
bool connection_listed(const Dadod &state, const store::Provider &connection) {
  const std::string &account_id = connection.subscription_account_id;
  if (account_id.empty() || accounts::account_provider_kind(account_id) != "chatgpt") return true;
  if (account_id.starts_with(accounts::kImportedApiPrefix)) return has_imported_registration(state.settings.settings, account_id);
  return vault_has_signed_in_account(state, account_id);
}

// The stored native-auth binding names this connection and its account.
bool settings_has_connection(const store::Provider &connection) {
  auto found = connection.extras.find("nativeAuthBinding");
  if (found == connection.extras.end()) return false;
  return base::json_text_member(found->second, "connectionId") == connection.id &&
         base::json_text_member(found->second, "accountId") == connection.subscription_account_id;
}

// ---- saveProvider ---------------------------------------------------------------------


Result<std::string> normalised_base_url(std::string_view submitted) {
  std::string_view url = submitted;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::optional<net::UrlParts> parts = net::parse_url_parts(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->has_credentials ||
      parts->has_query || parts->has_fragment)
    return fail(kInvalidBaseUrl);
  return std::string(url);
}

bool known_adapter(std::string_view adapter) {
  return adapter == "responses" || adapter == "auto" || adapter == "chat-completions" ||
         adapter == "anthropic-messages";
}

// The trimmed name when it makes a plain id, else "provider-" and a digest of it; a
// counter is added while the id is taken.
std::string new_connection_id(const store::Settings &settings, const std::string &name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  const std::string lowered = base::lower_ascii(name);
  const std::string base_id = plain && lowered != "openai" && lowered != "tessary"
                                  ? name
                                  : "provider-" + base::sha256_hex(name).substr(0, 12);
  std::string id = base_id;
  for (int counter = 2; store::find_connection(settings, id) != nullptr; ++counter)
    id = base_id + "-" + std::to_string(counter);
  return id;
}

std::string codex_api_format_for(const json &submitted, const std::string &adapter, const store::Provider *existing) {
  const std::string_view requested = base::json_text_member(submitted, "codexApiFormat");
  if (requested == "responses" || requested == "chat-completions" || requested == "anthropic-messages")
    return std::string(requested);
  if (adapter != "auto") return adapter;
  if (existing != nullptr && !existing->codex_api_format.empty()) return existing->codex_api_format;
  return "responses";
}

std::optional<std::string> string_member(const json &object, std::string_view name) {
  const json *member = base::json_member(object, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// ---- switchClientProvider -------------------------------------------------------------

// model_providers.tessary.base_url and .auth of Codex's config.toml in comparable form
// (null when absent).
struct CodexAliasNote {
  json base_url;
  json auth;
};

Result<CodexAliasNote> note_codex_alias(const fs::path &codex_home) {
  TSY_ASSIGN_OR_RETURN(auto config, clients::read_codex_config_document(codex_home));
  auto value = [&](std::string_view key) {
    return clients::toml_to_json(clients::toml_get_nested(config.document, "tessary", key)).value_or(json());
  };
  return CodexAliasNote{value("base_url"), value("auth")};
}

// ---- repairClientProviderSwitch -------------------------------------------------------

const std::vector<std::string> &codex_alias_keys() {
  static const std::vector<std::string> keys = {"name",        "base_url",         "wire_api",
                                                "experimental_bearer_token", "env_key", "env_key_instructions",
                                                "requires_openai_auth", "supports_websockets", "auth",
                                                "http_headers", "env_http_headers"};
  return keys;
}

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
  TSY_ASSIGN_OR_RETURN(auto before, clients::parse_codex_toml(takeover.codex_before));
  clients::TomlDocument document = current;
  if (takeover.codex_url_only) {
    for (const char *key : {"openai_base_url", "chatgpt_base_url"}) TSY_TRY(copy_recorded_key(document, before, "", key));
    TSY_ASSIGN_OR_RETURN(auto managed, clients::parse_codex_toml(takeover.codex_written));
    for (const std::string &key : codex_alias_keys()) {
      if (clients::toml_to_json(recorded_item(managed, "tessary", key)) ==
          clients::toml_to_json(recorded_item(before, "tessary", key)))
        continue;
      TSY_TRY(copy_recorded_key(document, before, "tessary", key));
    }
    const std::string_view official_model = base::json_text_member(settings.codex_models, "official");
    if (!official_model.empty()) {
      TSY_TRY(clients::toml_set_table_item(document, "model", clients::toml_string(official_model)));
      if (auto window = base::json_positive(base::json_member(settings.codex_models, "officialContextWindow")))
        TSY_TRY(clients::toml_set_table_item(document, "model_context_window",
                                             clients::toml_value_from_json(json(*window))));
    }
    return document.text();
  }
  for (const char *key : {"model", "model_provider", "model_context_window", "model_catalog_json", "web_search"})
    TSY_TRY(copy_recorded_key(document, before, "", key));
  if (clients::toml_to_json(before.get({"model_provider"})) == json("openai"))
    for (const char *key : {"openai_base_url", "chatgpt_base_url"}) TSY_TRY(copy_recorded_key(document, before, "", key));
  for (const std::string &key : codex_alias_keys()) TSY_TRY(copy_recorded_key(document, before, "tessary", key));
  return document.text();
}

// Keeps a repair record of the file's text, then replaces it while it still holds it.
Status write_repaired_file(const fs::path &data_root, std::string_view client, const fs::path &path,
                           const std::string &current, const std::string &repaired) {
  TSY_TRY(clients::prepare_client_repair_backup(data_root, client, current));
  return store::replace_client_file_if_unchanged(path, current, repaired);
}

// Puts the client's file back to the running gateway's recorded "before" state for the
// keys its takeover touched; answers whether the file was rewritten.
Result<bool> repair_gateway_takeover(const Dadod &state, const clients::ClientWiringState &wiring,
                                     std::string_view client) {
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
  const fs::path path =
      takeover.claude_config_path.empty() ? clients::claude_settings_file(wiring) : fs::path(takeover.claude_config_path);
  TSY_ASSIGN_OR_RETURN(auto current, clients::read_client_settings_text(path));
  TSY_ASSIGN_OR_RETURN(auto repaired, clients::repair_client_env_section(current, takeover.claude->first));
  TSY_TRY(write_repaired_file(state.data_root, "claude", path, current, repaired));
  return true;
}

bool client_config_file_exists(const clients::ClientWiringState &wiring, std::string_view client) {
  std::error_code ec;
  const fs::path path =
      client == "codex" ? clients::codex_config_path(wiring.codex_home) : clients::claude_settings_file(wiring);
  return fs::exists(path, ec);
}

// What switchClientProvider changes in the settings, as it stood before.
struct SwitchedChoice {
  json selected;
  std::optional<json> remembered;
  std::optional<json> preferred_mode;
};

std::optional<json> extras_copy(const store::Settings &settings, std::string_view key) {
  const json *member = extras_member(settings, key);
  return member != nullptr ? std::optional<json>(*member) : std::nullopt;
}

SwitchedChoice note_switched_choice(const store::Settings &settings, std::string_view client) {
  return {settings.selected, extras_copy(settings, "rememberedProviderIds"),
          extras_copy(settings, preferred_mode_key(client))};
}

void put_back_extras(store::Settings &settings, const std::string &key, const std::optional<json> &value) {
  if (value) {
    settings.extras[key] = *value;
  } else {
    settings.extras.erase(key);
  }
}

void put_back_switched_choice(store::Settings &settings, std::string_view client, const SwitchedChoice &earlier) {
  settings.selected = earlier.selected;
  put_back_extras(settings, "rememberedProviderIds", earlier.remembered);
  put_back_extras(settings, preferred_mode_key(client), earlier.preferred_mode);
}

Status apply_selected_to_client(Dadod &state, const clients::ClientWiringState &wiring, std::string_view client,
                                bool takeover) {
  if (client == "codex") return clients::apply_codex_provider(wiring, takeover);
  TSY_TRY(clients::apply_claude_code_provider_at_settings_path(wiring, takeover));
  return clients::sync_claude_desktop_and_save(wiring, state.settings);
}

// ---- toggleClient ---------------------------------------------------------------------

Result<json> toggle_builtin_client(Dadod &state, std::string_view key) {
  const bool was_running = state.gateway.has_value();
  if (was_running) TSY_TRY(force_stop_gateway(state));
  store::Settings next = state.settings.settings;
  if (!next.client_enabled.is_object()) next.client_enabled = json::object();
  next.client_enabled[std::string(key)] = !client_enabled(state, key);
  Status saved = commit_settings(state.settings, std::move(next));
  // Trace comes back as it was even when the choice could not be written.
  if (was_running) {
    Status started = start_gateway(state);
    if (saved.ok() && !started.ok()) return fail(started.error());
  }
  if (!saved.ok()) return fail(saved.error());
  return build_state_snapshot(state);
}

Status wire_model_client(Dadod &state, std::string_view client_id) {
  const clients::ClientWiringState wiring = client_wiring_state(state);
  if (state.gateway) {
    TSY_TRY(clients::reconcile_client_routes(wiring, state.gateway->port(), client_id));
    return ok_status();
  }
  if (client_id == "vscode") return clients::sync_copilot_direct_models(wiring, true);
  return ok_status();
}

Result<json> toggle_model_client(Dadod &state, const std::string &client_id) {
  const store::Settings kept = state.settings.settings;
  const json *route = clients::stored_client_route(kept, client_id);
  if (route == nullptr) return fail(kClientNotConfigured);
  const bool turn_on = base::json_member_or_null(*route, "enabled") == false;
  {
    const clients::ClientWiringState wiring = client_wiring_state(state);
    if (!turn_on) TSY_TRY(clients::restore_managed_client_blocks(wiring, client_id));
    if (client_id == "vscode") TSY_TRY(clients::restore_copilot_direct_models(wiring));
  }
  store::Settings next = kept;
  extras_object(next, "clientRoutes")[client_id]["enabled"] = turn_on;
  Status changed = commit_settings(state.settings, std::move(next));
  const bool saved = changed.ok();
  if (saved && turn_on) changed = wire_model_client(state, client_id);
  if (!changed.ok()) {
    // Back to the route as it was: in the file, and wired to a running gateway again.
    Status rolled_back = saved ? commit_settings(state.settings, kept) : ok_status();
    if (rolled_back.ok() && state.gateway) {
      auto rewired = clients::reconcile_client_routes(client_wiring_state(state), state.gateway->port(), client_id);
      if (!rewired.ok()) rolled_back = std::move(rewired).take_error();
    }
    if (!rolled_back.ok()) state.further_error = rolled_back.error();
    return fail(changed.error());
  }
  // The client's files now name the gateway; its route table must know the client too.
  TSY_TRY(refresh_gateway_client_routes(state));
  return build_state_snapshot(state);
}

}  // namespace

// ---- routines -------------------------------------------------------------------------

bool valid_display_name(std::string_view name) {
  if (!base::is_valid_utf8(name)) return false;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are encoded 0xC2 0x80..0x9F.
    if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  return characters >= 1 && characters <= kNameCharacterLimit;
}

json providers_snapshot(Dadod &state) {
  const store::Settings &settings = state.settings.settings;
  const clients::ClientWiringState wiring = client_wiring_state(state);
  json connections = json::array();
  for (const store::Provider &connection : settings.connections) {
    if (!connection_listed(state, connection)) continue;
    json entry = store::write_provider(connection);
    const std::string &account_id = connection.subscription_account_id;
    if (account_id.starts_with("official-chatgpt-"))
      entry["codexNativeOfficial"] = gateway::codex_auth_identity(wiring, account_id);
    if (!account_id.empty()) entry["codexNativeAuth"] = settings_has_connection(connection);
    connections.push_back(std::move(entry));
  }
  json snapshot = json::object();
  snapshot["version"] = 1;
  snapshot["identityVersion"] = 2;
  snapshot["connections"] = std::move(connections);
  snapshot["selected"] = settings.selected;
  snapshot["active"] = settings.selected;
  snapshot["warning"] = state.settings.load_failure() ? json(*state.settings.load_failure()) : json();
  return snapshot;
}

bool client_default_enabled(const clients::ClientWiringState &wiring, std::string_view client) {
  const store::Provider *selected = clients::selected_connection_for(wiring.settings, client);
  if (selected != nullptr && !base::trim_ascii(selected->base_url).empty()) return true;
  Result<std::optional<store::Provider>> found = std::optional<store::Provider>();
  if (client == "codex") found = clients::check_codex_takeover(wiring);
  else if (client == "claude") found = clients::check_claude_takeover(wiring);
  else return false;
  return found.ok() && found->has_value() && !base::trim_ascii((*found)->base_url).empty();
}

bool client_enabled(const Dadod &state, std::string_view client) {
  return clients::client_enabled(client_wiring_state(state), client);
}

bool preserve_official_login_enabled(const store::Settings &settings) {
  return base::json_member_or_null(settings.codex_enhancements, "preserveOfficialLogin") == true;
}

void reapply_gateway_service_switching(Dadod &state) {
  if (!state.gateway) return;
  const std::shared_ptr<gateway::ServiceSwitching> &switching = state.gateway->state()->services().switching;
  // A malformed section keeps the policies the gateway already has; the settings page
  // reports the section itself.
  if (switching) (void)gateway::apply_service_switching(*switching, state.settings.settings);
}

std::vector<std::string> service_switching_clients(const store::Settings &settings,
                                                   const std::vector<std::string> &connection_ids,
                                                   const std::vector<std::string> &account_ids) {
  auto matches = [&](std::string_view id) {
    if (std::find(connection_ids.begin(), connection_ids.end(), id) != connection_ids.end()) return true;
    const store::Provider *connection = store::find_connection(settings, id);
    if (connection == nullptr || connection->subscription_account_id.empty()) return false;
    const std::string platform = accounts::account_provider_kind(connection->subscription_account_id);
    return std::any_of(account_ids.begin(), account_ids.end(),
                       [&](const std::string &account) { return accounts::account_provider_kind(account) == platform; });
  };
  std::set<std::string> names;
  if (settings.selected.is_object())
    for (const auto &[key, value] : settings.selected.items()) {
      if (!value.is_string() || !matches(value.get_ref<const std::string &>())) continue;
      names.insert(key == "codex" ? "ChatGPT / Codex" : key == "claude" ? "Claude" : key);
    }
  if (const json *routes = extras_member(settings, "clientRoutes"); routes != nullptr && routes->is_object())
    for (const auto &[id, route] : routes->items()) {
      const json &provider = base::json_member_or_null(route, "providerId");
      if (provider.is_string() && matches(provider.get_ref<const std::string &>()))
        names.insert(clients::client_display_label(id));
    }
  return {names.begin(), names.end()};
}

Result<ProviderProbeInput> connection_for_provider_arg(const store::Settings &settings, const fs::path &data_root,
                                                       const json &args) {
  const store::Provider *connection = store::find_connection(settings, base::json_text_member(args, "providerId"));
  const json *provider_id = base::json_member(args, "providerId");
  if (connection == nullptr || provider_id == nullptr || !provider_id->is_string()) return fail(kConnectionMissing);
  ProviderProbeInput input{data_root, *connection, std::nullopt};
  if (const json *model = base::json_member(args, "model"); model != nullptr) {
    if (!model->is_string()) return fail(kInvalidModelName);
    const std::string_view trimmed = base::trim_white_space(model->get_ref<const std::string &>());
    if (trimmed.empty() || trimmed.size() > kModelNameLimit) return fail(kInvalidModelName);
    input.model = std::string(trimmed);
  }
  return input;
}

json probe_connection(const ProviderProbeInput &input) {
  clients::ProbeContext context;
  context.data_dir = input.data_root;
  context.resolve_protocol = [data_root = input.data_root](const store::Provider &connection, std::string_view model,
                                                           std::string_view fallback) {
    return gateway::resolve_connection_protocol(data_root, connection, model, fallback);
  };
  return clients::probe_provider_connection(context, input.connection, input.model);
}

// ---- methods --------------------------------------------------------------------------

Result<json> save_provider(Dadod &state, const json &submitted) {
  const std::string name(base::trim_white_space(base::json_text_member(submitted, "displayName")));
  if (!valid_display_name(name)) return fail(kInvalidName);
  TSY_ASSIGN_OR_RETURN(auto base_url, normalised_base_url(base::json_text_member(submitted, "baseUrl")));
  const std::string adapter(base::json_text_member(submitted, "adapter"));
  if (!known_adapter(adapter)) return fail(kInvalidAdapter);

  store::Settings next = state.settings.settings;
  const std::string_view submitted_id = base::json_text_member(submitted, "id");
  const std::string id = submitted_id.empty() ? new_connection_id(next, name) : std::string(submitted_id);
  auto existing_at = std::find_if(next.connections.begin(), next.connections.end(),
                                  [&](const store::Provider &connection) { return connection.id == id; });
  const store::Provider *existing = existing_at == next.connections.end() ? nullptr : &*existing_at;
  if (existing != nullptr && !existing->subscription_account_id.empty()) return fail(kSubscriptionManagedElsewhere);

  store::Provider record;
  record.id = id;
  record.codex_provider_id = existing != nullptr && !existing->codex_provider_id.empty() ? existing->codex_provider_id : id;
  record.display_name = name;
  record.provider_preset = string_member(submitted, "providerPreset").value_or("custom");
  record.base_url = base_url;
  record.bearer_token = string_member(submitted, "bearerToken").value_or("");
  record.adapter = adapter;
  record.codex_api_format = codex_api_format_for(submitted, adapter, existing);
  record.codex_model =
      string_member(submitted, "codexModel").value_or(existing != nullptr ? existing->codex_model : std::string());
  record.codex_context_window = existing != nullptr ? existing->codex_context_window : 0;
  record.claude_models = existing != nullptr && !existing->claude_models.is_null()
                             ? existing->claude_models
                             : json{{"fable", ""}, {"opus", ""}, {"sonnet", ""}, {"haiku", ""}};
  if (existing != nullptr) record.extras = existing->extras;
  if (existing != nullptr) *existing_at = std::move(record);
  else next.connections.push_back(std::move(record));
  TSY_TRY(commit_settings(state.settings, std::move(next)));

  const store::Settings &settings = state.settings.settings;
  if (base::json_member_or_null(settings.selected, "claude") == id) {
    const clients::ClientWiringState wiring = client_wiring_state(state);
    TSY_TRY(clients::apply_claude_code_provider_at_settings_path(wiring, false));
    TSY_TRY(clients::sync_claude_desktop_and_save(wiring, state.settings));
  }
  if (!state.gateway) {
    const json *vscode = clients::stored_client_route(state.settings.settings, "vscode");
    if (vscode != nullptr && base::json_text_member(*vscode, "providerId") == id)
      TSY_TRY(clients::sync_copilot_direct_models(client_wiring_state(state), false));
  }
  return providers_snapshot(state);
}

Result<json> delete_provider(Dadod &state, const json &id) {
  if (!id.is_string() || id.get_ref<const std::string &>().empty()) return fail(kInvalidConnection);
  const std::string &connection_id = id.get_ref<const std::string &>();
  const std::vector<std::string> users = service_switching_clients(state.settings.settings, {connection_id}, {});
  if (!users.empty()) {
    std::string message = kConnectionInUse;
    for (std::size_t i = 0; i < users.size(); ++i) message += (i == 0 ? "" : "、") + users[i];
    return fail(message);
  }
  store::Settings next = state.settings.settings;
  std::erase_if(next.connections, [&](const store::Provider &connection) { return connection.id == connection_id; });
  std::set<std::string, std::less<>> configured;
  for (const store::Provider &connection : next.connections) configured.insert(connection.id);
  gateway::prune_service_switching(next, configured);
  TSY_TRY(commit_settings(state.settings, std::move(next)));
  reapply_gateway_service_switching(state);
  return providers_snapshot(state);
}

Result<json> switch_client_provider(Dadod &state, const json &params) {
  const std::string client(base::json_text_member(params, "client"));
  if (!is_builtin_client_key(client)) return fail(kInvalidClientId);
  const json &requested = base::json_member_or_null(params, "providerId");
  const json provider_id = requested.is_string() ? requested : json();
  store::Settings next = state.settings.settings;
  const SwitchedChoice earlier = note_switched_choice(next, client);
  if (provider_id.is_string()) {
    if (store::find_connection(next, provider_id.get_ref<const std::string &>()) == nullptr)
      return fail(kConnectionMissing);
    extras_object(next, "rememberedProviderIds")[client] = provider_id;
  }
  next.extras[preferred_mode_key(client)] = provider_id.is_string() ? "compatible" : "official";
  if (!next.selected.is_object()) next.selected = json::object();
  next.selected[client] = provider_id;
  TSY_TRY(commit_settings(state.settings, std::move(next)));

  const bool takeover = base::json_member_or_null(params, "takeOverExternalConfig") == true;
  clients::ClientWiringState wiring = client_wiring_state(state);
  CodexAliasNote before;
  Status applied = [&]() -> Status {
    if (provider_id.is_string()) TSY_TRY(clients::check_client_config_dir(wiring, client));
    if (client == "claude") return clients::apply_claude_code_provider_at_settings_path(wiring, takeover);
    // Codex is written with the binding as renewed now.
    TSY_TRY(read_codex_native_auth_binding(state));
    wiring = client_wiring_state(state);
    TSY_ASSIGN_OR_RETURN(auto noted, note_codex_alias(wiring.codex_home));
    before = std::move(noted);
    return clients::apply_codex_provider(wiring, takeover);
  }();
  if (!applied.ok()) {
    // A refused switch leaves the choice as it was, so later starts do not meet it again.
    store::Settings kept = state.settings.settings;
    put_back_switched_choice(kept, client, earlier);
    if (Status restored = commit_settings(state.settings, std::move(kept)); !restored.ok())
      state.further_error = restored.error();
    return std::move(applied).take_error();
  }
  if (client == "claude") TSY_TRY(clients::sync_claude_desktop_and_save(wiring, state.settings));

  json snapshot = providers_snapshot(state);
  const store::Provider *selected = clients::selected_connection_for(state.settings.settings, client);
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
    if (after.ok() && (after->base_url != before.base_url || (!trace_wanted && after->auth != before.auth)))
      snapshot["warning"] = kRestartCodexSession;
  }
  return snapshot;
}

Result<json> repair_client_provider_switch(Dadod &state, const json &params) {
  const std::string client(base::json_text_member(params, "client"));
  if (!is_builtin_client_key(client)) return fail(kNoRepairForClient);
  const store::Settings &settings = state.settings.settings;
  json provider_id;
  if (const json *given = base::json_member(params, "providerId"); given != nullptr) {
    if (!given->is_null() && !given->is_string()) return fail(kRepairConnectionMissing);
    provider_id = *given;
  } else if (const json *mode = extras_member(settings, preferred_mode_key(client)); !(mode && *mode == "official")) {
    provider_id = base::json_member_or_null(settings.selected, client);
  }
  if (!provider_id.is_null() &&
      (!provider_id.is_string() || store::find_connection(settings, provider_id.get_ref<const std::string &>()) == nullptr))
    return fail(kRepairConnectionMissing);

  if (state.gateway) {
    const clients::ClientWiringState wiring = client_wiring_state(state);
    TSY_ASSIGN_OR_RETURN(auto rewritten, repair_gateway_takeover(state, wiring, client));
    if (provider_id == base::json_member_or_null(settings.selected, client)) {
      if (!rewritten && client_config_file_exists(wiring, client))
        TSY_TRY(apply_selected_to_client(state, wiring, client, true));
      return providers_snapshot(state);
    }
  }
  // The connection found above goes along, so a repair never falls back to the login.
  json switch_params = params.is_object() ? params : json::object();
  switch_params["providerId"] = provider_id;
  switch_params["takeOverExternalConfig"] = true;
  return dispatch_pilot_method(state, "switchClientProvider", json::array({switch_params}));
}

Result<json> toggle_client(Dadod &state, const json &client_id) {
  if (!client_id.is_string() || client_id.get_ref<const std::string &>().empty()) return fail(kInvalidClientId);
  const std::string &id = client_id.get_ref<const std::string &>();
  if (gateway::is_model_client_id(id)) return toggle_model_client(state, id);
  if (id == "claude-cli") return toggle_builtin_client(state, "claude");
  if (id == "codex-cli") return toggle_builtin_client(state, "codex");
  return fail(kInvalidClientId);
}

}  // namespace tessary::core
