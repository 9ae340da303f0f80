/*
 * Reduces one JSON entry to the lookup keys, priority and canonical name used for matching.
 * Members of an unexpected type count as absent, so odd entries yield fewer keys instead of an
 * error.
 */
#include "catalog/model_match.hpp"

#include <nlohmann/json.hpp>

#include "catalog/model_ids.hpp"

namespace tessary::catalog {

using nlohmann::json;

MatchCandidates match_candidates(const json &entry) {
  MatchCandidates out;
  // With no names the entry cannot match, yet the caller still gets a view for its position.
  if (!entry.is_object()) return out;
  std::string name;
  if (const auto id = entry.find("modelId"); id != entry.end() && id->is_string()) {
    name = id->get<std::string>();
  } else if (const auto tokens = entry.find("tokens");
             tokens != entry.end() && tokens->is_array() && !tokens->empty() && (*tokens)[0].is_string()) {
    name = (*tokens)[0].get<std::string>();
  }
  const auto canonical = entry.find("canonicalModelId");
  const bool has_canonical = canonical != entry.end() && canonical->is_string();
  // For example, "acme/m1" without a canonical id is not offered to the bare query "m1".
  out.restricted = !has_canonical && name.find('/') != std::string::npos;

  const auto add = [](std::vector<std::string> &list, const std::string &text) {
    std::string key = model_lookup_key(text);
    if (!key.empty()) list.push_back(std::move(key));
  };
  add(out.primary, name);
  if (has_canonical) add(out.primary, canonical->get<std::string>());
  // Copied once both primary keys are in, so the aliases extend that list.
  out.with_aliases = out.primary;
  if (const auto aliases = entry.find("aliases"); aliases != entry.end() && aliases->is_array())
    for (const auto &alias : *aliases)
      if (alias.is_string()) add(out.with_aliases, alias.get<std::string>());

  if (const auto priority = entry.find("referencePriority"); priority != entry.end() && priority->is_number_integer()) {
    // Values above INT64_MAX are capped, since a plain cast could turn them negative and make them
    // win as the lowest priority.
    out.priority = priority->is_number_unsigned()
                       ? static_cast<std::int64_t>(std::min<std::uint64_t>(priority->get<std::uint64_t>(), INT64_MAX))
                       : priority->get<std::int64_t>();
  }
  out.canonical_name = model_lookup_key(has_canonical ? canonical->get<std::string>() : name);
  return out;
}

}  // namespace tessary::catalog
