/*
 * Supplies the capability document, preferring the cache file and falling back to the snapshot
 * embedded in the program. A cache that is missing, unparsable or not in the current form leads to
 * the fallback, whereas a failure to read it is returned as an error.
 */
#include "catalog/model_capabilities.hpp"

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "catalog/capability_entries.hpp"
#include "catalog/embedded_data.hpp"
#include "store/state_files.hpp"

namespace tessary::catalog {

using nlohmann::json;

namespace {

// A cache in the current form: version 1 and at least one entry with a canonical id.
bool is_current_document(const json &document) {
  if (!document.is_object()) return false;
  const auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer() || *version != 1) return false;
  const auto models = document.find("modelsDev");
  if (models == document.end() || !models->is_array()) return false;
  // One usable entry is enough; the others are not checked, so readers of the document must
  // tolerate malformed entries.
  for (const auto &entry : *models)
    if (entry.is_object() && entry.contains("canonicalModelId") && entry["canonicalModelId"].is_string()) return true;
  return false;
}

Result<json> build_builtin_document() {
  TSY_ASSIGN_OR_RETURN(auto text, load_embedded_capability_snapshot());
  TSY_ASSIGN_OR_RETURN(auto snapshot, base::parse_json(text));
  // A snapshot without a catalog passes null on to the entry builder. The conditional yields a
  // temporary, which the reference keeps alive to the end of the function.
  const json &catalog = snapshot.is_object() && snapshot.contains("catalog") ? (snapshot)["catalog"] : json();
  json version = snapshot.is_object() && snapshot.contains("version") ? (snapshot)["version"] : json();
  return json{{"version", version}, {"modelsDev", capability_entries_from_catalog(catalog)}};
}

}  // namespace

Result<json> builtin_model_capabilities() {
  // The result is kept for the life of the process, a failed load included, so later calls do not
  // retry.
  static const Result<json> document = build_builtin_document();
  return document;
}

Result<json> read_model_capabilities(const std::filesystem::path &data_dir) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(data_dir / kCapabilityCacheFile));
  if (text.has_value()) {
    if (auto document = base::try_parse_json(*text); document && is_current_document(*document)) {
      document->erase("litellm");
      return std::move(*document);
    }
  }
  return builtin_model_capabilities();
}

}  // namespace tessary::catalog
