#pragma once
// Values derived once per process from the embedded plain texts, and the two fixed
// regular expressions. Each accessor builds its value on first use and returns a
// shared, immutable reference.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace tessary::catalog {

// The cache-write policy table, one JSON object per row, in table order.
const std::vector<nlohmann::json> &embedded_cache_write_policies();
// The compatibility catalog; JSON null when its text does not parse.
const nlohmann::json &compatibility_catalog();
// The reference provider list.
const std::vector<std::string> &reference_provider_ids();

// "... model ... has been retired" and friends, case-insensitive.
const re2::RE2 &retired_notice_pattern();
// Ids of embedding, image, video, speech, rerank and 3D models.
const re2::RE2 &non_chat_model_pattern();

}  // namespace tessary::catalog
