/*
 * Turns embedded JSON texts into tables and compiles two patterns, each kept in a function-local
 * static that C++ initialises once even when threads race for the first call. A text that does not
 * parse gives an empty or null value, not an error. The rule matcher keeps no state and works on
 * the rule it is handed.
 */
#include "catalog/plain_catalogs.hpp"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/embedded_data.hpp"

namespace tessary::catalog {

using nlohmann::json;

const std::vector<json> &embedded_cache_write_policies() {
  // The table is fixed at build time and checked by the tests; a text that does not
  // parse would be a build defect, so it simply yields no rows.
  static const std::vector<json> rows = [] {
    std::vector<json> out;
    auto parsed = base::try_parse_json(cache_write_policy_text());
    if (parsed && parsed->is_array())
      for (auto &row : *parsed)
        if (row.is_object()) out.push_back(std::move(row));
    return out;
  }();
  return rows;
}

const json &compatibility_catalog() {
  // Stored whole with no check of its shape, so readers have to test member types themselves.
  static const json catalog = base::try_parse_json(compatibility_catalog_text()).value_or(json());
  return catalog;
}

bool compatibility_rule_matches(const json &rule, std::string_view key) {
  // A missing list, or one that is not an array, simply does not match.
  auto any = [&](const char *list, auto matches) {
    const json *patterns = base::json_member(rule, list);
    if (patterns == nullptr || !patterns->is_array()) return false;
    for (const auto &p : *patterns) {
      // The string test has to precede get_ref, which throws on another type; the view avoids
      // copying the pattern.
      if (p.is_string() && matches(std::string_view(p.get_ref<const std::string &>()))) return true;
    }
    return false;
  };
  // All comparisons regard case, so the key must be in the case the patterns use.
  return any("exact", [&](std::string_view p) { return key == p; }) ||
         any("prefix", [&](std::string_view p) { return key.starts_with(p); }) ||
         any("contains", [&](std::string_view p) { return key.find(p) != std::string_view::npos; });
}

// If this list comes out empty, is_reference_provider still accepts the two ids it names itself.
const std::vector<std::string> &reference_provider_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    auto parsed = base::try_parse_json(reference_provider_list_text());
    if (parsed && parsed->is_array())
      for (const auto &id : *parsed)
        if (id.is_string()) out.push_back(id.get<std::string>());
    return out;
  }();
  return ids;
}

const re2::RE2 &retired_notice_pattern() {
  // The status must follow "model" on the same line with at most 80 characters between: "Model m1
  // has been retired" matches, "retired model" does not.
  static const re2::RE2 pattern(
      R"((?i)\bmodel\b.{0,80}\b(?:has been|was|is now|is) (?:deprecated|retired|discontinued|decommissioned|sunset)\b)");
  return pattern;
}

const re2::RE2 &non_chat_model_pattern() {
  // Anchored at the start, and the family name must end at "-", "_", "." or the end of the id:
  // "embed-v3" matches, "embedder" does not. A vendor prefix or capitals prevent a match.
  static const re2::RE2 pattern(
      R"(^(?:text-embedding|gpt-image|dall-e|embed|embedding|rerank|bge-reranker|sora|veo|imagen|whisper|tts|doubao-(?:embedding|seedream|seedance|seed3d)|hyper3d|hitem3d|qwen\d?(?:\.\d)?-(?:embedding|reranker))(?:[-_.]|$))");
  return pattern;
}

}  // namespace tessary::catalog
