#pragma once
// A connection's model directory: read from its cache file, built from the models
// imported with a client configuration, or fetched from the service's model list
// endpoint, then completed with capabilities, Codex's own view and retirement marks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::catalog {

inline constexpr std::uint64_t kModelListLimitBytes = 8'388'608;

// What model-catalog operations need from the application state, copied out of it.
struct ModelCatalogContext {
  std::filesystem::path data_dir;
  std::filesystem::path codex_home;
  nlohmann::json imported_provider_models;  // settings' "importedProviderModels" (null when absent)
  std::string codex_selected_id;            // connection selected for Codex ("" when none)
  bool gateway_running = false;
  // Set in every prepared fetch: work done without the application lock writes no file.
  bool suppress_writes = false;
};

// A model directory fetch prepared under the application lock and run without it.
struct PreparedModelFetch {
  ModelCatalogContext context;
  std::optional<nlohmann::json> connection;  // a copy of the connection; none when deleted
  bool refresh = false;
  // The request expected the connection selected for Codex ("fetchModels").
  bool expects_codex_selection = false;
  std::string codex_selection;              // the "codex" selection when prepared
  std::uint64_t capability_generation = 0;  // marks of the state when prepared
  std::uint64_t model_cache_repairs = 0;
  // Cancels the network request of the fetch (a background refresh at shutdown).
  std::stop_token cancel;
};

// The directory of the prepared connection (cache, imported models or the network).
Result<nlohmann::json> fetch_connection_models(const PreparedModelFetch &prepared);
Result<nlohmann::json> fetch_provider_catalog(const PreparedModelFetch &prepared);
// GET <url> and map the array under `list_key` to directory entries.
Result<nlohmann::json> fetch_remote_model_list(const std::string &url, std::string_view list_key,
                                               const nlohmann::json &connection, std::stop_token cancel = {});
std::optional<nlohmann::json> provider_model_entry(const nlohmann::json &element, const nlohmann::json &connection);
std::vector<std::string> parse_protocol_list(const nlohmann::json &value);
// Folds later duplicates into the first entry of the same id and sorts by id.
nlohmann::json merge_directory_entries(const nlohmann::json &entries);
Result<nlohmann::json> read_connection_models_cache(const ModelCatalogContext &context,
                                                    const nlohmann::json &connection);
Status write_connection_models_cache(const ModelCatalogContext &context, const nlohmann::json &connection,
                                     const nlohmann::json &entries);
// The entries with "codexContextWindow", "codexCompatibility" and
// "codexContextWindowSource" set from Codex's own models_cache.json.
nlohmann::json read_codex_models_cache(const std::filesystem::path &codex_home, std::string_view codex_api_format,
                                       nlohmann::json entries);
// Re-merges capabilities into every entry with the given capability document.
nlohmann::json merge_directory_capabilities(nlohmann::json entries, const nlohmann::json &document);
nlohmann::json imported_model_entry(std::string_view model_id, const nlohmann::json &connection);
// Codex's models_cache.json "models" array (empty when missing or unusable).
nlohmann::json read_codex_model_list(const std::filesystem::path &codex_home);
// The element of Codex's model list whose "slug" is `id`.
const nlohmann::json *find_codex_model(const nlohmann::json &codex_models, std::string_view id);

}  // namespace tessary::catalog
