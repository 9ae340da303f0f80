#pragma once
// Where this platform keeps things. The one place that maps the desktop conventions
// (per-user application support, caches, temporary files) onto XDG directories.
#include <filesystem>
#include <optional>

#include "platform/environment.hpp"

namespace tessary::platform {

// $HOME, or an empty path when it is unset.
std::filesystem::path home_dir();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path user_data_dir();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path user_config_dir();
// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path user_cache_dir();
// The application's default data root: <user data dir>/tessary.
std::filesystem::path default_data_root();

// $XDG_STATE_HOME, else ~/.local/state.
std::filesystem::path user_state_dir();
// The owner-only folder that keeps secret items when no desktop Secret Service answers:
// <user state dir>/tessary/secret-items. It lies outside the default data root, so the
// key of sealed documents is not kept beside them.
std::filesystem::path secret_items_fallback_dir();
// The folders that hold the web view's named (persistent) website data stores, one
// subfolder per store, named by the store's identifier: <user data dir>/tessary-webview
// (the stores' data) and <user cache dir>/tessary-webview (their caches). Both lie
// outside the default data root, as the web engine's own stores do.
std::filesystem::path webview_store_data_dir();
std::filesystem::path webview_store_cache_dir();
// The user's own web view store (the one ordinary runs use): a folder "default" beside the
// named stores, in both places.
std::filesystem::path webview_default_store_data_dir();
std::filesystem::path webview_default_store_cache_dir();
// The system temporary directory: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();
// Codex's home: <isolation root>/codex on an isolated root; else $CODEX_HOME when set
// and not blank; else ~/.codex.
std::filesystem::path codex_home_dir(const std::optional<std::filesystem::path> &isolation_root);
// VS Code's per-user settings folder: "Code/User" under $XDG_CONFIG_HOME of `env`,
// else under <home>/.config.
std::filesystem::path vscode_user_dir(const Environment &env, const std::filesystem::path &home);
// The folder that holds Claude Desktop's "Claude" and "Claude-3p" folders:
// <isolation root>/desktop on an isolated root; else $XDG_CONFIG_HOME of `env`, or
// <home>/.config.
std::filesystem::path claude_desktop_dir(const std::optional<std::filesystem::path> &isolation_root,
                                         const Environment &env, const std::filesystem::path &home);

// Where other tools that keep model-service connections put their files, for the import
// preview. Derived from `home` and `env` only.
// CC Switch's own record of a moved configuration folder: app_paths.json in its
// application-data folder, com.ccswitch.desktop under $XDG_DATA_HOME of `env`, else
// under <home>/.local/share.
std::filesystem::path cc_switch_app_paths_file(const Environment &env, const std::filesystem::path &home);
// CC Switch's configuration folder when app_paths.json names none: <home>/.cc-switch.
std::filesystem::path cc_switch_default_dir(const std::filesystem::path &home);
// Vudozi's folder (providers.json, logins.json): "vudozi" under $XDG_CONFIG_HOME of
// `env`, else under <home>/.config.
std::filesystem::path vudozi_config_dir(const Environment &env, const std::filesystem::path &home);

// A regular file (symbolic links followed) this process may execute.
bool is_executable_file(const std::filesystem::path &path);
// The path of this program's own executable; empty when it cannot be found.
std::filesystem::path own_executable();

}  // namespace tessary::platform
