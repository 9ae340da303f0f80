/*
 * Picks which subscription account serves a request. Selection copies the kind's policy, filters
 * the snapshot down to usable accounts, ranks them with a sort key and returns a lease on the
 * lowest. Cooldowns, quotas, rotation, counters and conversation affinity live in the shared
 * RoutingState, which is read and updated under its mutex so that each choice influences the next.
 * The remaining functions tell whether a kind has run out of quota and look up entries in an
 * accounts array.
 */
#include "accounts/account_selection.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "accounts/account_kinds.hpp"
#include "base/json_members.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;
using subscription_routing::Policy;

constexpr std::uint64_t kAffinityLifetime = 86400;
constexpr std::size_t kAffinityLimit = 4096;

bool contains(const std::vector<std::string> &list, const std::string &value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Falls back to a static empty array, so callers can iterate the returned reference when
// "accounts" is missing or not an array.
const json &accounts_of(const json &snapshot) {
  static const json kNone = json::array();
  const json *accounts = base::json_member(snapshot, "accounts");
  return accounts != nullptr && accounts->is_array() ? *accounts : kNone;
}

// An entry used at 1000 is dropped once now reaches 87400. If more than kAffinityLimit entries
// survive, the whole map is emptied, so those conversations lose their binding and are ranked
// afresh.
void prune_affinity(RoutingState &routing, std::uint64_t now) {
  std::erase_if(routing.affinity,
                [now](const auto &entry) { return entry.second.last_use + kAffinityLifetime <= now; });
  if (routing.affinity.size() > kAffinityLimit) routing.affinity.clear();
}

// The connected accounts of the kind that the policy allows, in snapshot order.
std::vector<std::string> eligible_accounts(const json &snapshot, const std::string &kind, const Policy &policy) {
  std::vector<std::string> out;
  for (const json &entry : accounts_of(snapshot)) {
    const std::string id(base::json_text_member(entry, "id"));
    if (account_provider_kind(id) != kind || base::json_text_member(entry, "status") != "connected") continue;
    // Under "fixed" only the fixed account gets through and the exclusion list is not consulted;
    // other strategies skip the excluded ids.
    if (policy.strategy == "fixed" ? id != policy.fixed_account_id : contains(policy.excluded_account_ids, id))
      continue;
    out.push_back(id);
  }
  return out;
}

// Holds references to the caller's locals, so it must not outlive the selection call that builds
// it.
struct Inputs {
  const Policy &policy;
  const std::string &kind;
  const std::string &connection_account_id;
  const std::string &model;
  const std::set<std::string> &tried;
  std::uint64_t now;
};

bool passes(const RoutingState &routing, const Inputs &in, const std::string &id) {
  if (in.tried.count(id) > 0) return false;
  // A cooldown blocks while until is later than now; at until == now the account is usable again.
  if (auto cooldown = routing.cooldowns.find(id);
      cooldown != routing.cooldowns.end() && cooldown->second.until > in.now)
    return false;
  if (routing.unsupported_models.count({id, in.model}) > 0) return false;
  // The known model list is not consulted for a request without a model, for the connection's own
  // account or under "fixed". The tried, cooldown and unsupported-model checks above still apply
  // to them.
  if (in.model.empty() || id == in.connection_account_id || in.policy.strategy == "fixed") return true;
  auto models = routing.account_models.find(id);
  // An account with no recorded model list is let through; only a recorded list that lacks the
  // model rules it out.
  return models == routing.account_models.end() || models->second.count(in.model) > 0;
}

using SortKey = std::tuple<int, std::uint64_t, std::uint64_t, std::size_t, std::string>;

template <class Map>
std::uint64_t count_in(const Map &map, const std::string &id) {
  auto found = map.find(id);
  return found == map.end() ? 0 : found->second;
}

// (group, value) of one candidate under the policy's strategy.
std::pair<std::uint64_t, std::uint64_t> strategy_key(const RoutingState &routing, const Inputs &in,
                                                     const std::vector<std::string> &order_list, std::size_t position,
                                                     const std::string &id) {
  const Policy &policy = in.policy;
  if (policy.strategy == "balanced") {
    // Without a configured order, the fewest active requests win, then the fewest selections so
    // far.
    if (policy.account_order.empty()) return {count_in(routing.active_requests, id), count_in(routing.selections, id)};
    const std::size_t n = order_list.size();
    std::size_t next = 0;
    if (auto pointer = routing.rotation.find(in.kind); pointer != routing.rotation.end()) {
      auto at = std::find(order_list.begin(), order_list.end(), pointer->second);
      if (at != order_list.end()) next = (static_cast<std::size_t>(at - order_list.begin()) + 1) % n;
    }
    // Distance from the account after the last one chosen. With A, B, C and B chosen last, next is
    // 2, giving A 1, B 2 and C 0, so C leads. If the last choice is not a candidate, next stays 0
    // and the first in order leads.
    return {0, (position + n - next) % n};
  }
  auto quota = routing.quotas.find(id);
  const bool fresh = quota != routing.quotas.end() && quota_is_fresh(quota->second, in.now);
  if (policy.strategy == "most-remaining") {
    if (!fresh) return {1, 0};
    // Inverted because the lowest key wins: 80 percent left gives 20000 and beats 62.5 percent,
    // which gives 37500. Accounts without a fresh quota fall into group 1, behind these.
    return {0, static_cast<std::uint64_t>((100.0 - quota->second.remaining_percent) * 1000.0)};
  }
  if (policy.strategy == "reset-soon") {
    // The earliest upcoming reset wins. Stale, already reset or used-up quotas share group 1 and
    // are separated by position.
    if (fresh && quota->second.resets_at > in.now && quota->second.remaining_percent > 0)
      return {0, quota->second.resets_at};
    return {1, 0};
  }
  // Reached by the other strategies, "fixed" included. With a configured order all tie here, so
  // position decides; otherwise the connection's current account, or its own account if none is
  // recorded, goes first.
  if (!policy.account_order.empty()) return {0, 0};
  auto current = routing.current_account.find(in.connection_account_id);
  const std::string &target = current != routing.current_account.end() ? current->second : in.connection_account_id;
  return {id == target ? 0 : 1, 0};
}

// An unlisted id yields the list's size and so ranks behind every listed one.
std::size_t order_index(const Policy &policy, const std::string &id) {
  auto at = std::find(policy.account_order.begin(), policy.account_order.end(), id);
  return static_cast<std::size_t>(at - policy.account_order.begin());
}

}  // namespace

Policy policy_for_kind(const RoutingPolicies &policies, const std::string &kind) {
  std::lock_guard lock(policies.mutex);
  auto found = policies.value.find(kind);
  return found == policies.value.end() ? subscription_routing::default_policy() : found->second;
}

Result<AccountLease> select_subscription_account(const RoutingPolicies &policies,
                                                 const std::shared_ptr<RoutingState> &routing,
                                                 const std::string &connection_account_id, const json &snapshot,
                                                 const std::string &session_key, const std::string &model,
                                                 const std::set<std::string> &tried) {
  const std::string kind = account_provider_kind(connection_account_id);
  const Policy policy = policy_for_kind(policies, kind);
  const std::uint64_t now = routing->now();

  // Held until return, so concurrent selections cannot rank on the same counters before this one
  // has recorded its choice.
  std::lock_guard lock(routing->mutex);
  prune_affinity(*routing, now);
  const std::string affinity_key = kind + ":" + session_key;
  const Inputs in{policy, kind, connection_account_id, model, tried, now};

  std::vector<std::string> candidates;
  for (const std::string &id : eligible_accounts(snapshot, kind, policy))
    if (passes(*routing, in, id)) candidates.push_back(id);
  if (candidates.empty())
    return fail(policy.strategy == "fixed" ? "固定账号不可用，请重新登录或调整账号策略"
                                           : "此订阅暂无可用账号，请检查登录和套餐用量");

  std::optional<std::string> affinity_account;
  if (!session_key.empty() && !routing->affinity.empty())
    if (auto found = routing->affinity.find(affinity_key); found != routing->affinity.end())
      affinity_account = found->second.account_id;

  std::vector<std::string> order_list = candidates;
  // Stability keeps unlisted accounts in snapshot order, since they all compare equal.
  std::stable_sort(order_list.begin(), order_list.end(), [&](const std::string &a, const std::string &b) {
    return order_index(policy, a) < order_index(policy, b);
  });
  std::vector<SortKey> keys;
  for (std::size_t position = 0; position < order_list.size(); ++position) {
    const std::string &id = order_list[position];
    auto [group, value] = strategy_key(*routing, in, order_list, position, id);
    keys.emplace_back(affinity_account == id ? 0 : 1, group, value, position, id);
  }
  // Tuples compare left to right, so a conversation's previous account, if still a candidate,
  // beats any strategy result. Position is unique, so the id never decides.
  const std::string chosen = std::get<4>(*std::min_element(keys.begin(), keys.end()));

  // Staying on the affinity account leaves the rotation where it was; only a new placement
  // advances it.
  if (policy.strategy == "balanced" && affinity_account != chosen) routing->rotation[kind] = chosen;
  ++routing->active_requests[chosen];
  ++routing->selections[chosen];
  // Rebinds the conversation if it moved and restarts its lifetime either way.
  if (!session_key.empty()) routing->affinity[affinity_key] = Affinity{chosen, now};
  return AccountLease(routing, chosen);
}

bool subscription_quota_exhausted(const RoutingPolicies &policies, RoutingState &routing,
                                  const std::string &connection_account_id, const json &snapshot) {
  const std::string kind = account_provider_kind(connection_account_id);
  // Both mutexes are held from here on, the policies' first; code that nests them must keep this
  // order to avoid deadlock.
  std::lock_guard policies_lock(policies.mutex);
  auto stored = policies.value.find(kind);
  const Policy policy = stored == policies.value.end() ? subscription_routing::default_policy() : stored->second;
  const std::uint64_t now = routing.now();
  std::lock_guard lock(routing.mutex);
  const std::vector<std::string> eligible = eligible_accounts(snapshot, kind, policy);
  // Needed because all_of is true for an empty list, which would report a kind without accounts as
  // exhausted.
  if (eligible.empty()) return false;
  return std::all_of(eligible.begin(), eligible.end(), [&](const std::string &id) {
    auto cooldown = routing.cooldowns.find(id);
    return cooldown != routing.cooldowns.end() && cooldown->second.until > now &&
           cooldown->second.reason == kCooldownQuota;
  });
}

// The result points into the caller's array, so it is valid only while that array lives unchanged.
const json *find_connected_account(const json &accounts, const std::string &kind) {
  if (!accounts.is_array()) return nullptr;
  for (const json &entry : accounts)
    if (account_provider_kind(base::json_text_member(entry, "id")) == kind &&
        base::json_text_member(entry, "status") == "connected")
      return &entry;
  return nullptr;
}

const json *find_by_json_id(const json &accounts, const std::string &id) {
  if (!accounts.is_array()) return nullptr;
  for (const json &entry : accounts)
    if (base::json_text_member(entry, "id") == id) return &entry;
  return nullptr;
}

}  // namespace tessary::accounts
