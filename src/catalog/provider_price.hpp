#pragma once
// What a connection's own model list says about one model: its price (the provider
// rule), its capabilities, descriptive metadata and feature flags; and the lookup of
// a request's provider price in the connection's cached model directory.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// Object with the members found among providerPrice, providerCapabilities,
// displayName, modelVersion, modelKind, domain, lifecycleStatus, created, taskTypes
// and providerFeatures; {} when the element says nothing usable.
nlohmann::json read_provider_price_block(const nlohmann::json &element);

// An unsigned JSON integer from 1 to 2^53 - 1.
bool is_safe_count(const nlohmann::json &value);
// A non-empty array of strings none of which is blank.
bool is_text_list(const nlohmann::json &value);

// The providerPrice of the model in the connection's cached directory, when the cache
// belongs to the connection's current address, key and adapter.
std::optional<nlohmann::json> provider_price_for_request(const std::filesystem::path &data_dir,
                                                         const nlohmann::json &connection, std::string_view model_id);

}  // namespace tessary::catalog
