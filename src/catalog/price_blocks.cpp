/*
 * Converts catalog cost objects to price blocks, picks the reference candidate and orders tiers.
 * The choice runs the conversion as its test of usability, so the winner's cost is known to yield
 * a block. The result points into the caller's vector. The tier helpers share one reader of the
 * start value and so agree on which tiers have one.
 */
#include "catalog/price_blocks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include "base/json_members.hpp"
#include "catalog/model_ids.hpp"

namespace tessary::catalog {

using nlohmann::json;

std::optional<json> price_from_catalog_cost(const json &cost) {
  if (!cost.is_object()) return std::nullopt;
  json block = json::object();
  for (const auto &[from, to] : kPriceMembers) {
    const auto it = cost.find(from);
    if (it == cost.end() || !it->is_number()) continue;
    const double value = it->get<double>();
    // NaN is not below zero, so it needs the separate finite test. Zero is kept as a real price.
    if (!std::isfinite(value) || value < 0) continue;
    // Copies the JSON number itself, not the double, so an integer stays an integer.
    block[to] = *it;
  }
  if (!block.contains("input") || !block.contains("output")) return std::nullopt;
  return block;
}

const PriceCandidate *next_reference_price_candidate(const std::vector<PriceCandidate> &candidates,
                                                     std::string_view canonical_model_id) {
  const auto slash = canonical_model_id.find('/');
  const std::string vendor =
      canonical_provider_id(slash == std::string_view::npos ? canonical_model_id : canonical_model_id.substr(0, slash));
  const PriceCandidate *best = nullptr;
  std::tuple<unsigned, int, std::string_view> best_rank;
  for (const auto &candidate : candidates) {
    const unsigned priority = reference_priority(candidate.provider_id, canonical_model_id);
    if (priority >= 99 || candidate.model == nullptr) continue;
    const auto cost = candidate.model->find("cost");
    if (cost == candidate.model->end() || !price_from_catalog_cost(*cost)) continue;
    // Priority 0 also covers aliases of the vendor, so the second term separates them: for
    // "alibaba/m1", "alibaba" ranks (0, 0) and "alibaba-cn" ranks (0, 1).
    const std::tuple<unsigned, int, std::string_view> rank{priority, candidate.provider_id == vendor ? 0 : 1,
                                                           candidate.model_key};
    // Strictly less, so the earlier candidate stays on a full tie.
    if (best == nullptr || rank < best_rank) {
      best = &candidate;
      best_rank = rank;
    }
  }
  return best;
}

std::optional<std::uint64_t> optional_tier_start(const json &tier) {
  if (!tier.is_object()) return std::nullopt;
  const auto it = tier.find("fromInputTokens");
  if (it == tier.end()) return std::nullopt;
  return base::json_unsigned(*it);
}

std::uint64_t tier_from_input_tokens(const json &tier) { return optional_tier_start(tier).value_or(0); }

void sort_tiers(std::vector<json> &tiers) {
  std::stable_sort(tiers.begin(), tiers.end(), [](const json &a, const json &b) {
    const auto sa = optional_tier_start(a);
    const auto sb = optional_tier_start(b);
    // Two tiers without a start compare as equal and keep their order. Starts of 200000, none, 0
    // sort to none, 0, 200000.
    if (!sa || !sb) return !sa && sb.has_value();
    return *sa < *sb;
  });
}

}  // namespace tessary::catalog
