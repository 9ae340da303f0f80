#pragma once
// The account router: for each request on a subscription connection, one usable
// account of the connection account's kind, ordered by the kind's routing policy.
// A conversation stays on the account that served it; accounts cooling down, signed
// out, excluded, already tried or lacking the model are stepped over.
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/routing_state.hpp"
#include "accounts/subscription_routing.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/result.hpp"

namespace tessary::accounts {

using RoutingPolicies = Locked<std::map<std::string, subscription_routing::Policy>>;

// `snapshot` is the accounts snapshot ({"accounts": [{"id", "status", ...}]}); `tried`
// holds the accounts already attempted for this request. The policies' mutex is
// released before the routing state's is taken.
Result<AccountLease> select_subscription_account(const RoutingPolicies &policies,
                                                 const std::shared_ptr<RoutingState> &routing,
                                                 const std::string &connection_account_id,
                                                 const nlohmann::json &snapshot, const std::string &session_key,
                                                 const std::string &model, const std::set<std::string> &tried);

// True when the kind has eligible accounts (connected, allowed by the policy) and
// every one of them is cooling down for exhausted quota.
bool subscription_quota_exhausted(const RoutingPolicies &policies, RoutingState &routing,
                                  const std::string &connection_account_id, const nlohmann::json &snapshot);

// The first entry of `accounts` of the kind with "status" "connected"; null when none.
const nlohmann::json *find_connected_account(const nlohmann::json &accounts, const std::string &kind);
// The first entry whose "id" is `id`; null when none.
const nlohmann::json *find_by_json_id(const nlohmann::json &accounts, const std::string &id);

// The kind's stored policy, or the default one.
subscription_routing::Policy policy_for_kind(const RoutingPolicies &policies, const std::string &kind);

}  // namespace tessary::accounts
