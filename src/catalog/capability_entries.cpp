/*
 * Flattens a catalog of providers and their models into one JSON array of capability entries, up
 * to a fixed cap. A cursor finds each provider that has a models object, every model in it is
 * reduced to the facts that could be read, and models that yield none are dropped. Absent or
 * ill-typed fields mostly just leave their key out, so one odd field does not cost the whole
 * model. Both cursor functions keep their place in a position owned by the caller, who starts it
 * at 0 and passes it back unchanged.
 */
#include "catalog/capability_entries.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "catalog/model_ids.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// Returns a reference in either case, to the member or to one shared null, so callers can chain
// lookups and test the JSON type instead of a pointer. The result may point into `object` and must
// not outlive it.
const json &member_or_null(const json &object, const char *name) {
  static const json null_value;
  const json *found = base::json_member(object, name);
  return found != nullptr ? *found : null_value;
}

// Looks for substrings, so a longer name such as "images" counts too. The names must already be
// lower case, as `normalized_string_list` leaves them.
bool mentions_vision(const std::vector<std::string> &modalities) {
  return std::any_of(modalities.begin(), modalities.end(), [](const std::string &m) {
    return m.find("image") != std::string::npos || m.find("pdf") != std::string::npos ||
           m.find("vision") != std::string::npos;
  });
}

// The first JSON array among reasoning_options, reasoning.options, reasoning.effort.
const json *reasoning_option_array(const json &model) {
  const json *options = base::json_member(model, "reasoning_options");
  if (options != nullptr && options->is_array()) return options;
  const json &reasoning = member_or_null(model, "reasoning");
  // The order is a preference: "effort" is read only if "options" is not an array.
  for (const char *name : {"options", "effort"}) {
    const json *found = base::json_member(reasoning, name);
    if (found != nullptr && found->is_array()) return found;
  }
  return nullptr;
}

// Gathers level names from plain strings and from the `values` list of objects, keeping the order
// of first appearance. Options "low" and {"values": ["Low", "high"]} give the levels "low" and
// "high".
void add_levels(json &capability, const json &options) {
  std::vector<std::string> levels;
  const auto append = [&levels](const json &strings) {
    for (auto &name : normalized_string_list(strings))
      if (std::find(levels.begin(), levels.end(), name) == levels.end()) levels.push_back(name);
  };
  for (const auto &element : options) {
    if (element.is_string()) {
      // Wrapped in an array so that a lone string gets the same trimming, lower-casing and length
      // limit as a list.
      append(json::array({element}));
    } else if (element.is_object()) {
      append(member_or_null(element, "values"));
    }
  }
  // The options are also kept as they came, beside the derived levels; `levels` is written even
  // when it is empty.
  capability["reasoningOptions"] = options;
  capability["levels"] = levels;
}

// Sets a key only for what the model states in a usable form. An empty object therefore means that
// nothing is known, which the caller uses to drop the model.
json capability_of(const json &model) {
  json capability = json::object();
  const json &limit = member_or_null(model, "limit");
  if (auto v = positive_count(member_or_null(limit, "context"))) capability["contextWindow"] = *v;
  if (auto v = positive_count(member_or_null(limit, "input"))) capability["maxInputTokens"] = *v;
  if (auto v = positive_count(member_or_null(limit, "output"))) capability["maxOutputTokens"] = *v;
  const json &modalities = member_or_null(model, "modalities");
  const auto input = normalized_string_list(member_or_null(modalities, "input"));
  // Without a usable input list `vision` stays unset, which keeps "unknown" apart from false.
  if (!input.empty()) {
    capability["vision"] = mentions_vision(input);
    capability["inputModalities"] = input;
  }
  const auto output = normalized_string_list(member_or_null(modalities, "output"));
  if (!output.empty()) capability["outputModalities"] = output;
  copy_bool_member(capability, "temperature", member_or_null(model, "temperature"));
  const json &interleaved = member_or_null(model, "interleaved");
  if (interleaved.is_object()) {
    const json &field = member_or_null(interleaved, "field");
    // Only these two field names count as interleaved thinking; an object naming another field
    // sets nothing.
    if (field == "reasoning_content" || field == "reasoning_details") {
      capability["interleavedThinking"] = true;
      capability["interleavedField"] = field;
    }
  }
  copy_bool_member(capability, "reasoning", member_or_null(model, "reasoning"));
  copy_bool_member(capability, "toolCalling", member_or_null(model, "tool_call"));
  copy_bool_member(capability, "structuredOutput", member_or_null(model, "structured_output"));
  // `interleaved` may be an object or a plain boolean. The object form was handled above, and this
  // call acts only on the boolean, so the two cannot overwrite each other.
  copy_bool_member(capability, "interleavedThinking", interleaved);
  if (const json *options = reasoning_option_array(model)) add_levels(capability, *options);
  return capability;
}

}  // namespace

// Keeps the order of first appearance and drops repeats after trimming and lower-casing: [" Text",
// "text", 5] gives ["text"]. A value that is not an array gives an empty list.
std::vector<std::string> normalized_string_list(const json &value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto &element : value) {
    if (!element.is_string()) continue;
    const std::string_view text = base::trim_ascii(element.get_ref<const std::string &>());
    // The limit is in bytes and applies to the trimmed text; longer names are dropped, not cut.
    if (text.empty() || text.size() > 128) continue;
    std::string lowered = base::lower_ascii(text);
    if (std::find(out.begin(), out.end(), lowered) == out.end()) out.push_back(std::move(lowered));
  }
  return out;
}

void copy_bool_member(json &target, std::string_view name, const json &value) {
  if (value.is_boolean()) target[std::string(name)] = value;
}

std::optional<std::uint64_t> positive_count(const json &value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v >= 1 ? std::optional(v) : std::nullopt;
  }
  // Unsigned values were dealt with above, so this branch sees signed ones, where zero and
  // negatives give nothing.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= 1 ? std::optional(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // The upper bound is 2^64 itself, which is let through here and turned into the largest count
    // below.
    if (!std::isfinite(v) || v < 1.0 || v > 18446744073709551616.0) return std::nullopt;
    // As a double this constant rounds to 2^64, so the test catches exactly that value, whose cast
    // would be out of range. Smaller doubles fit and are cut to whole numbers: 4096.9 gives 4096.
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(std::floor(v));
  }
  return std::nullopt;
}

// `position` counts the members already passed, skipped ones included: if the first provider has
// no models and the second has, the second is returned and `position` becomes 2. The catalog must
// not change between calls, or the count points elsewhere.
std::optional<std::string> next_provider_with_models(const json &catalog, std::size_t &position) {
  if (!catalog.is_object()) return std::nullopt;
  auto it = catalog.begin();
  // Clamped because advancing an iterator past the end is undefined; a position beyond the catalog
  // simply finds nothing.
  std::advance(it, static_cast<std::ptrdiff_t>(std::min(position, catalog.size())));
  for (; it != catalog.end(); ++it) {
    ++position;
    const json *models = base::json_member(it.value(), "models");
    if (models != nullptr && models->is_object()) return it.key();
  }
  return std::nullopt;
}

std::optional<std::string> next_metadata_topic(const json &topics, std::size_t &position) {
  if (!topics.is_array()) return std::nullopt;
  while (position < topics.size()) {
    // The position moves on before the test, so unknown topics are not seen again and the next
    // call starts after the one returned.
    const json &topic = topics[position++];
    if (topic == "models" || topic == "capabilities" || topic == "pricing") return topic.get<std::string>();
  }
  return std::nullopt;
}

json capability_entries_from_catalog(const json &catalog) {
  json entries = json::array();
  std::size_t position = 0;
  while (auto provider = next_provider_with_models(catalog, position)) {
    // A const subscript needs keys that exist; the cursor has just found this provider's `models`
    // to be an object.
    const json &models = catalog[*provider]["models"];
    for (auto it = models.begin(); it != models.end(); ++it) {
      const std::string &key = it.key();
      if (key.empty() || key.size() > 512 || !it.value().is_object()) continue;
      const json &model = it.value();
      json capability = capability_of(model);
      if (capability.empty()) continue;
      const json &declared = member_or_null(model, "canonical_model_id");
      // A declared string id wins. Otherwise the id is built from the canonical provider id, a
      // slash and the model key as it stands.
      const std::string canonical = declared.is_string() ? model_lookup_key(declared.get_ref<const std::string &>())
                                                         : canonical_provider_id(*provider) + "/" + key;
      // A computed priority needs a declared id or a reference provider; the rest get 99. Any
      // non-null declaration counts here, even one that is not a string and so was not used for
      // the id.
      const unsigned priority =
          (!declared.is_null() || is_reference_provider(*provider)) ? reference_priority(*provider, canonical) : 99u;
      entries.push_back({{"modelId", model_lookup_key(key)},
                         {"sourceId", *provider + "/" + key},
                         {"providerId", model_lookup_key(*provider)},
                         {"canonicalModelId", canonical},
                         {"aliases", json::array({canonical, last_path_segment(canonical)})},
                         {"referencePriority", priority},
                         {"capability", std::move(capability)}});
      // Checked after each append, so the array stops at exactly the cap and later providers are
      // not visited.
      if (entries.size() >= kMaxCapabilityEntries) return entries;
    }
  }
  return entries;
}

}  // namespace tessary::catalog
