#pragma once
// The accounts snapshot: every subscription account of every vendor in one document, as
// the user interface and the gateway's router see them, each annotated with what the
// router knows of it (leases, quota, cooldown), plus the routing policies of each kind.
// Also the connection record that stands for one account when a request is sent to it.
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/imported_subscriptions.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/sign_in_flows.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/result.hpp"
#include "store/settings.hpp"

namespace tessary::accounts {

// False when an entry of "removedSubscriptionAccounts" of `settings` (the settings.json
// document) matches the account's "id" and "accountKey", unless a connection still names
// the account through "subscriptionAccountId".
bool is_account_listed(const nlohmann::json &settings, const nlohmann::json &account);

// {"accounts", "flow", "grokInstalled", "claudeInstalled", "officialLoginInstalled", "routing"}.
// Each view locks its own store only while it copies it; the policies' lock is taken
// before the routing state's. Fails only when settings.json cannot be read.
Result<nlohmann::json> subscription_accounts_snapshot(const SubscriptionStores &stores, const SignInFlows &flows,
                                                      RoutingState &routing, bool official_installed);

// The connection record of one account (its bearer token is set per request).
Result<store::Provider> subscription_provider(const SubscriptionStores &stores, const std::string &account_id);
// The same for an imported API login (its id "subscription-" + the registration's id).
Result<store::Provider> imported_provider(const SubscriptionStores &stores,
                                          const imported_subscriptions::Registration &registration);

}  // namespace tessary::accounts
