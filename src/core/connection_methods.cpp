/*
 * Saves, deletes, lists and probes the provider connections held in the settings. Saving and
 * deleting both edit a copy of the settings and commit it before anything else is touched, so a
 * failed commit leaves clients and gateway as they were; the answer is then a snapshot built from
 * the committed state. The lookup of clients that use a connection is what blocks a deletion.
 * Probing is split in two: one function checks the arguments and copies what is needed, the other
 * runs on that copy without the application state.
 */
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
#include "clients/claude/claude_provider.hpp"
#include "clients/claude_desktop/claude_desktop_sync.hpp"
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

// Measured in bytes, unlike the name limit below, which counts characters.
constexpr std::size_t kModelNameLimit = 512;
constexpr std::size_t kNameCharacterLimit = 80;

using store::commit_settings;

// ---- providers snapshot --------------------------------------------------------------

bool has_imported_registration(const store::Settings &settings, std::string_view account_id) {
  // A missing or non-array section counts as no registrations, so connections to imported accounts
  // are then left out of the snapshot.
  const json *registrations = extras_member(settings, "importedSubscriptionAccounts");
  if (registrations == nullptr || !registrations->is_array()) return false;
  return std::any_of(registrations->begin(), registrations->end(), [&](const json &registration) {
    return base::json_text_member(registration, "id") == account_id;
  });
}

// An account without a refresh token counts as signed out, and without an open subscription store
// no account is found. The vault has its own mutex, held for the whole search because the accounts
// are read in place.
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
  // Connections without an account and those of other account kinds are listed unconditionally.
  // For the rest the id prefix decides where the account is looked up: imported ones in the
  // settings, others in the vault.
  if (account_id.empty() || accounts::account_provider_kind(account_id) != "chatgpt") return true;
  if (account_id.starts_with(accounts::kImportedApiPrefix))
    return has_imported_registration(state.settings.settings, account_id);
  return vault_has_signed_in_account(state, account_id);
}

// The stored native-auth binding names this connection and its account.
bool settings_has_connection(const store::Provider &connection) {
  // Both ids must match, so a binding recorded for another account of the same connection counts
  // as absent.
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
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->has_credentials || parts->has_query ||
      parts->has_fragment)
    return fail(kInvalidBaseUrl);
  return std::string(url);
}

// The comparison is exact: an empty or differently cased adapter is refused by the caller.
bool known_adapter(std::string_view adapter) {
  return adapter == "responses" || adapter == "auto" || adapter == "chat-completions" ||
         adapter == "anthropic-messages";
}

// The trimmed name when it makes a plain id, else "provider-" and a digest of it; a
// counter is added while the id is taken.
std::string new_connection_id(const store::Settings &settings, const std::string &name) {
  // Needs a non-empty name, since an empty one would pass this test and become an empty id; the
  // caller's name check ensures it.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  // Lowered only for comparing with the two reserved ids: "OpenAI" gets a digest id, while
  // "MyHost" keeps its capitals.
  const std::string lowered = base::lower_ascii(name);
  const std::string base_id =
      plain && lowered != "openai" && lowered != "tessary" ? name : "provider-" + base::sha256_hex(name).substr(0, 12);
  std::string id = base_id;
  // Counting starts at 2 and always extends the base: with "work" and "work-2" taken, the result
  // is "work-3".
  for (int counter = 2; store::find_connection(settings, id) != nullptr; ++counter)
    id = base_id + "-" + std::to_string(counter);
  return id;
}

// Picks the first that applies: a recognised format in the submission, the adapter unless it is
// "auto", the stored format, then "responses". An unrecognised request is ignored, not refused:
// with adapter "auto" and a stored "chat-completions", a request for "other" keeps
// "chat-completions".
std::string codex_api_format_for(const json &submitted, const std::string &adapter, const store::Provider *existing) {
  const std::string_view requested = base::json_text_member(submitted, "codexApiFormat");
  if (requested == "responses" || requested == "chat-completions" || requested == "anthropic-messages")
    return std::string(requested);
  if (adapter != "auto") return adapter;
  if (existing != nullptr && !existing->codex_api_format.empty()) return existing->codex_api_format;
  return "responses";
}

// Absent and non-string members both give nullopt, so callers fall back; an empty string is a
// value and is kept.
std::optional<std::string> string_member(const json &object, std::string_view name) {
  const json *member = base::json_member(object, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

// ---- routines -------------------------------------------------------------------------

json &extras_object(store::Settings &settings, const std::string &key) {
  // Creates the member when it is missing and replaces a value of any other type with an empty
  // object, so callers can write into it directly. The reference points into the given settings
  // and must not outlive them.
  json &member = settings.extras[key];
  if (!member.is_object()) member = json::object();
  return member;
}

// Null means the key is absent. A stored value can still have any JSON type, so callers check it
// before use.
const json *extras_member(const store::Settings &settings, std::string_view key) {
  auto found = settings.extras.find(std::string(key));
  return found == settings.extras.end() ? nullptr : &found->second;
}

bool valid_display_name(std::string_view name) {
  // Checked first because the loop relies on well-formed sequences, both for the control range and
  // for the count.
  if (!base::is_valid_utf8(name)) return false;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are encoded 0xC2 0x80..0x9F.
    if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
    // Continuation bytes are skipped, so a character counts once whatever its length: 80
    // characters of three bytes each make 240 bytes and still pass.
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  return characters >= 1 && characters <= kNameCharacterLimit;
}

json providers_snapshot(Dadod &state) {
  const store::Settings &settings = state.settings.settings;
  const clients::ClientWiringState wiring = client_wiring_state(state);
  json connections = json::array();
  for (const store::Provider &connection : settings.connections) {
    // Hidden connections stay in the settings; they are only left out of this answer.
    if (!connection_listed(state, connection)) continue;
    json entry = store::write_provider(connection);
    const std::string &account_id = connection.subscription_account_id;
    // The two flags are added only where they apply, so a connection without an account carries no
    // codexNativeAuth at all, which differs from false.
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
  // Carries the same value as "selected".
  snapshot["active"] = settings.selected;
  // Null when the settings loaded without a failure, so the key is present either way.
  snapshot["warning"] = state.settings.load_failure() ? json(*state.settings.load_failure()) : json();
  return snapshot;
}

// A selected connection with a non-blank address is enough. Otherwise the takeover found in the
// client's own configuration decides, which is available for Codex and Claude only; a failed check
// counts as not enabled instead of being reported.
bool client_default_enabled(const clients::ClientWiringState &wiring, std::string_view client) {
  const store::Provider *selected = clients::selected_connection_for(wiring.settings, client);
  if (selected != nullptr && !base::trim_ascii(selected->base_url).empty()) return true;
  Result<std::optional<store::Provider>> found = std::optional<store::Provider>();
  if (client == "codex")
    found = clients::check_codex_takeover(wiring);
  else if (client == "claude")
    found = clients::check_claude_takeover(wiring);
  else
    return false;
  return found.ok() && found->has_value() && !base::trim_ascii((*found)->base_url).empty();
}

bool client_enabled(const Dadod &state, std::string_view client) {
  return clients::client_enabled(client_wiring_state(state), client);
}

bool preserve_official_login_enabled(const store::Settings &settings) {
  // Only the JSON boolean true counts; a missing member, null or the string "true" leaves the
  // option off.
  return base::json_member_or_null(settings.codex_enhancements, "preserveOfficialLogin") == true;
}

// Reads the stored settings, so it has to be called after a commit. Without a gateway there is
// nothing to update.
void reapply_gateway_service_switching(Dadod &state) {
  if (!state.gateway) return;
  const std::shared_ptr<gateway::ServiceSwitching> &switching = state.gateway->state()->services().switching;
  // A malformed section keeps the policies the gateway already has; the settings page
  // reports the section itself.
  if (switching) (void)gateway::apply_service_switching(*switching, state.settings.settings);
}

// Gives the labels of clients whose selection or route points at one of the connections, or at a
// subscription connection of the same platform as one of the accounts. Accounts match by platform,
// not by id: passing one account also finds clients using a different account of that platform.
std::vector<std::string> service_switching_clients(const store::Settings &settings,
                                                   const std::vector<std::string> &connection_ids,
                                                   const std::vector<std::string> &account_ids) {
  auto matches = [&](std::string_view id) {
    if (std::find(connection_ids.begin(), connection_ids.end(), id) != connection_ids.end()) return true;
    const store::Provider *connection = store::find_connection(settings, id);
    // Reached only when the id itself was not asked for; a connection without an account has no
    // platform to compare.
    if (connection == nullptr || connection->subscription_account_id.empty()) return false;
    const std::string platform = accounts::account_provider_kind(connection->subscription_account_id);
    return std::any_of(account_ids.begin(), account_ids.end(), [&](const std::string &account) {
      return accounts::account_provider_kind(account) == platform;
    });
  };
  // The set sorts the labels and merges a client found by both passes below into one entry.
  std::set<std::string> names;
  if (settings.selected.is_object())
    for (const auto &[key, value] : settings.selected.items()) {
      // An entry that is not a string names no connection and is skipped, which also keeps get_ref
      // from throwing.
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
  // The type check makes a missing or non-string providerId fail whatever the lookup above
  // returned.
  if (connection == nullptr || provider_id == nullptr || !provider_id->is_string()) return fail(kConnectionMissing);
  // Holds a copy of the connection, so the probe does not depend on the settings staying
  // unchanged.
  ProviderProbeInput input{data_root, *connection, std::nullopt};
  if (const json *model = base::json_member(args, "model"); model != nullptr) {
    if (!model->is_string()) return fail(kInvalidModelName);
    // Length is checked after trimming: 512 bytes of name surrounded by spaces pass, while a name
    // of spaces alone is refused.
    const std::string_view trimmed = base::trim_white_space(model->get_ref<const std::string &>());
    if (trimmed.empty() || trimmed.size() > kModelNameLimit) return fail(kInvalidModelName);
    input.model = std::string(trimmed);
  }
  return input;
}

json probe_connection(const ProviderProbeInput &input) {
  clients::ProbeContext context;
  context.data_dir = input.data_root;
  // The closure owns its copy of the data directory instead of referring to the input.
  context.resolve_protocol = [data_root = input.data_root](const store::Provider &connection, std::string_view model,
                                                           std::string_view fallback) {
    return gateway::resolve_connection_protocol(data_root, connection, model, fallback);
  };
  return clients::probe_provider_connection(context, input.connection, input.model);
}

// ---- saveProvider, deleteProvider ----------------------------------------------------

Result<json> save_provider(Dadod &state, const json &submitted) {
  const std::string name(base::trim_white_space(base::json_text_member(submitted, "displayName")));
  if (!valid_display_name(name)) return fail(kInvalidName);
  TSY_ASSIGN_OR_RETURN(auto base_url, normalised_base_url(base::json_text_member(submitted, "baseUrl")));
  const std::string adapter(base::json_text_member(submitted, "adapter"));
  if (!known_adapter(adapter)) return fail(kInvalidAdapter);

  store::Settings next = state.settings.settings;
  const std::string_view submitted_id = base::json_text_member(submitted, "id");
  // An empty id asks for a new connection. A given id that matches nothing also creates one, under
  // exactly that id.
  const std::string id = submitted_id.empty() ? new_connection_id(next, name) : std::string(submitted_id);
  auto existing_at = std::find_if(next.connections.begin(), next.connections.end(),
                                  [&](const store::Provider &connection) { return connection.id == id; });
  // Points into the copy's connection list, so it is good only until the record is stored below;
  // everything kept from the old connection is read before that.
  const store::Provider *existing = existing_at == next.connections.end() ? nullptr : &*existing_at;
  if (existing != nullptr && !existing->subscription_account_id.empty()) return fail(kSubscriptionManagedElsewhere);

  store::Provider record;
  record.id = id;
  // Once set, this id survives later edits, including a change of the display name.
  record.codex_provider_id =
      existing != nullptr && !existing->codex_provider_id.empty() ? existing->codex_provider_id : id;
  record.display_name = name;
  record.provider_preset = string_member(submitted, "providerPreset").value_or("custom");
  record.base_url = base_url;
  // There is no fallback to the stored token: a submission without one saves it empty. The model
  // below, in contrast, keeps its stored value when the member is absent.
  record.bearer_token = string_member(submitted, "bearerToken").value_or("");
  record.adapter = adapter;
  record.codex_api_format = codex_api_format_for(submitted, adapter, existing);
  record.codex_model =
      string_member(submitted, "codexModel").value_or(existing != nullptr ? existing->codex_model : std::string());
  // The window and the Claude aliases are not read from the submission; an edit carries them over
  // and a new connection starts with zero and empty aliases.
  record.codex_context_window = existing != nullptr ? existing->codex_context_window : 0;
  record.claude_models = existing != nullptr && !existing->claude_models.is_null()
                             ? existing->claude_models
                             : json{{"fable", ""}, {"opus", ""}, {"sonnet", ""}, {"haiku", ""}};
  // Extras are carried over whole, so members this method does not handle survive an edit.
  if (existing != nullptr) record.extras = existing->extras;
  // An edited connection keeps its position in the list; a new one goes to the end.
  if (existing != nullptr)
    *existing_at = std::move(record);
  else
    next.connections.push_back(std::move(record));
  TSY_TRY(commit_settings(state.settings, std::move(next)));

  // Read again from the state because the edited copy was moved into the commit.
  const store::Settings &settings = state.settings.settings;
  if (base::json_member_or_null(settings.selected, "claude") == id) {
    const clients::ClientWiringState wiring = client_wiring_state(state);
    // From here on the connection is already saved, so a failure is answered without undoing the
    // commit. Claude's files are rewritten only when this connection is the one selected for it.
    TSY_TRY(clients::apply_claude_code_provider_at_settings_path(wiring, false));
    TSY_TRY(clients::sync_claude_desktop_and_save(wiring, state.settings));
  }
  // Copilot's models are synced directly only while there is no gateway, and only if the VS Code
  // route uses this connection.
  if (!state.gateway) {
    const json *vscode = clients::stored_client_route(state.settings.settings, "vscode");
    if (vscode != nullptr && base::json_text_member(*vscode, "providerId") == id)
      TSY_TRY(clients::sync_copilot_direct_models(client_wiring_state(state), false));
  }
  return providers_snapshot(state);
}

// An id that matches no connection is not an error: nothing is erased, and the snapshot is
// answered as usual.
Result<json> delete_provider(Dadod &state, const json &id) {
  if (!id.is_string() || id.get_ref<const std::string &>().empty()) return fail(kInvalidConnection);
  const std::string &connection_id = id.get_ref<const std::string &>();
  // No accounts are passed, so only clients using this very connection block the removal, not
  // those on another connection of the same platform.
  const std::vector<std::string> users = service_switching_clients(state.settings.settings, {connection_id}, {});
  if (!users.empty()) {
    std::string message = kConnectionInUse;
    // The labels arrive sorted, so two users read "ChatGPT / Codex、Claude".
    for (std::size_t i = 0; i < users.size(); ++i) message += (i == 0 ? "" : "、") + users[i];
    return fail(message);
  }
  store::Settings next = state.settings.settings;
  std::erase_if(next.connections, [&](const store::Provider &connection) { return connection.id == connection_id; });
  std::set<std::string, std::less<>> configured;
  // Collected after the erase, so the pruning sees only the ids that remain and the settings
  // commit in one step with both changes.
  for (const store::Provider &connection : next.connections) configured.insert(connection.id);
  gateway::prune_service_switching(next, configured);
  TSY_TRY(commit_settings(state.settings, std::move(next)));
  // Must follow the commit, since it takes the policies from the stored settings and not from the
  // copy.
  reapply_gateway_service_switching(state);
  return providers_snapshot(state);
}

}  // namespace tessary::core
