/*
 * Completes one model entry from two candidate objects tried in fixed order: the public catalog's
 * capability object, then the entry's own nativeCapabilities. Core fields are settled first and
 * get a fallback when neither candidate has a valid value; vision and inputModalities are then
 * made to agree; optional fields and reasoning levels follow. The steps share the entry and two
 * accumulators, `sources` and `missing`, which are stored in the entry only at the end. Official
 * protocols do not come from the candidates but from the embedded catalogs.
 */
#include "catalog/capability_merge.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/model_catalog.hpp"
#include "catalog/model_ids.hpp"
#include "catalog/plain_catalogs.hpp"
#include "catalog/protocols.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// Holds a reference, so the capability object must outlive the candidate list. The label is what
// ends up in capabilitySources for each field taken from it.
struct Candidate {
  const json &capability;
  std::string label;
};

// Each of these gets an entry in capabilitySources, "fallback" included, and is validated before
// it is accepted.
constexpr std::array<const char *, 8> kCoreCapabilities{"contextWindow",       "maxOutputTokens", "vision",
                                                        "reasoning",           "toolCalling",     "structuredOutput",
                                                        "interleavedThinking", "inputModalities"};
// These have no fallback and no type check: the first candidate that has the member supplies it,
// and without one the entry loses the field.
constexpr std::array<const char *, 11> kOptionalCapabilities{
    "maxInputTokens",    "recommendedContextWindow", "outputModalities",   "temperature",
    "reasoningOptions",  "interleavedField",         "maxReasoningTokens", "adaptiveThinking",
    "minThinkingBudget", "maxThinkingBudget",        "streaming"};

// A value that fails here counts as absent, so the next candidate is tried. For instance, an empty
// inputModalities array or a "vision" given as a string is passed over.
bool valid_core_value(std::string_view name, const json &value) {
  if (name == "contextWindow" || name == "maxOutputTokens") return base::json_positive(&value).has_value();
  if (name == "inputModalities") {
    return value.is_array() && !value.empty() &&
           std::all_of(value.begin(), value.end(), [](const json &v) { return v.is_string(); });
  }
  return value.is_boolean();
}

// merge_core handles vision and inputModalities itself, so the final false serves reasoning,
// structuredOutput and interleavedThinking.
json core_fallback(std::string_view name) {
  if (name == "contextWindow") return 262144;
  if (name == "maxOutputTokens") return 8192;
  if (name == "toolCalling") return true;
  return false;
}

// For each core field the first candidate with a valid value wins and the others are ignored.
// `sources` records the winner's label; a field that falls back is also listed in `missing`.
void merge_core(json &entry, const std::vector<Candidate> &candidates, bool catalog_loaded, json &sources,
                json &missing) {
  const json old_sources = entry.value("capabilitySources", json::object());
  for (const char *name : kCoreCapabilities) {
    const std::string previous = std::string(base::json_text_member(old_sources, name));
    const json *current = base::json_member(entry, name);
    bool taken = false;
    for (const auto &candidate : candidates) {
      const json *value = base::json_member(candidate.capability, name);
      // A value taken from the public catalog earlier survives a merge made while no
      // catalog document is loaded.
      if (value == nullptr && candidate.label == kPublicCatalogLabel && previous == kPublicCatalogLabel &&
          current != nullptr && !catalog_loaded)
        value = current;
      if (value == nullptr || !valid_core_value(name, *value)) continue;
      // `value` may point into this same entry (the kept earlier value), so it is copied before
      // the entry is written.
      const json copy = *value;
      entry[name] = copy;
      sources[name] = candidate.label;
      taken = true;
      break;
    }
    if (taken) continue;
    sources[name] = "fallback";
    missing.push_back(name);
    // These two are removed rather than set to false or an empty list, so that an unknown value
    // stays distinct from a declared one. reconcile_modalities depends on this: an absent vision
    // neither adds nor removes modalities.
    if (std::string_view(name) == "vision" || std::string_view(name) == "inputModalities") {
      entry.erase(name);
    } else {
      entry[name] = core_fallback(name);
    }
  }
}

// Vision decides and the modality list follows. With vision true, ["text"] becomes ["text",
// "image"]; with vision false, ["text", "image", "pdf"] becomes ["text"]. Must run after
// merge_core, whose results and "fallback" marks it reads.
void reconcile_modalities(json &entry, json &sources, json &missing) {
  const bool vision = entry.contains("vision") && entry["vision"] == true;
  if (entry.contains("inputModalities") && entry["inputModalities"].is_array()) {
    json &modalities = entry["inputModalities"];
    if (vision) {
      if (std::find(modalities.begin(), modalities.end(), json("image")) == modalities.end())
        modalities.push_back("image");
    } else if (entry.contains("vision") && entry["vision"] == false) {
      json kept = json::array();
      for (const auto &m : modalities)
        if (m != "image" && m != "pdf" && m != "video") kept.push_back(m);
      modalities = kept;
    }
    // Removing the visual kinds can leave nothing, as with ["image"] and vision false; the list is
    // then ["text"], never empty.
    if (modalities.empty()) modalities = json::array({"text"});
  }
  // Modalities were unknown but vision is known to be true, so the list is derived from it. It is
  // credited to the source of vision and taken off the missing list, since it is no longer a
  // guess.
  if (vision && sources.value("inputModalities", "") == "fallback") {
    entry["inputModalities"] = json::array({"text", "image"});
    sources["inputModalities"] = sources["vision"];
    json kept = json::array();
    for (const auto &name : missing)
      if (name != "inputModalities") kept.push_back(name);
    missing = kept;
  }
}

// Copies member `from` of the first candidate that has it to `to` in the entry. When none has it,
// nothing is touched, so callers erase the target first to avoid keeping a value from an earlier
// merge.
void take_from_first(json &entry, const std::vector<Candidate> &candidates, const char *from, const char *to,
                     json &sources) {
  for (const auto &candidate : candidates) {
    if (const json *value = base::json_member(candidate.capability, from)) {
      const json copy = *value;
      entry[to] = copy;
      sources[to] = candidate.label;
      return;
    }
  }
}

// First matching prefix wins; an empty string means no known vendor. "qwen" has no hyphen, so a
// key such as "qwen3-max" matches too.
std::string vendor_of(const std::string &key) {
  static constexpr std::array<std::pair<const char *, const char *>, 11> prefixes{{
      {"gpt-", "openai"},
      {"chatgpt-", "openai"},
      {"codex-", "openai"},
      {"claude-", "anthropic"},
      {"kimi-", "moonshotai"},
      {"moonshot-", "moonshotai"},
      {"qwen", "alibaba"},
      {"glm-", "zhipuai"},
      {"deepseek-", "deepseek"},
      {"minimax-", "minimax"},
      {"grok-", "xai"},
  }};
  for (const auto &[prefix, vendor] : prefixes)
    if (key.starts_with(prefix)) return vendor;
  return {};
}

// Serves catalog entries, compatibility rules and provider defaults alike, as all three keep their
// list under "protocols". Null stands for a missing entry, a missing member or a non-array.
const json *catalog_protocols(const json *entry) {
  if (entry == nullptr) return nullptr;
  const json *protocols = base::json_member(*entry, "protocols");
  return protocols != nullptr && protocols->is_array() ? protocols : nullptr;
}

// The protocol list of the model from the embedded model catalog, else the
// compatibility rules and defaults of its vendor.
const json *model_protocols(const std::string &id) {
  // The embedded catalog is asked twice: here with the narrower id set, and with all ids only
  // after the vendor's rules and defaults gave nothing.
  if (const json *p = catalog_protocols(embedded_catalog_entry(id, CatalogIdSet::ids_without_slash))) return p;
  const std::string key = last_path_segment(model_lookup_key(id));
  const std::string vendor = vendor_of(key);
  if (!vendor.empty()) {
    const json &compatibility = compatibility_catalog();
    if (const json *rules = base::json_member(compatibility, "modelRules"); rules != nullptr && rules->is_array()) {
      // A matching rule without a protocol array does not end the search; later rules and then the
      // provider defaults still get their turn.
      for (const auto &rule : *rules) {
        const json *providers = base::json_member(rule, "providers");
        if (providers == nullptr || !providers->is_array() ||
            std::find(providers->begin(), providers->end(), json(vendor)) == providers->end() ||
            !compatibility_rule_matches(rule, key))
          continue;
        if (const json *p = catalog_protocols(&rule)) return p;
      }
    }
    if (const json *defaults = base::json_member(compatibility, "providerDefaults");
        defaults != nullptr && defaults->is_array())
      for (const auto &d : *defaults)
        if (base::json_text_member(d, "providerId") == vendor)
          if (const json *p = catalog_protocols(&d)) return p;
  }
  return catalog_protocols(embedded_catalog_entry(id, CatalogIdSet::all_ids));
}

// The old value is erased first, so every early return leaves the entry without officialProtocols.
// It is withheld when protocolsDeclared is true, or when catalogEndpoints is a non-empty list
// lacking "openai"; a missing or empty list does not block it.
void set_official_protocols(json &entry) {
  entry.erase("officialProtocols");
  if (const json *declared = base::json_member(entry, "protocolsDeclared"); declared != nullptr && *declared == true)
    return;
  if (const json *endpoints = base::json_member(entry, "catalogEndpoints");
      endpoints != nullptr && endpoints->is_array() && !endpoints->empty() &&
      std::find(endpoints->begin(), endpoints->end(), json("openai")) == endpoints->end())
    return;
  const json *protocols = model_protocols(std::string(base::json_text_member(entry, "id")));
  if (protocols == nullptr) return;
  json official = json::array();
  std::size_t position = 0;
  while (auto protocol = next_official_protocol(*protocols, position)) official.push_back(*protocol);
  if (!official.empty()) entry["officialProtocols"] = official;
}

}  // namespace

json merge_model_capabilities(json entry, const json &document, const json &catalog_capability) {
  if (!entry.is_object()) entry = json::object();
  // An existing array is kept even when empty; only a missing or non-array value gets the
  // edition's clients.
  if (!entry.contains("clients") || !entry["clients"].is_array()) entry["clients"] = base::edition_native_clients();

  static const json empty = json::object();
  // A copy, so the candidate built from it does not depend on the entry while the entry is being
  // rewritten.
  const json native = entry.value("nativeCapabilities", json::object());
  // The order is the precedence. A non-object is replaced by an empty object, which makes that
  // candidate supply nothing.
  const std::vector<Candidate> candidates{
      {catalog_capability.is_object() ? catalog_capability : empty, std::string(kPublicCatalogLabel)},
      {native.is_object() ? native : empty, "codex"},
  };
  // An empty array still counts as loaded; in that case earlier public catalog values are no
  // longer carried over.
  const json *models = base::json_member(document, "modelsDev");
  const bool catalog_loaded = models != nullptr && models->is_array();

  json sources = json::object();
  json missing = json::array();
  merge_core(entry, candidates, catalog_loaded, sources, missing);
  reconcile_modalities(entry, sources, missing);

  for (const char *name : kOptionalCapabilities) {
    entry.erase(name);
    take_from_first(entry, candidates, name, name, sources);
  }

  // Levels only make sense for a model that reasons, so this reads the merged "reasoning" and has
  // to come after merge_core. Otherwise both fields stay removed.
  entry.erase("reasoningLevels");
  entry.erase("defaultReasoningLevel");
  if (entry.contains("reasoning") && entry["reasoning"] == true) {
    take_from_first(entry, candidates, "levels", "reasoningLevels", sources);
    take_from_first(entry, candidates, "defaultLevel", "defaultReasoningLevel", sources);
  }

  set_official_protocols(entry);
  entry["capabilitySources"] = sources;
  entry["missingCapabilities"] = missing;
  return entry;
}

}  // namespace tessary::catalog
