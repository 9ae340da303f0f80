#pragma once
// Model directory fetches made without the application lock: the part of the
// application state they depend on, the preparation under the lock, and the late
// application of a fetched directory that refuses results which became stale.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "catalog/connection_models.hpp"
#include "store/settings.hpp"

namespace tessary::catalog {

// The application state as far as model directories need it; guarded by the
// application lock.
struct ModelCatalogState {
  std::filesystem::path data_dir;
  std::filesystem::path codex_home;
  store::Settings settings;
  bool gateway_running = false;
  // Bumped whenever the capability cache is rewritten.
  std::uint64_t capability_generation = 0;
  // Bumped whenever application repair rebuilt the model caches.
  std::uint64_t model_cache_repairs = 0;
};

// The "codex" member of the settings' selection map ("" when it is not a string).
std::string selected_connection(const ModelCatalogState &state, std::string_view client);
// A context with file writes switched on.
ModelCatalogContext model_catalog_context(const ModelCatalogState &state);
// "fetchProviderModels" / "fetchModels" with their arguments; nothing when there is
// nothing to fetch.
Result<std::optional<PreparedModelFetch>> prepare_model_fetch(const ModelCatalogState &state, std::string_view method,
                                                              const nlohmann::json &arguments);
// The connection's cached or imported directory, read with writes switched on.
Result<nlohmann::json> client_models_for_route(const ModelCatalogState &state, const nlohmann::json &connection);
// Applies a directory fetched without the lock when nothing it depends on changed.
Result<nlohmann::json> apply_late_official_catalog(const ModelCatalogState &state, const PreparedModelFetch &prepared,
                                                   const nlohmann::json &result);

}  // namespace tessary::catalog
