/*
 * Builds the paths of the application's own folders and of other tools' folders from environment
 * variables and the home directory. Most go through `xdg_or`, which picks between an XDG variable
 * and a folder under home. Some functions read the process environment, others only the `env` and
 * `home` they are given. Nothing here creates a folder.
 */
#include "platform/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "base/ascii_text.hpp"
#include "platform/install_root.hpp"

namespace tessary::platform {
namespace {

// Unset, empty and relative values all fall back: with home /home/a, the value "data" gives
// /home/a/.config for the config folder. An empty `home` leaves the fallback itself relative.
std::filesystem::path xdg_or(const std::optional<std::string> &value, const std::filesystem::path &home,
                             const char *fallback_under_home) {
  // XDG says relative values are invalid and must be ignored.
  if (value && !value->empty() && value->front() == '/') return *value;
  return home / fallback_under_home;
}

std::optional<std::string> variable(const char *name) {
  const char *value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

// The value is taken as it stands, so a relative HOME gives a relative path.
std::filesystem::path home_dir() {
  const char *home = std::getenv("HOME");
  return home ? std::filesystem::path(home) : std::filesystem::path();
}

std::filesystem::path user_data_dir() { return xdg_or(variable("XDG_DATA_HOME"), home_dir(), ".local/share"); }
std::filesystem::path user_config_dir() { return xdg_or(variable("XDG_CONFIG_HOME"), home_dir(), ".config"); }
std::filesystem::path user_cache_dir() { return xdg_or(variable("XDG_CACHE_HOME"), home_dir(), ".cache"); }
std::filesystem::path default_data_root() { return user_data_dir() / "tessary"; }
// A sibling of the default data root, not a folder inside it.
std::filesystem::path install_root_dir() { return user_data_dir() / "tessary-install"; }

std::filesystem::path user_state_dir() { return xdg_or(variable("XDG_STATE_HOME"), home_dir(), ".local/state"); }

std::filesystem::path secret_items_fallback_dir() { return user_state_dir() / "tessary" / "secret-items"; }

std::filesystem::path webview_store_data_dir() { return user_data_dir() / "tessary-webview"; }
std::filesystem::path webview_store_cache_dir() { return user_cache_dir() / "tessary-webview"; }
std::filesystem::path webview_default_store_data_dir() { return webview_store_data_dir() / "default"; }
std::filesystem::path webview_default_store_cache_dir() { return webview_store_cache_dir() / "default"; }

std::filesystem::path system_temp_dir() {
  const char *value = std::getenv("TMPDIR");
  // Unlike the XDG values, a relative TMPDIR is accepted.
  if (value && *value) return value;
  return "/tmp";
}

std::filesystem::path codex_home_dir(const std::optional<std::filesystem::path> &isolation_root) {
  // An isolation root wins before the environment is looked at, so CODEX_HOME cannot lead an
  // isolated run to the user's own folder.
  if (isolation_root) return *isolation_root / "codex";
  const char *value = std::getenv("CODEX_HOME");
  // Trimming serves only the blank test; the value is returned with any surrounding spaces kept.
  if (value && !base::trim_ascii(value).empty()) return value;
  return home_dir() / ".codex";
}

std::filesystem::path vscode_user_dir(const Environment &env, const std::filesystem::path &home) {
  return xdg_or(env.get("XDG_CONFIG_HOME"), home, ".config") / "Code/User";
}

std::filesystem::path claude_desktop_dir(const std::optional<std::filesystem::path> &isolation_root,
                                         const Environment &env, const std::filesystem::path &home) {
  // With an isolation root, neither `env` nor `home` is consulted.
  if (isolation_root) return *isolation_root / "desktop";
  return xdg_or(env.get("XDG_CONFIG_HOME"), home, ".config");
}

std::filesystem::path cc_switch_app_paths_file(const Environment &env, const std::filesystem::path &home) {
  return xdg_or(env.get("XDG_DATA_HOME"), home, ".local/share") / "com.ccswitch.desktop" / "app_paths.json";
}

std::filesystem::path cc_switch_default_dir(const std::filesystem::path &home) { return home / ".cc-switch"; }

std::filesystem::path vudozi_config_dir(const Environment &env, const std::filesystem::path &home) {
  return xdg_or(env.get("XDG_CONFIG_HOME"), home, ".config") / "vudozi";
}

bool is_executable_file(const std::filesystem::path &path) {
  std::error_code ec;
  // The regular-file test comes first because directories usually carry the execute bit too.
  // Passing `ec` turns a missing path into false where the other overload would throw. access()
  // checks against the real user id, not the effective one.
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path own_executable() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path stands for failure, so callers must test for it before use.
  return ec ? std::filesystem::path() : self;
}

}  // namespace tessary::platform
