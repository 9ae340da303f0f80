// Build-time generator of the model-catalog texts embedded in the executable, made
// from the public model catalog snapshot and the hand-written tables in data/:
//
//   capability-snapshot.json  the capability part of the snapshot
//   pricing-rules.json        one catalog price rule per canonical model id
//   model-catalog.json        the hand-written entries, then one generated entry
//                             (marked "generated": true) per snapshot model of the
//                             services the compatibility catalog knows
//
//   tessary_embed_catalog SNAPSHOT.json DATA_DIR OUT_DIR
//
// A file is rewritten only when its content changes.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/capability_entries.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/catalog_price_rules.hpp"
#include "catalog/model_ids.hpp"
#include "catalog/plain_catalogs.hpp"
#include "file_text.hpp"

namespace {

using tessary::embed::read_file;
using tessary::embed::write_if_changed;

using nlohmann::json;
namespace catalog = tessary::catalog;

// Checks the shape only: ten characters with dashes in the fifth and eighth place, so "2024-05-01"
// passes and "2024-05" does not. The length is tested first, which keeps both index accesses
// within the text.
bool is_calendar_text(const json &value) {
  if (!value.is_string()) return false;
  const auto &s = value.get_ref<const std::string &>();
  return s.size() == 10 && s[4] == '-' && s[7] == '-';
}

// The latest "last_updated" date of the snapshot: the date the snapshot stands for.
std::string snapshot_date(const json &snapshot) {
  // Dates written year first sort as text in calendar order, so `std::max` on strings is enough:
  // "2024-11-02" is greater than "2024-09-30". This starting value is also the result when no
  // model has a usable date.
  std::string latest = "1970-01-01";
  for (const auto &provider : snapshot)
    if (provider.is_object() && provider.contains("models") && provider["models"].is_object())
      for (const auto &model : provider["models"])
        if (model.is_object() && is_calendar_text(model.value("last_updated", json())))
          latest = std::max(latest, model["last_updated"].get<std::string>());
  return latest;
}

// The members of a catalog model that the capability snapshot keeps.
json capability_model(const json &model) {
  static const char *const kept[] = {"canonical_model_id", "name",      "temperature",       "reasoning",
                                     "reasoning_options",  "tool_call", "structured_output", "interleaved"};
  json out = json::object();
  for (const char *name : kept)
    if (model.contains(name)) out[name] = model[name];
  if (model.contains("limit") && model["limit"].is_object()) {
    json limit = json::object();
    for (const char *name : {"context", "input", "output"})
      if (model["limit"].contains(name)) limit[name] = model["limit"][name];
    out["limit"] = limit;
  }
  if (model.contains("modalities") && model["modalities"].is_object()) {
    json modalities = json::object();
    for (const char *name : {"input", "output"})
      if (model["modalities"].contains(name)) modalities[name] = model["modalities"][name];
    out["modalities"] = modalities;
  }
  return out;
}

json capability_snapshot(const json &snapshot, const std::string &date) {
  json providers = json::object();
  // Goes by iterator because the provider and model names are the keys of the objects, which a
  // plain loop over the values would not give.
  for (auto provider = snapshot.begin(); provider != snapshot.end(); ++provider) {
    // A provider without a model table is dropped completely, while one whose table is empty is
    // kept with no models.
    if (!provider->is_object() || !provider->contains("models") || !(*provider)["models"].is_object()) continue;
    json models = json::object();
    for (auto model = (*provider)["models"].begin(); model != (*provider)["models"].end(); ++model)
      if (model->is_object()) models[model.key()] = capability_model(*model);
    providers[provider.key()] = {{"models", models}};
  }
  // The time is derived from the snapshot's own date, not from the clock. The same snapshot thus
  // always gives the same text, and the output file is not rewritten without need.
  return {{"version", 1}, {"fetchedAt", date + "T00:00:00Z"}, {"catalog", providers}};
}

// Protocols of a provider's model: its compatibility rule, else the provider default.
json protocols_for(const json &compatibility, const std::string &provider, const std::string &model_key) {
  const std::string key = catalog::last_path_segment(catalog::model_lookup_key(model_key));
  // The first rule that names the provider and matches the model decides, so the order of the
  // rules in the data matters. A rule without a provider list matches nothing, and a matching rule
  // without protocols gives an empty list rather than the provider default.
  for (const auto &rule : compatibility.value("modelRules", json::array())) {
    const json providers = rule.value("providers", json::array());
    if (std::find(providers.begin(), providers.end(), json(provider)) != providers.end() &&
        catalog::compatibility_rule_matches(rule, key))
      return rule.value("protocols", json::array());
  }
  for (const auto &d : compatibility.value("providerDefaults", json::array()))
    if (d.value("providerId", "") == provider) return d.value("protocols", json::array());
  return json::array();
}

// Picks by a fixed preference, whatever the order in the list: with both "anthropic-messages" and
// "openai-responses" present the result is "responses". An empty list ends up at
// "chat-completions".
std::string codex_protocol(const json &protocols) {
  const auto has = [&](const char *p) {
    return std::find(protocols.begin(), protocols.end(), json(p)) != protocols.end();
  };
  if (has("openai-responses")) return "responses";
  if (has("anthropic-messages")) return "anthropic-messages";
  return "chat-completions";
}

// Capability object of the model catalog made from a capability entry's capability.
json catalog_capability(const json &from) {
  json out = json::object();
  for (const char *name : {"contextWindow", "maxOutputTokens", "vision", "reasoning", "toolCalling", "structuredOutput",
                           "interleavedThinking"})
    if (from.contains(name)) out[name] = from[name];
  static const std::set<std::string> modalities{"text", "image", "pdf", "video", "audio"};
  // Values outside the known set are dropped, and if none is left the member is omitted. The
  // levels below differ: they are written even when the filtered list is empty. In both lists the
  // elements must be strings, because `get` throws on other types.
  if (from.contains("inputModalities")) {
    json kept = json::array();
    for (const auto &m : from["inputModalities"])
      if (modalities.count(m.get<std::string>())) kept.push_back(m);
    if (!kept.empty()) out["inputModalities"] = kept;
  }
  if (from.contains("levels")) {
    static const std::set<std::string> efforts{"none", "minimal", "low", "medium", "high", "xhigh", "max"};
    std::vector<std::string> levels;
    for (const auto &l : from["levels"])
      if (efforts.count(l.get<std::string>())) levels.push_back(l.get<std::string>());
    // Sorted by effort rank, since alphabetical order would put "high" before "low".
    std::stable_sort(levels.begin(), levels.end(),
                     [](const std::string &a, const std::string &b) { return catalog::effort_rank_less(a, b); });
    out["levels"] = levels;
  }
  return out;
}

// Walks the providers in the order of the compatibility data and adds the key of each accepted
// model to `taken`. When two providers offer the same model, the earlier one therefore supplies
// the entry.
json generated_entries(const json &snapshot, const json &compatibility, const std::string &date,
                       std::set<std::string> &taken) {
  json entries = json::array();
  for (const auto &provider_default : compatibility.value("providerDefaults", json::array())) {
    const std::string provider = provider_default.value("providerId", "");
    // This test must come first: `operator[]` on a constant JSON object requires that the key
    // exists.
    if (!snapshot.contains(provider)) continue;
    const json &source = snapshot[provider];
    // A catalog holding just this provider, so that all entries derived from it belong to the
    // provider at hand.
    json one = json::object();
    one[provider] = source;
    const json capability_entries = catalog::capability_entries_from_catalog(one);
    const std::string doc = source.value("doc", "https://models.dev");
    for (const auto &entry : capability_entries) {
      const std::string source_id = entry["sourceId"].get<std::string>();
      // Cuts off the provider name and the one separator character after it. For a provider name
      // of 6 characters the model key starts at position 7.
      const std::string key = source_id.substr(provider.size() + 1);
      // `insert` reports false if the key is already there, either from a hand-written entry or
      // from an earlier provider, and the model is skipped.
      if (!taken.insert(catalog::model_lookup_key(key)).second) continue;
      const json protocols = protocols_for(compatibility, provider, key);
      const json &model = source["models"][key];
      // A missing date becomes null, which fails the calendar check below, so the date of the
      // whole snapshot is used instead.
      const json updated = model.value("last_updated", json());
      entries.push_back({
          {"modelId", key},
          {"vendor", provider_default.value("vendor", provider)},
          {"verifiedAt", is_calendar_text(updated) ? updated.get<std::string>() : date},
          {"sources",
           json::array({{{"label", provider_default.value("vendor", provider) + " models"}, {"url", doc}},
                        {{"label", std::string(catalog::kPublicCatalogLabel)}, {"url", "https://models.dev"}}})},
          {"capability", catalog_capability(entry["capability"])},
          {"protocols", protocols},
          {"claudeOneMillionRoles", json::array()},
          {"codexRecommendedProtocol", codex_protocol(protocols)},
          {"generated", true},
      });
    }
  }
  return entries;
}

}  // namespace

// Returns 2 for a wrong number of arguments, 1 when reading, checking or writing fails, and 0 on
// success, so a build step can stop on any failure.
int main(int argc, char **argv) {
  if (argc != 4) {
    std::cerr << "usage: tessary_embed_catalog SNAPSHOT.json DATA_DIR OUT_DIR\n";
    return 2;
  }
  const std::string data_dir = argv[2];
  const std::string out_dir = argv[3];
  std::string snapshot_text;
  std::string hand_text;
  if (!read_file(argv[1], snapshot_text) || !read_file(data_dir + "/model-catalog.json", hand_text)) {
    std::cerr << "tessary_embed_catalog: cannot read the snapshot or data/model-catalog.json\n";
    return 1;
  }
  // With exceptions turned off, broken JSON gives a discarded value. That is neither an object nor
  // an array, so the type check below catches it together with well-formed input of the wrong
  // kind.
  const json snapshot = json::parse(snapshot_text, nullptr, false);
  json model_catalog = json::parse(hand_text, nullptr, false);
  const json &compatibility = catalog::compatibility_catalog();
  if (!snapshot.is_object() || !model_catalog.is_array() || !compatibility.is_object()) {
    std::cerr << "tessary_embed_catalog: an input is not the expected JSON\n";
    return 1;
  }
  const std::string date = snapshot_date(snapshot);

  std::set<std::string> taken;
  // The hand-written ids are entered before anything is generated, which is what gives them
  // precedence over the snapshot's models.
  for (const auto &entry : model_catalog) taken.insert(catalog::model_lookup_key(entry.value("modelId", "")));
  for (auto &entry : generated_entries(snapshot, compatibility, date, taken)) model_catalog.push_back(std::move(entry));

  // The chain stops at the first failure: files after it are not written, while those before it
  // keep their new content.
  const bool ok =
      write_if_changed(out_dir + "/capability-snapshot.json", capability_snapshot(snapshot, date).dump()) &&
      write_if_changed(out_dir + "/pricing-rules.json", catalog::build_catalog_price_rules(snapshot).dump()) &&
      write_if_changed(out_dir + "/model-catalog.json", model_catalog.dump());
  if (!ok) {
    std::cerr << "tessary_embed_catalog: cannot write into " << out_dir << '\n';
    return 1;
  }
  return 0;
}
