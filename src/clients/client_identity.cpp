#include "clients/client_identity.hpp"

#include <utility>

namespace tessary::clients {
namespace {

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"codex-cli", "codex"}, {"claude-code", "claude"}, {"cursor-cli", "cursor"}};

// Catalogued clients whose label differs from their id. Codex, Claude and their CLI
// aliases are shown by id: the label would not tell the desktop app from the CLI.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"deepseek-harness", "DeepSeek Harness"},
    {"kimi-code", "Kimi Code"},
    {"gemini-cli", "Gemini CLI"},
    {"qwen-code", "Qwen Code"},
    {"grok-build", "Grok Build"},
    {"cursor", "Cursor"},
    {"vscode", "VS Code Copilot"},
    {"zed", "Zed"},
    {"opencode", "OpenCode"},
    {"cline", "Cline"},
    {"goose", "Goose"},
    {"pi", "Pi"},
    {"oh-my-pi", "oh-my-pi"},
    {"crush", "Crush"},
    {"qoder", "Qoder"},
    {"droid", "Droid"},
    {"copilot-cli", "GitHub Copilot CLI"},
    {"cursor-cli", "Cursor"},
    {"mimo-code", "MiMo Code"},
    {"workbuddy", "WorkBuddy"},
    {"codebuddy-code", "CodeBuddy Code"},
    {"hermes-agent", "Hermes Agent"},
    {"antigravity-cli", "Antigravity CLI"},
    {"openchamber", "OpenChamber"},
    {"t3-code", "T3 Code"},
    {"cherry-studio", "Cherry Studio"},
    {kApiClientId, "API 客户端"},
};

}  // namespace

std::string canonical_client_name(std::string_view id) {
  for (const auto &[alias, client] : kAliases)
    if (id == alias) return std::string(client);
  return std::string(id);
}

std::string client_display_label(std::string_view id) {
  for (const auto &[client, label] : kLabels)
    if (id == client) return std::string(label);
  return std::string(id);
}

}  // namespace tessary::clients
