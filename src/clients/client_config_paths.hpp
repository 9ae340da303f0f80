#pragma once
// Where each configurable client keeps the files its model configuration lives in,
// computed fresh on every call from the client home and the clients' own location
// variables (which isolated runs never read).
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"

namespace tessary::clients {

inline constexpr const char *kHarnessNeedsUpdate = "请更新 DeepSeek Harness 后重试；原配置已保留";
inline constexpr const char *kWorkbuddyPathNotUtf8 =
    "WorkBuddy 配置路径无法识别，请将 WORKBUDDY_CONFIG_DIR 设为有效绝对路径";
inline constexpr const char *kWorkbuddyNoCurrentDir =
    "无法确定 WorkBuddy 相对配置路径，请将 WORKBUDDY_CONFIG_DIR 设为绝对路径后重试；原文件已保留";
inline constexpr const char *kWorkbuddyPathUnresolved =
    "WorkBuddy 配置路径无法确定，请将 WORKBUDDY_CONFIG_DIR 设为绝对路径后重试；原文件已保留";

// Directory listings made while collecting paths stop after this many entries.
inline constexpr std::size_t kConfigDirScanLimit = 128;

// The client's configuration files in the order they are digested and written; empty
// for a client that has none.
Result<std::vector<std::filesystem::path>> client_config_paths(const ClientWiringState &state,
                                                               std::string_view client_id);

// The paths a restore accepts: the list above plus the places earlier environments may
// have pointed to (VS Code's profile folders, Qwen Code's and WorkBuddy's defaults), so
// evidence written under another environment still matches. No path twice.
Result<std::vector<std::filesystem::path>> client_config_paths_for_restore(const ClientWiringState &state,
                                                                           std::string_view client_id);

// An entry exists at the path (a link counts as itself, not followed).
bool config_entry_exists(const std::filesystem::path &path);

// VS Code's user settings folder for the client home.
std::filesystem::path vscode_client_user_dir(const ClientWiringState &state);

}  // namespace tessary::clients
