/*
 * Converts account-routing policies between their structs and JSON. Loading goes from
 * parse_policies, which walks the kinds in the file, to read_policy, which lays the stored members
 * over the defaults. One unreadable policy fails the whole parse, so a caller never receives a
 * partial map.
 */
#include "accounts/subscription_routing.hpp"

#include "accounts/stored_records.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"

namespace tessary::accounts::subscription_routing {

Policy default_policy() { return Policy{}; }

// An ordered_json keeps insertion order, so these assignments fix the order of the keys in the
// output; a plain json object would sort them.
nlohmann::ordered_json serialize_policy(const Policy &policy) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["strategy"] = policy.strategy;
  out["fixedAccountId"] = policy.fixed_account_id;
  out["excludedAccountIds"] = policy.excluded_account_ids;
  out["accountOrder"] = policy.account_order;
  return out;
}

std::optional<Policy> read_policy(const nlohmann::json &value, bool repeated_keys) {
  if (!value.is_object() || repeated_keys) return std::nullopt;
  Policy policy = default_policy();
  const nlohmann::json *member = nullptr;
  // A member that is not found keeps its default, while one that is found must have the right
  // type: {} yields "exhaust", but {"strategy": 5} yields nothing.
  if ((member = base::json_member(value, "strategy")) && !read_text(member, policy.strategy)) return std::nullopt;
  if ((member = base::json_member(value, "fixedAccountId")) && !read_text(member, policy.fixed_account_id))
    return std::nullopt;
  if ((member = base::json_member(value, "excludedAccountIds")) && !read_texts(member, policy.excluded_account_ids))
    return std::nullopt;
  if ((member = base::json_member(value, "accountOrder")) && !read_texts(member, policy.account_order))
    return std::nullopt;
  return policy;
}

Result<std::map<std::string, Policy>> parse_policies(std::string_view text) {
  constexpr const char *kDamaged = "账号策略文件损坏，原文件已保留";
  auto doc = base::parse_json_noting_repeated_keys(text);
  if (!doc || !doc->value.is_object()) return fail(kDamaged);
  std::map<std::string, Policy> policies;
  for (const auto &[kind, value] : doc->value.items()) {
    // The kind is turned into a pointer token first, because a raw "/" inside it would read as a
    // further level and miss the parser's note.
    auto policy = read_policy(value, has_repeated_keys(*doc, "/" + base::json_pointer_token(kind)));
    if (!policy) return fail(kDamaged);
    policies[kind] = std::move(*policy);
  }
  return policies;
}

}  // namespace tessary::accounts::subscription_routing
