#pragma once
// Writes the service selected for Claude Code into the `env` of its settings when
// Claude Code can reach it directly, recording the change in claude-direct.json; when
// the selection needs the gateway it takes its own earlier change back out and leaves
// the rest to the gateway's wiring. A foreign ANTHROPIC_BASE_URL is never overwritten
// without an explicit takeover.
//
// claude-direct.json (two-space JSON, keys sorted): before (settings text before the
// first direct change), claudeConfigPath (the settings path), managed (text written).
// A file holding null counts as absent.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"

namespace tessary::clients {

inline constexpr const char *kOfficialAnthropicBase = "https://api.anthropic.com";

struct ClaudeDirectLedger {
  std::string before;
  std::string managed;
  std::string claude_config_path;
};

std::filesystem::path claude_direct_ledger_path(const std::filesystem::path &data_dir);
Result<std::optional<ClaudeDirectLedger>> read_claude_direct_ledger(const std::filesystem::path &data_dir);

Status apply_claude_code_provider(const ClientWiringState &state, const std::filesystem::path &settings_path,
                                  bool takeover);

// Reads a client settings file: refuses a path through a symbolic link; "" when missing.
Result<std::string> read_client_settings_text(const std::filesystem::path &path);

}  // namespace tessary::clients
