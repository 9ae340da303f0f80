#pragma once
// Files that other programs keep (their configurations and logins), looked at but never
// written: a size-capped read of a regular file, its JSON, and the check that a path
// stays inside an isolated root.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::store {

inline constexpr std::uintmax_t kImportJsonLimit = 8u << 20;

// The file's text when it is a regular file of at most `limit` bytes.
Result<std::string> read_import_file(const std::filesystem::path &path, std::uintmax_t limit);
// A JSON file of at most 8 MiB that is a regular file (standard JSON, no comments).
Result<nlohmann::json> read_client_json_file(const std::filesystem::path &path);
// `path` lies inside `root` component by component, has no ".." component, and, when
// it exists, its canonical form lies inside the canonical root.
bool client_config_has_path_prefix(const std::filesystem::path &path, const std::filesystem::path &root);

}  // namespace tessary::store
