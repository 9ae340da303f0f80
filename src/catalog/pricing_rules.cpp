/*
 * Reads the pricing cache anew on each load and falls back to the embedded rules, which are parsed
 * once per process. Failures in either source turn into an empty array.
 */
#include "catalog/pricing_rules.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/cache_write_policy.hpp"
#include "catalog/embedded_data.hpp"
#include "store/state_files.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// Parsed once; the embedded text never changes within a process.
const json &embedded_rules() {
  static const json rules = [] {
    auto text = load_embedded_pricing_rules();
    if (!text.ok()) return json::array();
    auto parsed = base::try_parse_json(*text);
    return parsed && parsed->is_array() ? std::move(*parsed) : json::array();
  }();
  return rules;
}

// Rules are checked one by one, so an invalid rule is dropped without losing the others, and the
// cache-write policy is applied only to those that pass.
json cached_rules(const std::filesystem::path &data_dir) {
  json kept = json::array();
  auto text = store::read_state_file(data_dir / kPricingCacheFile);
  if (!text.ok() || !text->has_value()) return kept;
  auto document = base::try_parse_json(**text);
  if (!document || !document->is_object()) return kept;
  const json *version = base::json_member(*document, "version");
  // The version must be the integer 2; a document with 2.0 or no version is ignored whole.
  if (version == nullptr || !version->is_number_integer() || *version != 2) return kept;
  const json *rules = base::json_member(*document, "rules");
  if (rules == nullptr || !rules->is_array()) return kept;
  for (const auto &rule : *rules)
    if (is_valid_catalog_rule(rule)) kept.push_back(apply_cache_write_policy(rule));
  return kept;
}

}  // namespace

json load_catalog_pricing_rules(const std::filesystem::path &data_dir) {
  json cached = cached_rules(data_dir);
  // The two sources are not merged: a single valid cached rule replaces the whole embedded set.
  if (!cached.empty()) return cached;
  return embedded_rules();
}

}  // namespace tessary::catalog
