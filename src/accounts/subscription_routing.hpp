#pragma once
// The account-routing policy of each account kind, stored in `subscription-routing.json`
// as one JSON object: kind -> Policy {"strategy", "fixedAccountId",
// "excludedAccountIds", "accountOrder"}.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::accounts::subscription_routing {

struct Policy {
  // "exhaust", "most-remaining", "reset-soon", "balanced" or "fixed".
  std::string strategy = "exhaust";
  // The only account "fixed" uses.
  std::string fixed_account_id;
  // Accounts never chosen (ignored by "fixed").
  std::vector<std::string> excluded_account_ids;
  // The user's preferred order of accounts.
  std::vector<std::string> account_order;
};

Policy default_policy();
// The four keys in the order above.
nlohmann::ordered_json serialize_policy(const Policy &policy);
// One stored policy: an object whose missing keys take the defaults; nothing when it is
// not an object, repeats a key or holds a value of the wrong type.
std::optional<Policy> read_policy(const nlohmann::json &value, bool repeated_keys);
// The text of `subscription-routing.json`: the policies by kind, or
// "账号策略文件损坏，原文件已保留".
Result<std::map<std::string, Policy>> parse_policies(std::string_view text);

}  // namespace tessary::accounts::subscription_routing
