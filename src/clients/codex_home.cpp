/*
 * Picks Codex's home directory from the first source that applies; with an isolation root the
 * environment is not consulted at all.
 */
#include "clients/codex_home.hpp"

#include <cstdlib>

#include "platform/paths.hpp"

namespace tessary::clients {

std::filesystem::path codex_home_dir(const std::optional<std::filesystem::path> &isolation_root) {
  if (isolation_root) return *isolation_root / "codex";
  if (const char *value = std::getenv("CODEX_HOME"); value && *value) return value;
  return platform::home_dir() / ".codex";
}

}  // namespace tessary::clients
