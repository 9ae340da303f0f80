#pragma once
// The cost of a trace record in US dollars, frozen into the record as its CostSnapshot.
//
// CostSnapshot (a record's "costSnapshot"):
//   {"version": 1, "atMs", "billingAtMs", "modelId", "priceRule", "tokens", "costUsd",
//    "knownCostUsd", "costComplete", "tokenCostComplete", "storageUnpriced",
//    "unpricedReasons"}
// "costUsd" is set only when the cost is complete; "knownCostUsd" holds what could be
// priced. Nothing here fails: anything unpriceable shows up in "unpricedReasons"
// ("missing_price", "invalid_usage", "incomplete_usage", "missing_storage_duration",
// "incomplete_pricing").
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::trace {

class TracePriceTable;

// What prices one usage: the rule list, the model it is resolved for, and the instant
// (Unix ms) the price is taken at.
struct PricingContext {
  const nlohmann::json &rules;
  std::string_view model;
  std::int64_t billing_ms = 0;
  // The rule `model` resolves to among `rules`, when the caller resolved it already
  // (pricing one record asks for it many times).
  const nlohmann::json *rule = nullptr;
};

// The token cost of a normalised usage under the rule the model resolves to, with
// tiers, short-output and reasoning prices, cache reads and writes and peak hours.
// Nothing when any needed figure or price is missing.
std::optional<double> compute_tiered_cost(const PricingContext &context, const nlohmann::json &usage);

// The tiered cost of only the named members of `usage`: the others count as zero and
// no gaps are reported; `cache_write_override` replaces the cache-write count.
std::optional<double> cost_of_usage_groups(const PricingContext &context, const nlohmann::json &usage,
                                           std::initializer_list<const char *> members,
                                           std::optional<std::uint64_t> cache_write_override = {});

nlohmann::json compute_cost_snapshot(const nlohmann::json &rules, const nlohmann::json &record);
// The same with the model's rule taken from a prepared price table: no scan of the rules.
nlohmann::json compute_table_cost_snapshot(const TracePriceTable &table, const nlohmann::json &record);
// The reasons the snapshot's cost is not complete, in their fixed order.
nlohmann::json cost_completeness(const nlohmann::json &snapshot, const nlohmann::json &usage);
// The snapshot a record is shown and stored with: a frozen one is kept unless it was
// priced by a known-wrong rule or from defaulted usage; others are priced afresh.
nlohmann::json price_record(const nlohmann::json &rules, const nlohmann::json &record);
// The rule the model resolves to among `rules` (a copy), or null.
nlohmann::json price_rule_for(const nlohmann::json &rules, std::string_view model);
// True for a version-1 snapshot priced by a rule that is known to bill cache writes
// wrongly.
bool has_stale_price(const nlohmann::json &snapshot);
// The members of a record that pricing reads.
nlohmann::json pricing_view_of_record(const nlohmann::json &record);

}  // namespace tessary::trace
