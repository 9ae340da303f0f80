/*
 * Turns a document of providers and models into price rules in two passes. The first flattens the
 * models into entries and records which canonical ids were seen for each lookup key; the second
 * groups entries by canonical id, which needs that record to be complete. Each group gives at most
 * one rule, priced from a single chosen member, while all its members contribute aliases. Entries
 * point into the catalog and groups point into the entry vector, so neither may change until the
 * rules are built.
 */
#include "catalog/catalog_price_rules.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/cache_write_policy.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/model_ids.hpp"
#include "catalog/price_blocks.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// A tier starts at its size plus one, so the greatest possible start is 9007199254740991, which is
// 2^53 - 1 and still exact in a double.
constexpr std::uint64_t kLargestTierSize = 9007199254740990ull;

struct CatalogEntry {
  std::string provider;
  std::string key;
  const json *model;
  std::string canonical;  // empty when none
};

// The largest JSON integer size a tier may declare, or nothing.
std::optional<std::uint64_t> tier_size(const json &element) {
  if (!element.is_object()) return std::nullopt;
  const auto tier = element.find("tier");
  if (tier == element.end() || !tier->is_object()) return std::nullopt;
  const auto type = tier->find("type");
  if (type == tier->end() || *type != "context") return std::nullopt;
  const auto size = tier->find("size");
  if (size == tier->end() || !size->is_number_integer()) return std::nullopt;
  // The two integer kinds are read separately: a value above the int64 range would not survive a
  // signed read, and a negative one has to be compared as signed to fail the lower bound.
  if (size->is_number_unsigned()) {
    const auto v = size->get<std::uint64_t>();
    if (v >= 1 && v <= kLargestTierSize) return v;
    return std::nullopt;
  }
  const auto v = size->get<std::int64_t>();
  if (v >= 1 && static_cast<std::uint64_t>(v) <= kLargestTierSize) return static_cast<std::uint64_t>(v);
  return std::nullopt;
}

// The tier list of a cost object, or nothing when it is absent or any tier fails.
std::optional<json> catalog_tiers(const json &cost, const json &base) {
  const auto tiers = cost.find("tiers");
  if (tiers == cost.end() || !tiers->is_array() || tiers->empty()) return std::nullopt;
  std::vector<json> list;
  // The base price becomes the first tier, starting at 0 tokens, so the list covers requests of
  // any size.
  json first = base;
  first["fromInputTokens"] = std::uint64_t{0};
  list.push_back(std::move(first));
  for (const auto &element : *tiers) {
    const auto size = tier_size(element);
    auto block = price_from_catalog_cost(element);
    // A tier applies above its declared size: size 200000 gives a start of 200001, and a request
    // of exactly 200000 tokens stays in the tier below. One bad tier drops the whole list, and the
    // rule keeps only its flat price.
    if (!size || !block) return std::nullopt;
    (*block)["fromInputTokens"] = *size + 1;
    list.push_back(std::move(*block));
  }
  // Only neighbours are compared for equal starts, so the sort must come first. Two tiers with the
  // same start are ambiguous and drop the list.
  sort_tiers(list);
  for (std::size_t i = 1; i < list.size(); ++i)
    if (tier_from_input_tokens(list[i]) == tier_from_input_tokens(list[i - 1])) return std::nullopt;
  return json(list);
}

// A declared canonical_model_id wins; failing that, a reference provider's model gets
// "provider/key" as its id. Models of other providers keep an empty id, to be resolved by the
// caller through `recorded`. Malformed providers and models are skipped.
std::vector<CatalogEntry> collect_entries(const json &catalog, std::map<std::string, std::set<std::string>> &recorded) {
  std::vector<CatalogEntry> entries;
  if (!catalog.is_object()) return entries;
  for (auto provider = catalog.begin(); provider != catalog.end(); ++provider) {
    if (!provider->is_object()) continue;
    const auto models = provider->find("models");
    if (models == provider->end() || !models->is_object()) continue;
    for (auto model = models->begin(); model != models->end(); ++model) {
      if (!model->is_object()) continue;
      CatalogEntry entry{provider.key(), model.key(), &*model, {}};
      const auto declared = model->find("canonical_model_id");
      if (declared != model->end() && declared->is_string()) {
        entry.canonical = model_lookup_key(declared->get<std::string>());
      } else if (is_reference_provider(entry.provider)) {
        entry.canonical = model_lookup_key(canonical_provider_id(entry.provider) + "/" + entry.key);
      }
      // A set, so several providers naming the same canonical id count once and the key stays
      // unambiguous.
      if (!entry.canonical.empty()) recorded[model_lookup_key(entry.key)].insert(entry.canonical);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// An explicit cacheWrite price takes precedence over any policy. The policy is looked up by the
// provider part of the canonical id, so a model resold elsewhere under "anthropic/..." is treated
// as anthropic's; the entry's own provider is used only when the id has no slash.
void add_cache_write_policy(json &rule, const std::string &canonical, const CatalogEntry &entry) {
  if (rule.contains("cacheWrite")) return;
  const auto slash = canonical.find('/');
  const std::string provider = slash == std::string::npos ? entry.provider : canonical.substr(0, slash);
  if (auto policy = cache_write_policy_for(provider, entry.key)) {
    rule["cacheWritePolicy"] = *policy;
    rule["cacheWritePolicySource"] = "official";
    if (canonical_provider_id(provider) == "volcengine") rule["cacheStorageScope"] = "explicit";
  }
}

}  // namespace

json build_catalog_price_rules(const json &catalog) {
  std::map<std::string, std::set<std::string>> recorded;
  std::vector<CatalogEntry> entries = collect_entries(catalog, recorded);

  // Group by canonical id; an entry without one joins the single canonical id recorded
  // under its lookup key, if there is exactly one.
  std::map<std::string, std::vector<const CatalogEntry *>> groups;
  for (const auto &entry : entries) {
    std::string canonical = entry.canonical;
    if (canonical.empty()) {
      const auto found = recorded.find(model_lookup_key(entry.key));
      if (found == recorded.end() || found->second.size() != 1) continue;
      canonical = *found->second.begin();
    }
    groups[canonical].push_back(&entry);
  }

  json rules = json::array();
  // The map's key order gives the ascending order of canonical ids that callers are promised.
  for (const auto &[canonical, members] : groups) {
    std::vector<PriceCandidate> candidates;
    for (const auto *entry : members) candidates.push_back({entry->provider, entry->key, entry->model});
    const PriceCandidate *chosen = next_reference_price_candidate(candidates, canonical);
    if (chosen == nullptr) continue;
    // Candidates were added in member order, so the chosen one's offset in its vector is also its
    // index in `members`.
    const CatalogEntry &entry = *members[static_cast<std::size_t>(chosen - candidates.data())];
    // Relies on the chosen candidate having a cost that converts to a price: the const lookup
    // needs the key to exist, and the optional is dereferenced unchecked.
    const json &cost = (*entry.model)["cost"];
    json rule = *price_from_catalog_cost(cost);
    if (auto tiers = catalog_tiers(cost, rule)) rule["tiers"] = std::move(*tiers);

    // A set, so spellings shared by several members appear once, in sorted order.
    std::set<std::string> aliases{canonical, last_path_segment(canonical)};
    for (const auto *member : members) aliases.insert(model_lookup_key(member->key));
    const std::string model_id = model_lookup_key(entry.key);
    rule["modelId"] = model_id;
    rule["tokens"] = json::array({model_id});
    rule["match"] = "exact";
    rule["canonicalModelId"] = canonical;
    rule["aliases"] = aliases;
    rule["referencePriority"] = reference_priority(entry.provider, canonical);
    rule["referenceOnly"] = true;
    rule["providerId"] = entry.provider;
    rule["source"] = kPublicCatalogLabel;
    // Follows the canonical id rather than the selling provider; every prefix other than
    // "anthropic/" gets "openai".
    rule["protocol"] = canonical.starts_with("anthropic/") ? "anthropic" : "openai";
    add_cache_write_policy(rule, canonical, entry);
    // Runs last because it works on the finished rule, including the policy just added.
    rules.push_back(apply_cache_write_policy(std::move(rule)));
  }
  return rules;
}

}  // namespace tessary::catalog
