#pragma once
// Values derived once per process from the embedded plain texts, and the two fixed
// regular expressions. Each accessor builds its value on first use and returns a
// shared, immutable reference.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace re2 {
class RE2;
}

namespace tessary::catalog {

// The cache-write policy table, one JSON object per row, in table order.
const std::vector<nlohmann::json> &embedded_cache_write_policies();
// The compatibility catalog; JSON null when its text does not parse.
const nlohmann::json &compatibility_catalog();
// True when a model rule of the compatibility catalog names `key` through one of its
// "exact", "prefix" or "contains" lists.
bool compatibility_rule_matches(const nlohmann::json &rule, std::string_view key);
// The reference provider list.
const std::vector<std::string> &reference_provider_ids();

// "... model ... has been retired" and friends, case-insensitive.
const re2::RE2 &retired_notice_pattern();
// Ids of embedding, image, video, speech, rerank and 3D models.
const re2::RE2 &non_chat_model_pattern();

}  // namespace tessary::catalog
