#pragma once
// The worker role that reads the older front end's preferences from its local-storage
// LevelDB database, started by the application as
//   tessary --legacy-renderer-worker DIR --renderer-keys KEYS
// DIR is only read: the database is opened on an in-memory copy of its files, and the
// files must be unchanged afterwards. The answer is one compact JSON line
// (core/renderer_preference_rules.hpp) and exit code 0; any failure prints one fixed line
// on standard error and exits with 2, without the detailed reason.
//
// Storage layout of the older front end (origin "file://"): a key K is stored as
// "_file://" 0x00 0x01 followed by K in Latin-1 (when every character fits), or as
// "_file://" 0x00 0x00 followed by K in UTF-16LE. A value is 0x01 + Latin-1 text or
// 0x00 + UTF-16LE text. The plain key "VERSION" holds "1".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

// The result line (without line feed), or the reason the read failed.
Result<std::string> read_legacy_renderer_preferences(const std::filesystem::path &dir, std::string_view keys_text);

// The role: prints the line or the failure line; answers the exit code.
int run_legacy_renderer_worker(const std::filesystem::path &dir, const std::optional<std::string> &keys_text);

}  // namespace tessary::shell
