#pragma once
// The trace index as it is copied to a new trace root: every session log path that
// lies under the old root is pointed at the same place under the new one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessary::store {

namespace fs = std::filesystem;

// The index text with each session's "jsonlPath" under `source_root` moved below
// `destination_root`; paths outside the source root are kept. Pretty-printed with two
// spaces. Refuses an index without a "sessions" array and a path that would climb out
// of the root.
Result<std::string> verify_index_for_migration(std::string_view index_bytes, const fs::path &source_root,
                                               const fs::path &destination_root);

// Every session of the rewritten index whose log lies under `destination_root` must
// name an existing regular file (the logs are copied before the index).
Status check_index_logs_present(std::string_view rewritten_index, const fs::path &destination_root);

// `path` below `root` as a relative path, comparing components literally (a trailing
// separator makes no difference); nothing when `path` does not start with `root`.
std::optional<fs::path> path_below(const fs::path &path, const fs::path &root);

}  // namespace tessary::store
