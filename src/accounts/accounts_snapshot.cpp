/*
 * Builds one JSON document of the subscription accounts and makes the connection record for a
 * single account. The snapshot first collects the vendor views and the imported API logins. It
 * then drops accounts the settings list as removed, picks the sign-in flow to show, and adds
 * routing data and policies. Its own locks are held in short scopes, and only the last step holds
 * two at once, policies before routing. For a record, the display names are looked up according to
 * the account id, and finish_provider fills in the members that depend on the kind.
 */
#include "accounts/accounts_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "accounts/account_kinds.hpp"
#include "accounts/accounts_messages.hpp"
#include "accounts/claude_sign_in.hpp"
#include "accounts/copilot_sign_in.hpp"
#include "accounts/credentials.hpp"
#include "accounts/cursor_service.hpp"
#include "accounts/grok_sign_in.hpp"
#include "accounts/imported_subscriptions.hpp"
#include "accounts/official_logins.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {

using nlohmann::json;

namespace {

// The snapshot's "routing" object gets one entry for each of these kinds, whether or not a policy
// is stored for it.
constexpr const char *kRoutingKinds[] = {"chatgpt", "chatgpt-official", "claude", "grok", "copilot", "cursor"};

void append_accounts(json &out, const json &view) {
  const json &accounts = base::json_member_or_null(view, "accounts");
  if (accounts.is_array())
    for (const json &account : accounts) out.push_back(account);
}

// Only a JSON true counts. A missing member reads as null and gives false, and so does the number
// 1.
bool installed(const json &view) { return base::json_member_or_null(view, "installed") == true; }

// A cached usage document of an official account may be shown: it is about this
// login, read at most 299 seconds ago (not in the future), and no window has reset.
// `account_key` empty: the caller already matched the document to the login.
bool official_usage_fresh(const json &document, const std::string &account_key, std::uint64_t now) {
  // An empty key skips this comparison, so a caller that has not matched the login itself must
  // pass a non-empty key.
  if (!account_key.empty() && base::json_text_member(document, "accountKey") != account_key) return false;
  const json &checked = base::json_member_or_null(document, "checkedAt");
  if (!checked.is_number()) return false;
  const double checked_at = checked.get<double>();
  // With now = 1000, a reading at 701 is 299 seconds old and passes, while 700 and 1001 are
  // refused. The finite check comes first because every comparison with NaN is false, which would
  // let it through.
  if (!std::isfinite(checked_at) || checked_at > static_cast<double>(now) ||
      static_cast<double>(now) - checked_at > 299)
    return false;
  const json &windows = base::json_member_or_null(document, "windows");
  if (windows.is_array())
    for (const json &window : windows) {
      // One window whose reset time has been reached rejects the whole document, and a reset
      // exactly at now counts as reached. Windows without a numeric "resetsAt" are ignored, so
      // without any reset times the age alone decides.
      const json &resets = base::json_member_or_null(window, "resetsAt");
      if (resets.is_number() && resets.get<double>() <= static_cast<double>(now)) return false;
    }
  return true;
}

// Writes the router's knowledge into one account. The caller must hold routing.mutex, since the
// maps are read here without locking. Usage freshness is settled first because the quota at the
// end depends on it.
void annotate(json &account, const RoutingState &routing, std::uint64_t now) {
  const std::string id(base::json_text_member(account, "id"));
  const bool official = account_provider_kind(id) == "chatgpt-official";
  auto active = routing.active_requests.find(id);
  account["activeRequests"] = active == routing.active_requests.end() ? 0 : active->second;

  // Accounts of other kinds start as fresh and stay so; only official ones have to prove it
  // through one of the two branches below.
  bool usage_fresh = !official;
  if (auto cached = routing.cached_usage.find(id); cached != routing.cached_usage.end()) {
    const std::string key(base::json_text_member(account, "accountKey"));
    // An official account without an "accountKey" is refused here, because passing an empty key on
    // would turn off the login comparison.
    if (official) usage_fresh = !key.empty() && official_usage_fresh(cached->second, key, now);
    if (usage_fresh) {
      account["quotaDetails"] = cached->second;
      account["quotaCached"] = base::json_member_or_null(cached->second, "cached") == true;
    }
  } else if (official) {
    // The official view took it from the usage cache of the data directory, where it
    // was matched to the login already.
    const json *details = base::json_member(account, "quotaDetails");
    // An official account with neither a cached document nor "quotaDetails" ends up not fresh, so
    // its quota is withheld below.
    usage_fresh = details != nullptr && official_usage_fresh(*details, "", now);
  }
  if (auto error = routing.quota_errors.find(id); error != routing.quota_errors.end())
    account["quotaError"] = error->second;
  // A cooldown that ends exactly at now is already over, and then neither member is written.
  if (auto cooldown = routing.cooldowns.find(id); cooldown != routing.cooldowns.end() && cooldown->second.until > now) {
    account["cooldownUntil"] = cooldown->second.until;
    account["routingStatus"] = cooldown->second.reason;
  }
  if (auto quota = routing.quotas.find(id); quota != routing.quotas.end() && usage_fresh) {
    // In the test below, the check for a later reading must come before the subtraction, which is
    // unsigned and would wrap to a huge age. With now = 1000, a reading at 701 is young and one at
    // 700 is not.
    const Quota &q = quota->second;
    // Less than 300 seconds old; a reading from the future counts as new.
    const bool young = q.checked_at > now || now - q.checked_at < 300;
    // A resets_at of 0 passes as having no reset time to compare. Otherwise the reset must still
    // lie ahead, since the percentage describes the window before it.
    if (young && (q.resets_at == 0 || q.resets_at > now))
      account["quota"] = {
          {"checkedAt", q.checked_at}, {"remainingPercent", q.remaining_percent}, {"resetsAt", q.resets_at}};
  }
}

// The flow of the sign-in begun last, as its vendor's view shows it; for ChatGPT the
// vault's flow, else the vault's last sign-in failure.
json last_flow(const SubscriptionStores &stores, const SignInFlows &flows,
               const std::map<std::string_view, const json *> &views) {
  std::string kind;
  json chatgpt = nullptr;
  {
    // The kind and the ChatGPT flow are copied under one lock so that they belong together. The
    // lock is released before the vault's is taken, so the two are never nested here.
    std::lock_guard lock(flows.mutex);
    kind = flows.last_kind;
    if (auto it = flows.by_kind.find(kChatgptKind); it != flows.by_kind.end())
      chatgpt = {{"id", it->second.id},
                 {"platform", kChatgptKind},
                 {"status", it->second.status},
                 {"error", it->second.error},
                 {"accountId", it->second.account_id}};
  }
  // When the last kind has a view, its flow is the answer even if it is null; the ChatGPT
  // fallbacks are reached only for a kind that is not in the map.
  if (auto view = views.find(kind); view != views.end()) return base::json_member_or_null(*view->second, "flow");
  if (!chatgpt.is_null()) return chatgpt;
  std::lock_guard lock(stores.vault_mutex);
  if (const auto &failure = stores.vault.last_login_failure)
    return {{"id", failure->id}, {"platform", kChatgptKind}, {"status", "failed"}, {"error", failure->error}};
  return nullptr;
}

// A completed sign-in of an account the user removed since is not shown again.
bool flow_of_removed_account(const json &flow, const json &settings) {
  if (base::json_text_member(flow, "status") != "complete") return false;
  const json &removed = base::json_member_or_null(settings, "removedSubscriptionAccounts");
  if (!removed.is_array()) return false;
  const std::string_view account = base::json_text_member(flow, "accountId");
  const std::string_view id = base::json_text_member(flow, "id");
  // Both the account id and the flow id must match, so a completed sign-in of the same account
  // under another flow id is still shown.
  return std::any_of(removed.begin(), removed.end(), [&](const json &entry) {
    return base::json_text_member(entry, "id") == account && base::json_text_member(entry, "flowId") == id;
  });
}

// The members every account's record shares, by the kind of its id.
Result<store::Provider> finish_provider(const SubscriptionStores &stores, store::Provider p,
                                        const std::string &account_id) {
  // The caller has already set display_name and account_label; this adds the rest. A failure to
  // get the base URL ends the call without a record.
  const std::string kind = account_provider_kind(account_id);
  TSY_ASSIGN_OR_RETURN(auto base_url, subscription_base_url(stores, account_id));
  p.id = "subscription-" + account_id;
  p.codex_provider_id = "tessary";
  p.provider_preset = "auto";
  p.base_url = std::move(base_url);
  p.subscription_account_id = account_id;
  if (kind == "cursor") {
    p.adapter = "chat-completions";
    p.codex_api_format = "chat-completions";
  } else if (kind == "claude") {
    p.adapter = "anthropic-messages";
    p.codex_api_format = "responses";
  } else if (kind == "copilot") {
    p.adapter = "auto";
    p.codex_api_format = "chat";
  } else {
    // Covers grok, both ChatGPT kinds and any kind not named above.
    p.adapter = "responses";
    p.codex_api_format = "responses";
  }
  p.claude_models = {{"fable", ""}, {"haiku", ""}, {"opus", ""}, {"sonnet", ""}};
  return p;
}

}  // namespace

bool is_account_listed(const json &settings, const json &account) {
  const std::string_view id = base::json_text_member(account, "id");
  const json &connections = base::json_member_or_null(settings, "connections");
  // Connections are checked before removals, so an account that is both connected and removed
  // stays listed. The test for an empty id keeps an account without one from matching a connection
  // that names no account.
  if (connections.is_array())
    for (const json &connection : connections)
      if (!id.empty() && base::json_text_member(connection, "subscriptionAccountId") == id) return true;
  const json &removed = base::json_member_or_null(settings, "removedSubscriptionAccounts");
  if (!removed.is_array()) return true;
  const std::string_view key = base::json_text_member(account, "accountKey");
  // An entry hides the account only if both members are equal. The same id with a different
  // "accountKey" is listed again.
  return std::none_of(removed.begin(), removed.end(), [&](const json &entry) {
    return base::json_text_member(entry, "id") == id && base::json_text_member(entry, "accountKey") == key;
  });
}

Result<json> subscription_accounts_snapshot(const SubscriptionStores &stores, const SignInFlows &flows,
                                            RoutingState &routing, bool official_installed) {
  json chatgpt;
  {
    // Covers just the building of the view, so the vault is unlocked before the other views are
    // built.
    std::lock_guard lock(stores.vault_mutex);
    chatgpt = chatgpt_accounts_view(stores.vault);
  }
  json official_flow = base::json_member_or_null(sign_in_flows_view(flows), kOfficialKind);
  const json official = official_accounts_view(stores, std::move(official_flow), official_installed);
  const json grok = grok_accounts_view(stores, flows);
  const json claude = claude_accounts_view(stores, flows);
  const json copilot = copilot_accounts_view(stores, flows);
  const json cursor = cursor_accounts_view(stores, flows);
  TSY_ASSIGN_OR_RETURN(auto imported, imported_accounts(stores.data_root));

  TSY_ASSIGN_OR_RETURN(auto settings_text, store::read_state_file(stores.data_root / "settings.json"));
  // Missing, unparsable or non-object settings leave this empty object, which has no removals, so
  // no account is filtered out on their account.
  json settings = json::object();
  if (settings_text.has_value())
    if (std::optional<json> parsed = base::try_parse_json(*settings_text); parsed && parsed->is_object())
      settings = std::move(*parsed);
  // Must run before the settings are used below, because is_account_listed reads "connections"
  // from the result.
  store::lift_older_connections(settings);

  json all = json::array();
  // The ChatGPT view may be a bare array of accounts or an object holding them under "accounts";
  // both forms are accepted.
  if (chatgpt.is_array())
    all = chatgpt;
  else
    append_accounts(all, chatgpt);
  append_accounts(all, official);
  // Imported API logins, unless the same login is listed already.
  const std::uint64_t today = stores.now_seconds();
  for (const imported_subscriptions::Registration &registration : imported) {
    if (registration.kind != "api") continue;
    // At this point the list holds ChatGPT, official and previously added imported accounts. The
    // other vendors are appended after this loop and so are not compared.
    const bool listed = std::any_of(all.begin(), all.end(), [&](const json &account) {
      return base::json_text_member(account, "accountKey") == registration.identity;
    });
    if (!listed) all.push_back(imported_account_view(registration, imported_isolation_root(stores), today));
  }
  for (const json *view : {&grok, &claude, &copilot, &cursor}) append_accounts(all, *view);
  json accounts = json::array();
  for (json &account : all)
    if (is_account_listed(settings, account)) accounts.push_back(std::move(account));

  // The map holds pointers to the local views, which outlive the call. ChatGPT has no entry, which
  // is what sends it to the fallbacks in last_flow.
  json flow = last_flow(
      stores, flows,
      {{kOfficialKind, &official}, {"cursor", &cursor}, {"grok", &grok}, {"copilot", &copilot}, {"claude", &claude}});
  if (flow_of_removed_account(flow, settings)) flow = nullptr;

  json policies = json::object();
  {
    // Keep this order, policies before routing, wherever both locks are needed; taking them the
    // other way round on another thread could deadlock.
    std::lock_guard policies_lock(stores.policies.mutex);
    std::lock_guard routing_lock(routing.mutex);
    // Read once, so that the cooldowns, usage and quotas of all accounts are judged against the
    // same moment.
    const std::uint64_t now = routing.now();
    for (json &account : accounts) annotate(account, routing, now);
    for (const char *kind : kRoutingKinds) {
      auto stored = stores.policies.value.find(kind);
      const subscription_routing::Policy policy =
          stored == stores.policies.value.end() ? subscription_routing::default_policy() : stored->second;
      // Going through text and back yields a plain json value, whichever JSON type
      // serialize_policy returns.
      policies[kind] = json::parse(subscription_routing::serialize_policy(policy).dump());
    }
  }
  return json{{"accounts", std::move(accounts)},
              {"flow", std::move(flow)},
              {"grokInstalled", installed(grok)},
              {"claudeInstalled", installed(claude)},
              {"officialLoginInstalled", installed(official)},
              {"routing", std::move(policies)}};
}

Result<store::Provider> subscription_provider(const SubscriptionStores &stores, const std::string &account_id) {
  const std::string kind = account_provider_kind(account_id);
  store::Provider p;
  // The prefix is tested before the kind, so an imported login is looked up among the
  // registrations and never in the stores below.
  if (account_id.starts_with(kImportedApiPrefix)) {
    TSY_ASSIGN_OR_RETURN(auto registration, find_imported_account(stores.data_root, account_id));
    return imported_provider(stores, registration);
  }
  if (kind == "chatgpt-official") {
    TSY_ASSIGN_OR_RETURN(auto login, official_account_login(stores, account_id));
    const json view = official_account_view_entry(account_id, login);
    p.display_name = std::string(base::json_text_member(view, "label"));
    p.account_label = std::string(base::json_text_member(view, "email"));
  } else {
    // Searches one vendor's list under its own lock and copies the names into p before unlocking.
    // The label argument picks the second name, because Copilot accounts carry a login where the
    // others have an email.
    auto fill = [&](const auto &list, const char *missing, auto label) -> Status {
      std::lock_guard lock(list.mutex);
      for (const auto &account : list.value)
        if (account.id == account_id) {
          p.display_name = account.label;
          p.account_label = label(account);
          return ok_status();
        }
      return fail(missing);
    };
    Status found = ok_status();
    if (kind == "cursor")
      found = fill(stores.cursor, "Cursor 账号不存在", [](const auto &a) { return a.email; });
    else if (kind == "claude")
      found = fill(stores.claude, "Claude 账号不存在", [](const auto &a) { return a.email; });
    else if (kind == "copilot")
      found = fill(stores.copilot, "Copilot 账号不存在", [](const auto &a) { return a.login; });
    else if (kind == "grok")
      found = fill(stores.grok, "Grok 账号不存在", [](const auto &a) { return a.email; });
    else {
      // Any kind not handled above is looked up in the vault. This branch returns its own error,
      // so found stays ok when the account exists.
      std::lock_guard lock(stores.vault_mutex);
      auto it = std::find_if(stores.vault.accounts.begin(), stores.vault.accounts.end(),
                             [&](const Account &a) { return a.id == account_id; });
      if (it == stores.vault.accounts.end()) return fail(kSubscriptionAccountMissing);
      p.display_name = it->label;
      p.account_label = it->email;
    }
    // An account missing from its vendor's list stops here, before any base URL is asked for.
    TSY_TRY(found);
  }
  return finish_provider(stores, std::move(p), account_id);
}

Result<store::Provider> imported_provider(const SubscriptionStores &stores,
                                          const imported_subscriptions::Registration &registration) {
  store::Provider p;
  // The names come straight from the registration, so no store is searched and no lock is taken in
  // this function.
  p.display_name = registration.label;
  p.account_label = registration.email;
  return finish_provider(stores, std::move(p), registration.id);
}

}  // namespace tessary::accounts
