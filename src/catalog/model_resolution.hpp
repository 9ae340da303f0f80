#pragma once
// Resolution of any spelling of a model id to one entry of a list of capability
// entries or price rules (both carry canonicalModelId, modelId, aliases, tokens and
// referencePriority), by four match passes and a priority tie-break.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// The first pass (exact name or last segment, then with aliases, then compact key,
// then compact key without a release date) that matches decides; among its matches
// the lowest priority wins; different canonical ids at that priority are ambiguous.
// Returns a pointer into `entries`, or null for no match or an ambiguous one.
const nlohmann::json *canonical_model_entry(const nlohmann::json &entries, std::string_view model_id);

}  // namespace tessary::catalog
