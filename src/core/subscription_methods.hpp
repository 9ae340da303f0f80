#pragma once
// The subscription-account methods of the core dispatcher: the router's notices, the
// test authorization address, linking an account as a connection, renaming, removing
// and routing accounts, and signing out an imported account. They keep the settings in
// step (`connections`, `removedSubscriptionAccounts`, `importedSubscriptionAccounts`);
// the account stores change only through their own writers, file first, memory after.
// Each runs with the application state locked by its caller.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/core_messages.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

// "getSubscriptionNotices": the router's notices [{id, message}], oldest first.
Result<nlohmann::json> get_subscription_notices(Dadod &state);
// "subscriptionTestAuthorizationUrl": the pending sign-in's address, in isolated
// subscription runs only.
Result<nlohmann::json> subscription_test_authorization_url(Dadod &state);
// "connectSubscriptionAccount" with the account id: the providers snapshot.
Result<nlohmann::json> connect_subscription_account(Dadod &state, const nlohmann::json &account_id);
// "renameSubscriptionAccount" with {accountId, label}: the providers snapshot.
Result<nlohmann::json> rename_subscription_account(Dadod &state, const nlohmann::json &params);
// "removeSubscriptionAccounts" with the account ids: the providers snapshot. The
// accounts' logins stay; signing out clears them.
Result<nlohmann::json> remove_subscription_accounts(Dadod &state, const nlohmann::json &ids);
// "signOutSubscriptionAccount" with an account id or {accountId, accountKey}. An imported
// account only loses its registration, no service is asked: {"revoked": false,
// "unlinked": true}. Any other account is signed out by the account services.
Result<nlohmann::json> sign_out_subscription_account(Dadod &state, const nlohmann::json &argument);
// "setSubscriptionRouting" with {platform, policy}: the accounts snapshot.
Result<nlohmann::json> set_subscription_routing(Dadod &state, const nlohmann::json &params);

}  // namespace tessary::core
