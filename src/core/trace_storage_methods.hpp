#pragma once
// The trace area's settings as core branches, with the application state locked by the
// caller and the settings-freshness gate passed: what is recorded and how much detail
// is kept, the trace, log and Claude Code directories, and the dashboard's look. Each
// changes the settings, brings the open trace store in line and answers the status
// snapshot.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

inline constexpr const char *kInvalidDetailOption = "无效的详细记录选项";
inline constexpr const char *kInvalidCapacity = "无效容量";
inline constexpr const char *kUsageOnlyBeforeClear = "请先选择仅记录用量，再清理已有详细记录";
inline constexpr const char *kInvalidUsageClearOption = "无效的用量清理选项";
inline constexpr const char *kUsageClearNeedsZero = "仅在明确切换为 0 GB 时可同时清空用量";
inline constexpr const char *kDetailsKeptWhileBusy =
    "仅用量设置已保存，已有请求仍在生成；详细记录未删除，请等待本轮结束后重试清理";
inline constexpr const char *kSettingsChangedDirectoriesKept = "设置已被外部修改，目录未切换；请重启读取最新设置后继续";
inline constexpr const char *kInvalidDirectory = "无效目录";
inline constexpr const char *kNoDirectoryChange = "没有需要修改的目录";
inline constexpr const char *kStopTraceBeforeDirectories = "请先停止 Trace 再修改数据或客户端配置目录";
inline constexpr const char *kRestoreClaudeBeforeDirectory = "请先恢复 Claude 官方配置再修改配置目录";
inline constexpr const char *kDirectoryLinkRefused = "配置目录不允许符号链接";
inline constexpr const char *kSettingsChangedDuringCheck =
    "设置在目录检查期间被外部修改，未覆盖；请重启读取最新设置后继续";
inline constexpr const char *kClaudeEnvNotAbsolute =
    "环境变量 CLAUDE_CONFIG_DIR 必须是绝对路径；当前值无法安全匹配 Claude CLI";
// "{}" is the variable's normalised path.
inline constexpr const char *kClaudeEnvWins = "环境变量 CLAUDE_CONFIG_DIR 当前优先生效：{}。请先修改或清除该环境变量";

// {usageOnly?, limitGB?, autoCleanup?, clearDetails?, clearUsage?}. Once the settings are
// saved they stay saved, whatever the store's steps answer.
Result<nlohmann::json> set_trace_storage_policy(Dadod &state, const nlohmann::json &options);
// {traceRoot?, logRoot?, claudeConfigDir?}: everything switches (settings file, settings
// in memory, trace store) or nothing does; directories made for a failed attempt go.
Result<nlohmann::json> update_trace_directories(Dadod &state, const nlohmann::json &options);
// The members "skin", "showThroughput", "customImageFit" and "customImageOverlay" of
// the argument, stored as given.
Result<nlohmann::json> set_trace_appearance(Dadod &state, const nlohmann::json &appearance);
// No background image and the "classic" skin; the image file stays on disk.
Result<nlohmann::json> clear_trace_background(Dadod &state);

}  // namespace tessary::core
