#include "platform/paths.hpp"

#include <cstdlib>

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

}  // namespace tessary::platform
