/*
 * Answers the subscription account methods: linking, renaming, removing, signing out and setting
 * the routing policy. An account can leave traces in three places, namely the account stores, the
 * settings, and what the router has learned in memory, and each method updates the ones it
 * concerns. Changes are made on a copy and saved before the copy replaces what is in memory, so a
 * failed write leaves the old value in use. Most methods end by answering with a fresh snapshot of
 * the accounts or providers.
 */
#include "core/subscription_methods.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "accounts/account_kinds.hpp"
#include "accounts/account_operations.hpp"
#include "accounts/accounts_messages.hpp"
#include "accounts/accounts_snapshot.hpp"
#include "accounts/claude_logins.hpp"
#include "accounts/copilot_tokens.hpp"
#include "accounts/cursor_service.hpp"
#include "accounts/grok_logins.hpp"
#include "accounts/imported_subscriptions.hpp"
#include "accounts/native_auth_tokens.hpp"
#include "accounts/off_thread.hpp"
#include "accounts/subscription_routing.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "core/connection_methods.hpp"
#include "gateway/client_route_checks.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/service_switching.hpp"
#include "store/settings_state.hpp"
#include "store/state_files.hpp"

namespace tessary::core {

using nlohmann::json;

namespace {

// The only keys under which a routing policy is stored; `set_subscription_routing` refuses the
// rest.
constexpr std::array<std::string_view, 6> kPlatforms = {"chatgpt", "chatgpt-official", "claude",
                                                        "grok",    "copilot",          "cursor"};
// "fixed" is the one strategy for which the policy's `fixed_account_id` is checked against the
// platform's accounts.
constexpr std::array<std::string_view, 5> kStrategies = {"exhaust", "most-remaining", "reset-soon", "balanced",
                                                         "fixed"};
// Names a list in the settings' extras. Removing an account adds a mark here, and linking that
// account again is refused until a completed sign-in allows the mark to be dropped.
constexpr const char *kRemovedAccounts = "removedSubscriptionAccounts";
constexpr const char *kImportedAccounts = "importedSubscriptionAccounts";

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N> &names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The pointer is borrowed: the state keeps ownership. Missing stores become an ordinary error, so
// callers need no null test of their own.
Result<accounts::SubscriptionStores *> stores_of(Dadod &state) {
  if (!state.subscriptions) return fail(std::string(gateway::kSubscriptionStoreClosed));
  return state.subscriptions.get();
}

Result<json> accounts_snapshot(Dadod &state) {
  TSY_ASSIGN_OR_RETURN(auto stores, stores_of(state));
  // `official_cli` may be empty, so it is tested before it is called; without it the official tool
  // counts as not installed.
  const bool official_installed = state.official_cli && state.official_cli().has_value();
  return accounts::subscription_accounts_snapshot(*stores, *state.sign_in_flows, *state.routing, official_installed);
}

// The router forgets what it learned of the account: its quota, cooldown, models and
// the conversations it served. Leases still held keep counting.
void forget_routing_account(accounts::RoutingState &routing, const std::string &id) {
  // One lock spans all the erasures, so no other holder of the mutex sees an account that is half
  // forgotten.
  std::lock_guard lock(routing.mutex);
  routing.selections.erase(id);
  routing.cooldowns.erase(id);
  routing.quotas.erase(id);
  routing.cached_usage.erase(id);
  routing.quota_errors.erase(id);
  routing.current_account.erase(id);
  routing.account_models.erase(id);
  // These two cannot be erased by the account id alone: here it is the first half of a pair, and
  // in `affinity` it sits inside the value. Both are therefore scanned in full.
  std::erase_if(routing.unsupported_models, [&](const auto &entry) { return entry.first == id; });
  std::erase_if(routing.affinity, [&](const auto &entry) { return entry.second.account_id == id; });
}

// Creates the entry when it is missing and replaces a value of another type with an empty list, so
// the caller can append at once. The reference points into `settings` and must not outlive it.
json &extras_array(store::Settings &settings, const char *key) {
  json &value = settings.extras[key];
  if (!value.is_array()) value = json::array();
  return value;
}

// Drops the entries with this id from the settings' list `key`, when it is one.
void drop_entries_with_id(store::Settings &settings, const char *key, const std::string &id) {
  auto found = settings.extras.find(key);
  if (found == settings.extras.end() || !found->second.is_array()) return;
  json &list = found->second;
  // The whole list is walked, so repeated entries with the id all go. `erase` already returns the
  // next position, which is why only the other branch advances.
  for (auto it = list.begin(); it != list.end();) {
    if (base::json_member_or_null(*it, "id") == id)
      it = list.erase(it);
    else
      ++it;
  }
}

// ---- rename ---------------------------------------------------------------------------

// Changes one account of a list store: a copy is changed and written by the store's
// writer, and only then put in place of the list in memory.
template <class Account, class Save>
Status rename_listed_account(accounts::Locked<std::vector<Account>> &store, const std::string &id,
                             const std::string &label, const char *missing, Save save) {
  // Held through the save as well, so no other change can slip in between the copy and the swap
  // and be overwritten by it.
  std::lock_guard lock(store.mutex);
  std::vector<Account> next = store.value;
  auto found = std::find_if(next.begin(), next.end(), [&](const Account &account) { return account.id == id; });
  if (found == next.end()) return fail(missing);
  found->label = label;
  TSY_TRY(save(next));
  store.value = std::move(next);
  return ok_status();
}

Status rename_store_account(accounts::SubscriptionStores &stores, const std::string &id, const std::string &label) {
  // The id alone tells which store holds the account. Four kinds have list stores, each with its
  // own writer and message; any other kind falls through to the vault below.
  const std::string kind = accounts::account_provider_kind(id);
  if (kind == "cursor")
    return rename_listed_account(stores.cursor, id, label, "Cursor 账号不存在", [&](const auto &next) {
      return accounts::save_cursor_accounts(stores.data_root, next);
    });
  if (kind == "claude")
    return rename_listed_account(stores.claude, id, label, "Claude 账号不存在", [&](const auto &next) {
      return accounts::save_claude_accounts(stores.data_root, next);
    });
  if (kind == "copilot")
    return rename_listed_account(stores.copilot, id, label, "Copilot 账号不存在", [&](const auto &next) {
      return accounts::save_copilot_accounts(stores.data_root / "copilot-accounts.json", next);
    });
  if (kind == "grok")
    return rename_listed_account(stores.grok, id, label, "Grok 账号不存在", [&](const auto &next) {
      return accounts::write_grok_registration(stores.data_root, next);
    });
  // The vault is a structure and not a bare list, so the helper above does not fit, but the steps
  // are the same: copy, change, save, swap, all under one mutex.
  std::lock_guard lock(stores.vault_mutex);
  accounts::Vault next = stores.vault;
  auto found = std::find_if(next.accounts.begin(), next.accounts.end(),
                            [&](const accounts::Account &account) { return account.id == id; });
  if (found == next.accounts.end()) return fail(accounts::kSubscriptionAccountMissing);
  found->label = label;
  TSY_TRY(accounts::save_vault(stores.data_root / "subscription-accounts.json", next));
  stores.vault = std::move(next);
  return ok_status();
}

// ---- routing --------------------------------------------------------------------------

// Every account the policy names must be one of the platform's accounts.
Status check_policy_accounts(accounts::SubscriptionStores &stores, const json &snapshot, const std::string &platform,
                             const accounts::subscription_routing::Policy &policy) {
  std::vector<std::string> named = policy.account_order;
  named.insert(named.end(), policy.excluded_account_ids.begin(), policy.excluded_account_ids.end());
  // The fixed account is checked only under this strategy, so a value left over from it does not
  // get a policy with another strategy refused.
  if (policy.strategy == "fixed") named.push_back(policy.fixed_account_id);
  std::set<std::string> listed;
  for (const json &account : base::json_member_or_null(snapshot, "accounts")) {
    const std::string id(base::json_text_member(account, "id"));
    // An account belongs to the platform by the kind derived from its id. A snapshot without
    // accounts leaves the set empty, and then a policy that names any account is refused.
    if (accounts::account_provider_kind(id) == platform) listed.insert(id);
  }
  std::set<std::string> in_vault;
  // ChatGPT accounts must also be in the vault; one that is listed in the snapshot but kept
  // elsewhere is refused. The mutex is held just long enough to collect the ids.
  if (platform == "chatgpt") {
    std::lock_guard lock(stores.vault_mutex);
    for (const accounts::Account &account : stores.vault.accounts) in_vault.insert(account.id);
  }
  for (const std::string &id : named) {
    if (listed.count(id) == 0 || (platform == "chatgpt" && in_vault.count(id) == 0))
      return fail(kPolicyAccountElsewhere);
  }
  return ok_status();
}

Status store_policy(accounts::SubscriptionStores &stores, const std::string &platform,
                    const accounts::subscription_routing::Policy &policy) {
  // Covers reading, comparing and writing, so two policy changes cannot both start from the same
  // text and lose one another's result.
  std::lock_guard lock(stores.policies.mutex);
  const std::filesystem::path path = stores.data_root / "subscription-routing.json";
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(path));
  // The whole text is compared with the one last remembered. If something else has written the
  // file since, even only its spacing, the change is refused instead of overwriting that work.
  if (text != stores.routing_text) return fail(kRoutingFileChanged);
  json document = json::object();
  if (text.has_value()) {
    auto parsed = base::try_parse_json(*text);
    if (!parsed || !parsed->is_object()) return fail(kRoutingFileChanged);
    document = std::move(*parsed);
  }
  // Merged, not replaced: the entries of other platforms stay, and so do members of this one that
  // the policy does not write. An entry {"note": 1} keeps its note unless `serialize_policy` has a
  // key of that name.
  json &entry = document[platform];
  if (!entry.is_object()) entry = json::object();
  const nlohmann::ordered_json serialized = accounts::subscription_routing::serialize_policy(policy);
  for (const auto &[key, value] : serialized.items()) entry[key] = value;
  const std::string written = base::stored_json(document);
  TSY_TRY(store::replace_file_atomically(path, written));
  // Updated only after the file is written, so memory and disk still match when the write fails.
  // Were the new text not remembered, the next change would be refused as made to a foreign file.
  stores.routing_text = written;
  stores.policies.value[platform] = policy;
  return ok_status();
}

}  // namespace

// Answers with a copy taken under the router's mutex and leaves the notices in place, so asking
// again returns them again.
Result<json> get_subscription_notices(Dadod &state) {
  std::lock_guard lock(state.routing->mutex);
  json notices = json::array();
  for (const json &notice : state.routing->notices) notices.push_back(notice);
  return notices;
}

Result<json> subscription_test_authorization_url(Dadod &state) {
  // The null test comes first because `isolated` is read through the same pointer.
  if (!state.subscriptions || !state.subscriptions->isolated) return fail(kIsolatedAuthorizationUrlOnly);
  TSY_ASSIGN_OR_RETURN(auto url, accounts::pending_authorization_url(*state.sign_in_flows));
  return json(std::move(url));
}

// Links an account that is already in a store to the settings as a connection. An account removed
// earlier needs a fresh sign-in first; a successful link clears its removal mark and what the
// router had learned of it.
Result<json> connect_subscription_account(Dadod &state, const json &account_id) {
  if (!account_id.is_string() || account_id.get_ref<const std::string &>().empty())
    return fail(kInvalidSubscriptionAccount);
  const std::string &id = account_id.get_ref<const std::string &>();
  TSY_ASSIGN_OR_RETURN(auto stores, stores_of(state));

  const auto removed = state.settings.settings.extras.find(kRemovedAccounts);
  const bool was_removed = removed != state.settings.settings.extras.end() && removed->second.is_array() &&
                           std::any_of(removed->second.begin(), removed->second.end(),
                                       [&](const json &entry) { return base::json_member_or_null(entry, "id") == id; });
  if (was_removed) {
    // Linked again only once a sign-in of this very account has completed.
    TSY_ASSIGN_OR_RETURN(auto snapshot, accounts_snapshot(state));
    const json &flow = base::json_member_or_null(snapshot, "flow");
    // Both tests are needed: a completed sign-in of another account must not bring this one back,
    // and neither may one of this account that is still under way.
    if (base::json_member_or_null(flow, "status") != "complete" || base::json_member_or_null(flow, "accountId") != id)
      return fail(kAccountRemovedFromApp);
  }

  TSY_ASSIGN_OR_RETURN(auto record, accounts::subscription_provider(*stores, id));
  // Only when no Codex identity is found for the account is a binding looked up in the stores and
  // kept in the connection's extras. Finding none is no error; the connection is then added
  // without it.
  if (!gateway::codex_auth_identity(client_wiring_state(state), id)) {
    TSY_ASSIGN_OR_RETURN(auto binding, accounts::native_auth_binding_value(*stores, record));
    if (binding.has_value()) record.extras["nativeAuthBinding"] = std::move(*binding);
  }
  forget_routing_account(*state.routing, id);

  store::Settings next = state.settings.settings;
  drop_entries_with_id(next, kRemovedAccounts, id);
  // A connection with this id is kept as it stands and the new record is dropped. The commit below
  // still runs, since the removal mark has to go.
  if (store::find_connection(next, record.id) == nullptr) next.connections.push_back(std::move(record));
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  return providers_snapshot(state);
}

Result<json> rename_subscription_account(Dadod &state, const json &params) {
  const std::string id(base::json_text_member(params, "accountId"));
  const std::string label(base::trim_white_space(base::json_text_member(params, "label")));
  // Checked after trimming, so a label of nothing but spaces is judged as the empty text.
  if (!valid_display_name(label)) return fail(kAccountLabelRule);
  if (accounts::is_official_account_id(id)) return fail(kOfficialLabelFixed);
  TSY_ASSIGN_OR_RETURN(auto stores, stores_of(state));
  // The store comes before the settings, so an account that does not exist fails here with the
  // settings untouched.
  TSY_TRY(rename_store_account(*stores, id, label));

  store::Settings next = state.settings.settings;
  for (store::Provider &connection : next.connections) {
    if (connection.subscription_account_id != id) continue;
    connection.display_name = label;
    TSY_TRY(store::commit_settings(state.settings, std::move(next)));
    // `next` has been moved away by the commit, so going on with the loop would walk a moved-from
    // list. Only the first connection of the account is renamed, and without one nothing is
    // committed.
    break;
  }
  return providers_snapshot(state);
}

// Works on all ids or none: every check runs before the copy of the settings is changed, and one
// commit carries the whole removal. The accounts' own stores are not written here; the marks in
// the settings record the removal.
Result<json> remove_subscription_accounts(Dadod &state, const json &ids) {
  // The loops below take each id as a string reference, which throws for any other JSON type, so
  // the whole list is checked first.
  if (!ids.is_array() || !std::all_of(ids.begin(), ids.end(), [](const json &id) { return id.is_string(); }))
    return fail(kInvalidSubscriptionAccount);
  if (ids.empty()) return fail(kChooseAccountsToRemove);
  TSY_ASSIGN_OR_RETURN(auto snapshot, accounts_snapshot(state));
  const std::string flow_status(base::json_text_member(base::json_member_or_null(snapshot, "flow"), "status"));
  // A sign-in still in progress could complete for one of these accounts while it is being
  // removed, so it has to end first.
  if (flow_status == "waiting" || flow_status == "exchanging") return fail(kFinishSignInFirst);

  const store::Settings &settings = state.settings.settings;
  std::vector<std::string> account_ids;
  std::vector<json> removed_entries;
  for (const json &id_value : ids) {
    const std::string &id = id_value.get_ref<const std::string &>();
    json found;
    for (const json &account : base::json_member_or_null(snapshot, "accounts"))
      if (base::json_member_or_null(account, "id") == id) found = account;
    // A connection whose account is gone from every store is still removable.
    if (found.is_null() && std::any_of(settings.connections.begin(), settings.connections.end(),
                                       [&](const store::Provider &c) { return c.subscription_account_id == id; }))
      found = json{{"id", id}};
    // One unknown id refuses the request as a whole, and nothing has been changed by then.
    if (found.is_null()) return fail(kAccountsChanged);
    account_ids.push_back(id);
    // The mark keeps the id, the account key and the id of the sign-in flow shown at the time. An
    // account known only by its connection has no key, so the empty text is stored.
    removed_entries.push_back(
        json{{"id", id},
             {"accountKey", std::string(base::json_text_member(found, "accountKey"))},
             {"flowId", base::json_member_or_null(base::json_member_or_null(snapshot, "flow"), "id")}});
  }
  std::vector<std::string> connection_ids;
  for (const store::Provider &connection : settings.connections)
    if (std::find(account_ids.begin(), account_ids.end(), connection.subscription_account_id) != account_ids.end())
      connection_ids.push_back(connection.id);
  const std::vector<std::string> users = service_switching_clients(settings, connection_ids, account_ids);
  // Accounts that clients still use are not removed; the error lists those clients, so two of them
  // appear as "A、B" after the message.
  if (!users.empty()) {
    std::string names;
    for (const std::string &name : users) names += (names.empty() ? "" : "、") + name;
    return fail(kSwitchClientsFirst + names);
  }

  store::Settings next = settings;
  for (std::size_t i = 0; i < account_ids.size(); ++i) {
    // Dropping first keeps one mark for each id. With ids ["a", "a"] the second round takes out
    // the mark of the first and adds it again, leaving a single entry.
    drop_entries_with_id(next, kRemovedAccounts, account_ids[i]);
    extras_array(next, kRemovedAccounts).push_back(removed_entries[i]);
    drop_entries_with_id(next, kImportedAccounts, account_ids[i]);
  }
  std::erase_if(next.connections, [&](const store::Provider &connection) {
    return std::find(connection_ids.begin(), connection_ids.end(), connection.id) != connection_ids.end();
  });
  // Collected after the erasure above, so that the service switching is pruned against the
  // connections that remain. Collected before it, the removed ones would still count as
  // configured.
  std::set<std::string, std::less<>> configured;
  for (const store::Provider &connection : next.connections) configured.insert(connection.id);
  gateway::prune_service_switching(next, configured);
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  // Reached only when the commit succeeded, so the gateway is not given choices that the saved
  // settings do not contain.
  reapply_gateway_service_switching(state);
  return providers_snapshot(state);
}

// Takes one of two ways. An imported account is merely unlinked from the settings, which the
// answer states as `revoked` false and `unlinked` true; any other argument, text or not, goes as
// it is to the accounts layer, which does the signing out.
Result<json> sign_out_subscription_account(Dadod &state, const json &argument) {
  TSY_ASSIGN_OR_RETURN(auto stores, stores_of(state));
  if (!argument.is_string() || !accounts::is_imported_account_id(argument.get_ref<const std::string &>())) {
    auto signed_out = accounts::run_to_end_here(
        accounts::sign_out_subscription_accounts(*stores, *state.sign_in_flows, *state.routing, argument));
    if (!signed_out) return fail(std::string(gateway::kSubscriptionStoreClosed));
    return std::move(*signed_out);
  }
  const std::string &id = argument.get_ref<const std::string &>();
  // Checked before the copy is made, so an unlink does not start from settings that have changed
  // underneath.
  TSY_TRY(store::ensure_settings_unchanged(state.settings));
  store::Settings next = state.settings.settings;
  drop_entries_with_id(next, kImportedAccounts, id);
  TSY_TRY(store::commit_settings(state.settings, std::move(next)));
  // Only after the commit: if that fails, the account is still linked and the router keeps what it
  // knows of it.
  forget_routing_account(*state.routing, id);
  return json{{"revoked", false}, {"unlinked", true}};
}

// Checks the policy's form, then its accounts, then the platform and strategy names, and only then
// writes. The answer is a new snapshot, because the one taken for the checks predates the change.
Result<json> set_subscription_routing(Dadod &state, const json &params) {
  const std::optional<accounts::subscription_routing::Policy> policy =
      accounts::subscription_routing::read_policy(base::json_member_or_null(params, "policy"), false);
  if (!policy) return fail(kInvalidAccountPolicy);
  const std::string platform(base::json_text_member(params, "platform"));
  TSY_ASSIGN_OR_RETURN(auto stores, stores_of(state));
  TSY_ASSIGN_OR_RETURN(auto snapshot, accounts_snapshot(state));
  TSY_TRY(check_policy_accounts(*stores, snapshot, platform, *policy));
  // Needed even after the account check, which a policy naming no accounts passes for any
  // platform. Without it `store_policy` would create an entry under an unknown name.
  if (!is_one_of(kPlatforms, platform) || !is_one_of(kStrategies, policy->strategy)) return fail(kInvalidAccountPolicy);
  TSY_TRY(store_policy(*stores, platform, *policy));
  return accounts_snapshot(state);
}

}  // namespace tessary::core
