#pragma once
// Price blocks (US dollars per million tokens) made from the public catalog's cost
// objects, the choice of the reference price among a canonical model's catalog
// entries, and the helpers for price tiers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::catalog {

// Price members of a cost object (snake_case) and of a price rule (camelCase); the
// first six are the ones a provider's model list may carry.
inline constexpr std::array<std::pair<const char *, const char *>, 8> kPriceMembers{{
    {"input", "input"},
    {"output", "output"},
    {"cache_read", "cacheRead"},
    {"cache_write", "cacheWrite"},
    {"cache_write_1h", "cacheWrite1h"},
    {"reasoning", "reasoning"},
    {"input_audio", "inputAudio"},
    {"output_audio", "outputAudio"},
}};

// {input, output, cacheRead, cacheWrite, cacheWrite1h, reasoning, inputAudio,
// outputAudio} from a catalog cost object; only finite, non-negative numbers are
// copied, and there is no block unless both input and output were.
std::optional<nlohmann::json> price_from_catalog_cost(const nlohmann::json &cost);

// One public-catalog model that maps to a canonical model id.
struct PriceCandidate {
  std::string provider_id;  // provider key as the catalog spells it
  std::string model_key;    // model key as the catalog spells it
  const nlohmann::json *model = nullptr;
};

// The candidate whose price stands for the canonical model: candidates with priority
// 99 or without a price block are dropped; the rest are ordered by priority, then the
// vendor's own provider before resellers of the same priority, then model key. Null
// when no candidate is usable.
const PriceCandidate *next_reference_price_candidate(const std::vector<PriceCandidate> &candidates,
                                                     std::string_view canonical_model_id);

// A validated tier's first prompt size.
std::uint64_t tier_from_input_tokens(const nlohmann::json &tier);
// The tier's "fromInputTokens" when it is an unsigned integer.
std::optional<std::uint64_t> optional_tier_start(const nlohmann::json &tier);
// Stable sort by start; tiers without a start come first.
void sort_tiers(std::vector<nlohmann::json> &tiers);

}  // namespace tessary::catalog
