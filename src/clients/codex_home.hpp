#pragma once
// Where Codex keeps its configuration and its own model cache.
#include <filesystem>
#include <optional>

namespace tessary::clients {

// <isolation root>/codex on an isolated root; else $CODEX_HOME when set and not
// empty; else ~/.codex.
std::filesystem::path codex_home_dir(const std::optional<std::filesystem::path> &isolation_root);

}  // namespace tessary::clients
