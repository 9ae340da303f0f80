#pragma once
// The quick repair: throws away what the application can fetch or build again (price
// rules, capability cache, provider model lists while no gateway uses them, a finished
// update download), sets the trace retention limits older versions stored to 0, gives
// the trace store its price rules and size settings again and refreshes the model
// metadata. Connections, traces and client configurations are not touched.
//
// Nothing is removed before every candidate was checked: a candidate that holds a
// symbolic link or a special file, more than 20000 entries or more than 32 levels
// stays, and so does everything else.
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

struct RepairCacheCheck {
  bool present = false;
  std::uint64_t bytes = 0;  // of the regular files, saturating
};

// Walks one candidate without following links; `counter` counts the entries seen.
Result<RepairCacheCheck> check_repair_cache_dir(const std::filesystem::path &path, unsigned depth,
                                                std::uint64_t &counter);
// Checks one candidate and removes it; `present` then says whether it was removed.
Result<RepairCacheCheck> purge_repair_cache_dir(const std::filesystem::path &path);

// Takes the metadata refresh lock and then the state's; the state is released before
// the metadata refresh. Answers {removedCachePaths, removedBytes, chromiumCacheCleared,
// settingsBackupPath, preservedModelCatalogs, traceRetention, metadataRefresh}.
Result<nlohmann::json> repair_application(SharedPilot &pilot);

}  // namespace tessary::core
