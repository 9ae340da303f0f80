#pragma once
// How a service bills prompt-cache writes, from the embedded cache-write policy table,
// and the checks applied to catalog price rules read back from the pricing cache.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// The policy ("input" or "storage") of the first table row for the provider whose
// pattern is empty or matches the lower-cased model id.
std::optional<std::string> cache_write_policy_for(std::string_view provider_id, std::string_view model_id);
// Re-derives the cache-write fields of a public-catalog rule; other rules pass unchanged.
nlohmann::json apply_cache_write_policy(nlohmann::json rule);
// True for a well-formed public-catalog rule (exact match, one token, reference only,
// finite non-negative input and output prices).
bool is_valid_catalog_rule(const nlohmann::json &rule);

}  // namespace tessary::catalog
