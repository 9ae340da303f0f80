/*
 * Finds how a provider bills cache writes for a model and stamps the answer onto price rules, and
 * separately checks the shape of such rules. The lookup scans the embedded table in order, so the
 * first row that fits decides and a specific pattern must stand before a general one. Both rule
 * functions look at the source label: stamping returns other rules untouched, while validation
 * refuses them.
 */
#include "catalog/cache_write_policy.hpp"

#include <cmath>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/plain_catalogs.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

bool is_price(const json &rule, const char *name) {
  const auto it = rule.find(name);
  if (it == rule.end() || !it->is_number()) return false;
  // Zero is a valid price; negative, infinite and NaN values are not.
  const double value = it->get<double>();
  return std::isfinite(value) && value >= 0;
}

}  // namespace

std::optional<std::string> cache_write_policy_for(std::string_view provider_id, std::string_view model_id) {
  const std::string model = base::lower_ascii(model_id);
  for (const auto &row : embedded_cache_write_policies()) {
    if (std::string(base::json_text_member(row, "providerId")) != provider_id) continue;
    const std::string pattern = std::string(base::json_text_member(row, "modelPattern"));
    if (!pattern.empty()) {
      // Compiled only for rows of the right provider; the table is six rows long.
      const re2::RE2 compiled(pattern);
      // A pattern that does not compile is passed over like one that does not match. The match is
      // unanchored, so a pattern may hit anywhere in the id.
      if (!compiled.ok() || !re2::RE2::PartialMatch(model, compiled)) continue;
    }
    return std::string(base::json_text_member(row, "policy"));
  }
  return std::nullopt;
}

json apply_cache_write_policy(json rule) {
  if (!rule.is_object() || base::json_text_member(rule, "source") != kPublicCatalogLabel) return rule;
  // The old fields go before the early return below, so a rule with its own cache-write price does
  // not keep a policy from an earlier pass.
  rule.erase("cacheWritePolicy");
  rule.erase("cacheWritePolicySource");
  const auto cache_write = rule.find("cacheWrite");
  // Any number counts as a stated price, zero included, and makes a policy needless.
  if (cache_write != rule.end() && cache_write->is_number()) return rule;
  std::string model = std::string(base::json_text_member(rule, "modelId"));
  const auto tokens = rule.find("tokens");
  // Without a string `modelId`, the first string in `tokens` stands in for the model; with
  // neither, the lookup runs on an empty id and can still hit a row that has no pattern.
  if (!rule.contains("modelId") || !rule["modelId"].is_string()) {
    model.clear();
    if (tokens != rule.end() && tokens->is_array())
      for (const auto &token : *tokens)
        if (token.is_string()) {
          model = token.get<std::string>();
          break;
        }
  }
  const std::string provider = std::string(base::json_text_member(rule, "providerId"));
  if (auto policy = cache_write_policy_for(provider, base::trim_ascii(model))) {
    rule["cacheWritePolicy"] = *policy;
    rule["cacheWritePolicySource"] = "official";
    if (provider == "volcengine" || provider == "bytedance-seed") rule["cacheStorageScope"] = "explicit";
  }
  return rule;
}

bool is_valid_catalog_rule(const json &rule) {
  if (!rule.is_object()) return false;
  if (base::json_text_member(rule, "match") != "exact") return false;
  if (base::json_text_member(rule, "source") != kPublicCatalogLabel) return false;
  const auto reference_only = rule.find("referenceOnly");
  // Compared as JSON, so only the boolean true passes, not 1 or "true".
  if (reference_only == rule.end() || *reference_only != true) return false;
  const auto tokens = rule.find("tokens");
  if (tokens == rule.end() || !tokens->is_array() || tokens->size() != 1 || !(*tokens)[0].is_string()) return false;
  return is_price(rule, "input") && is_price(rule, "output");
}

}  // namespace tessary::catalog
