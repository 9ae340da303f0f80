#pragma once
// The key that ties a connection's cached files to the connection's address and key,
// and the name of its cached model directory.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::catalog {

// Lowercase hex SHA-256 of the base URL (trimmed, without trailing "/" and without one
// of "/anthropic/v1", "/gemini/v1beta", "/v1" at its end), a NUL, and the trimmed key.
std::string connection_cache_key(const nlohmann::json &connection);

// <data dir>/provider-<first 24 hex digits of SHA-256 of the connection id>-models.json
std::filesystem::path connection_models_cache_path(const std::filesystem::path &data_dir,
                                                   std::string_view connection_id);

// The connection's cached model directory document when it parses and its
// "connectionId" equals the connection's cache key (the adapter is not compared).
// Unreadable or foreign files count as absent.
std::optional<nlohmann::json> read_connection_models_cache(const std::filesystem::path &data_dir,
                                                           const nlohmann::json &connection);

// The parsed document of the connection's model directory file
// (store::cached_json_document: read again only when the file changed); null when it
// is missing, unreadable or not JSON.
std::shared_ptr<const nlohmann::json> connection_models_document(const std::filesystem::path &data_dir,
                                                                 std::string_view connection_id);
// The same document when it passes the checks of read_connection_models_cache, without
// a copy.
std::shared_ptr<const nlohmann::json> shared_connection_models_cache(const std::filesystem::path &data_dir,
                                                                     const nlohmann::json &connection);
// The first element of the document's "entries" whose "id" is `model_id`, without a
// copy (it shares the document's ownership); null when there is none. Each document is
// indexed once, so a lookup does not scan the directory.
std::shared_ptr<const nlohmann::json> indexed_directory_entry(const std::shared_ptr<const nlohmann::json> &document,
                                                              std::string_view model_id);

}  // namespace tessary::catalog
