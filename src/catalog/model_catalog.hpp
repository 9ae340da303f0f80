#pragma once
// The embedded model catalog: parsed once, indexed once, shared read-only.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// The catalog parsed; JSON null when it cannot be decompressed or parsed.
const nlohmann::json &parsed_model_catalog();
// The same value, for callers outside the catalog (the command dispatcher).
const nlohmann::json &embedded_model_catalog();

// Key text -> position in parsed_model_catalog; the first entry keeps a key.
struct ModelCatalogIndex {
  std::unordered_map<std::string, std::size_t> by_lookup_key;        // model_lookup_key of every id
  std::unordered_map<std::string, std::size_t> by_normalized;        // normalize_model_id of every id
  std::unordered_map<std::string, std::size_t> by_plain_normalized;  // the same, ids without "/"
};
// Indexes any catalog array (entries that are not objects count with the id "").
ModelCatalogIndex build_model_catalog_index(const nlohmann::json &catalog);
// The index of parsed_model_catalog, built on first use.
const ModelCatalogIndex &model_catalog_index();

enum class CatalogIdSet { all_ids, ids_without_slash };

// The entry for a model id: by lookup key first, then by normalised id in the chosen
// map. Null when the catalog is not an array or nothing is found.
const nlohmann::json *embedded_catalog_entry(std::string_view model_id, CatalogIdSet ids);

}  // namespace tessary::catalog
