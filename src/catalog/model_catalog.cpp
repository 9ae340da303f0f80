/*
 * Loads the embedded catalog into a function-local static and answers id lookups through hash maps
 * of array positions. The index is built from that same static, and neither changes afterwards, so
 * positions and returned entry pointers stay valid while the program runs.
 */
#include "catalog/model_catalog.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "catalog/embedded_data.hpp"
#include "catalog/model_ids.hpp"

namespace tessary::catalog {

using nlohmann::json;

const json &parsed_model_catalog() {
  static const json catalog = [] {
    auto text = load_embedded_model_catalog();
    // A failed load is stored as null and not retried; lookups then find nothing.
    if (!text.ok()) return json();
    return base::try_parse_json(*text).value_or(json());
  }();
  return catalog;
}

const json &embedded_model_catalog() { return parsed_model_catalog(); }

ModelCatalogIndex build_model_catalog_index(const json &catalog) {
  ModelCatalogIndex out;
  if (!catalog.is_array()) return out;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const std::string id = std::string(base::json_text_member(catalog[i], "modelId"));
    const std::string normalized = normalize_model_id(id);
    // try_emplace leaves an existing key alone, so of two entries with the same key the earlier
    // one wins.
    out.by_lookup_key.try_emplace(model_lookup_key(id), i);
    out.by_normalized.try_emplace(normalized, i);
    if (id.find('/') == std::string::npos) out.by_plain_normalized.try_emplace(normalized, i);
  }
  return out;
}

const ModelCatalogIndex &model_catalog_index() {
  static const ModelCatalogIndex index = build_model_catalog_index(parsed_model_catalog());
  return index;
}

const json *embedded_catalog_entry(std::string_view model_id, CatalogIdSet ids) {
  const json &catalog = parsed_model_catalog();
  if (!catalog.is_array()) return nullptr;
  const ModelCatalogIndex &index = model_catalog_index();
  // This first step ignores the chosen id set, so an id containing "/" can be found here even with
  // ids_without_slash; the set restricts only the normalised lookup below.
  if (const auto it = index.by_lookup_key.find(model_lookup_key(model_id)); it != index.by_lookup_key.end())
    return &catalog[it->second];
  const auto &map = ids == CatalogIdSet::all_ids ? index.by_normalized : index.by_plain_normalized;
  if (const auto it = map.find(normalize_model_id(model_id)); it != map.end()) return &catalog[it->second];
  return nullptr;
}

}  // namespace tessary::catalog
