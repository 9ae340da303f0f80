/*
 * Picks Claude Code's configuration directory by trying candidates in order of precedence and
 * taking the first that normalises to an absolute path, with a default when none does.
 */
#include "clients/claude/claude_home.hpp"

#include "base/lexical_paths.hpp"

namespace tessary::clients {

std::filesystem::path claude_config_dir(const platform::Environment &env,
                                        const std::optional<std::filesystem::path> &isolation_root,
                                        std::string_view configured) {
  if (!isolation_root) {
    // A value that does not normalise falls through to the configured directory instead of
    // failing.
    if (auto variable = env.get("CLAUDE_CONFIG_DIR"))
      if (auto dir = base::normalize_absolute_path(*variable)) return *dir;
  }
  if (auto dir = base::normalize_absolute_path(configured)) return *dir;
  if (isolation_root) return *isolation_root / "claude";
  return std::filesystem::path(env.get("HOME").value_or("")) / ".claude";
}

}  // namespace tessary::clients
