#pragma once
// Which of the older front end's stored preferences may be carried over, and what values
// they may hold. The same rules guard the worker that reads the old database, the result
// it answers and the backup kept of that result.
//
// The result (the worker's line and the backup file, compact JSON):
//   {"sourceSha256": 64 lowercase hex digits, only with "read",
//    "status": "read" | "absent", "values": {key: text}, "version": 1}
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::core {

// Followed by the path of Codex's config.toml: the clients whose missing history
// providers the front end has already reported.
inline constexpr std::string_view kMissingHistoryProvidersPrefix = "tsy.missingHistoryProviders.";

// The sorted key list for a Codex configuration file at `codex_config`; the
// per-configuration key is left out when the path cannot form an accepted key.
std::vector<std::string> renderer_preference_keys_for(const std::filesystem::path &codex_config);

// One of the fixed keys, or the prefix above followed by 1 to 4096 bytes that begin with
// "/" and hold no control character (U+0000-U+001F, U+007F-U+009F).
bool is_migratable_preference_key(std::string_view key);

// At most 8192 bytes and allowed for `key` (theme, language, sidebar, onboarding,
// settings sections, or a JSON array of at most 128 texts of at most 512 bytes).
bool is_valid_preference_value(std::string_view key, std::string_view value);

// Nothing when `path` is absolute and none of its existing leading components (itself
// included) is a symbolic link; the walk ends at the first component that is missing.
Status check_preference_dir(const std::filesystem::path &path);

// Checks a result or backup document against the requested `keys`.
Status validate_preference_result(const nlohmann::json &result, const std::vector<std::string> &keys);

}  // namespace tessary::core
