#pragma once
// Where Claude Code keeps its configuration.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/environment.hpp"

namespace tessary::clients {

// Outside isolated runs $CLAUDE_CONFIG_DIR when it normalises to an absolute path;
// else the configured directory (the `claudeConfigDir` setting) when it does; else
// <home>/.claude, or <isolation root>/claude in an isolated run, where the variable is
// never read.
std::filesystem::path claude_config_dir(const platform::Environment &env,
                                        const std::optional<std::filesystem::path> &isolation_root,
                                        std::string_view configured);

}  // namespace tessary::clients
