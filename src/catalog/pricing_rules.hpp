#pragma once
// The catalog price rules in force: the valid rules of the pricing cache written by
// the metadata refresh, or the embedded rules when the cache holds none.
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

inline constexpr const char *kPricingCacheFile = "pricing-cache/models-dev-pricing.json";

// A JSON array of price rules; never fails (an unusable source counts as empty).
nlohmann::json load_catalog_pricing_rules(const std::filesystem::path &data_dir);

}  // namespace tessary::catalog
