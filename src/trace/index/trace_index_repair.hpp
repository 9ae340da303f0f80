#pragma once
// The read-only repair inspection: compares index.json with the session logs on disk.
// Nothing is written.
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::trace {

// {"candidates", "contentErrors", "indexPath", "indexSha256", "indexStatus",
//  "indexedSessions", "jsonlFiles", "missingIndexedFiles", "needsRepair", "rootPath",
//  "staleIndexedFiles", "unindexedFiles", "usageRefreshFiles"}
Result<nlohmann::json> inspect_index_repair(const std::filesystem::path &directory);

}  // namespace tessary::trace
