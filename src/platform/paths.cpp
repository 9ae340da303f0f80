#include "platform/paths.hpp"

#include <cstdlib>

#include "base/ascii_text.hpp"

namespace tessary::platform {
namespace {

std::filesystem::path xdg_or(const char *variable, const char *fallback_under_home) {
  const char *value = std::getenv(variable);
  // XDG says relative values are invalid and must be ignored.
  if (value && *value && value[0] == '/') return value;
  return home_dir() / fallback_under_home;
}

}  // namespace

std::filesystem::path home_dir() {
  const char *home = std::getenv("HOME");
  return home ? std::filesystem::path(home) : std::filesystem::path();
}

std::filesystem::path user_data_dir() { return xdg_or("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path user_config_dir() { return xdg_or("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path user_cache_dir() { return xdg_or("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path default_data_root() { return user_data_dir() / "tessary"; }

std::filesystem::path user_state_dir() { return xdg_or("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path secret_items_fallback_dir() {
  return user_state_dir() / "tessary" / "secret-items";
}

std::filesystem::path system_temp_dir() {
  const char *value = std::getenv("TMPDIR");
  if (value && *value) return value;
  return "/tmp";
}

std::filesystem::path codex_home_dir(const std::optional<std::filesystem::path> &isolation_root) {
  if (isolation_root) return *isolation_root / "codex";
  const char *value = std::getenv("CODEX_HOME");
  if (value && !base::trim_ascii(value).empty()) return value;
  return home_dir() / ".codex";
}

}  // namespace tessary::platform
