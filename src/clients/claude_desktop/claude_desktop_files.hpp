#pragma once
// Claude Desktop's files that the desktop sync reads and writes, and the one writer
// every change to them goes through. The files belong to Claude Desktop: a write only
// happens while a file still holds the text the caller read, never through a symbolic
// link and never into a directory that moved meanwhile.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// The id of the profile this application keeps in Claude Desktop's profile list.
inline constexpr std::string_view kFixedDesktopProfileId = "00000000-0000-4000-8000-000000157220";
inline constexpr std::string_view kDesktopProfileName = "Tessary";

struct ClaudeDesktopPaths {
  std::filesystem::path first_party_config;  // Claude/claude_desktop_config.json
  std::filesystem::path third_party_config;  // Claude-3p/claude_desktop_config.json
  std::filesystem::path meta;                // Claude-3p/configLibrary/_meta.json
  std::filesystem::path profile;             // Claude-3p/configLibrary/<fixed id>.json
};

ClaudeDesktopPaths claude_desktop_paths(const ClientWiringState &state);
std::filesystem::path desktop_ledger_path(const std::filesystem::path &data_dir);
std::filesystem::path desktop_recovery_path(const std::filesystem::path &data_dir);
// The only files a desktop transaction may touch: the four files above, the ledger, the
// ledger of the older version and the two profile files the older version named by
// alias ("tessary.json", "tessary-deepseek.json" in the profile's directory).
std::vector<std::filesystem::path> claude_desktop_state_paths(const ClientWiringState &state);

// Empty text counts as "{}"; anything but a JSON object is refused.
Result<nlohmann::json> parse_claude_desktop_config(std::string_view text);
// The configuration at `path` (a missing file reads as empty).
Result<nlohmann::json> read_claude_desktop_config(const std::filesystem::path &path);
// A file's text; nothing when it is absent.
Result<std::optional<std::string>> read_claude_desktop_file(const std::filesystem::path &path);

// The file's text (nothing or blank = a new file) edited through the JSON editor until
// it reads as `value`: only what differs changes, so the user's key order, layout and
// arrays stay, and undoing an edit gives back the bytes.
Result<std::string> desktop_file_as_value(const std::optional<std::string> &text, const nlohmann::json &value);
// The configuration's text with `deploymentMode` set to `mode`, or removed for null.
Result<std::string> desktop_config_with_mode(const std::optional<std::string> &text, const nlohmann::json &mode);

// Replaces the file that holds `expected` (nothing = absent) with `text`, or deletes
// it when `text` is nothing.
Status write_claude_desktop_file(const std::filesystem::path &path, const std::optional<std::string> &expected,
                                 const std::optional<std::string> &text);

// The profile-list entry's id is this application's fixed profile id.
bool is_fixed_desktop_profile(const nlohmann::json &entry);

}  // namespace tessary::clients
