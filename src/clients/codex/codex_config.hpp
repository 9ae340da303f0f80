#pragma once
// Codex's config.toml in its home (platform::codex_home_dir), read for an edit.
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "clients/formats/toml_document.hpp"

namespace tessary::clients {

// config.toml in the Codex home.
std::filesystem::path codex_config_path(const std::filesystem::path &codex_home);

// config.toml as read now: its text ("" when missing) and the document.
struct CodexConfig {
  std::string text;
  TomlDocument document;
};
// Refuses a path through a symbolic link; a parse failure is the TOML reader's message.
Result<CodexConfig> read_codex_config_document(const std::filesystem::path &codex_home);

}  // namespace tessary::clients
