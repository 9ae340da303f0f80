#pragma once
// Completion of a connection's model directory entry: each capability from the public
// catalog, else from Codex's own report, else a fixed fallback, with the source of
// every value; and the model's official protocols from the embedded catalogs.
#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// `document` is the capability document in use (only whether it has a "modelsDev"
// array matters here); `catalog_capability` is the public catalog's capability
// object for the model ({} when it has none).
nlohmann::json merge_model_capabilities(nlohmann::json entry, const nlohmann::json &document,
                                        const nlohmann::json &catalog_capability);

}  // namespace tessary::catalog
