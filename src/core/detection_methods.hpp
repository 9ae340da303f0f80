#pragma once
// Detection, import and removal-impact methods of the core dispatcher: which catalogued
// coding clients are installed, whether a chosen folder holds one, the preview of the
// connections other tools and the clients' own files hold, their import into the
// settings, and which clients still use connections about to be removed. Detection
// and the scan are the client-integration services'; these feed them the settings and
// apply the chosen import. Each runs with the application state locked by its caller.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

inline constexpr const char *kImportTargetChanged = "Tessary 配置已变化，请刷新导入列表；原配置已保留";
inline constexpr const char *kInvalidImportChoice = "无效导入选择";
inline constexpr const char *kInvalidClientChoice = "无效客户端选择";
inline constexpr const char *kChooseSomethingToImport = "请选择要导入的配置或纳入管理的客户端";
inline constexpr const char *kUnknownClientNothingWritten = "未知客户端，未写入任何配置";
inline constexpr const char *kNoModelManagementNothingWritten = "暂不支持此客户端的模型配置，未写入任何配置";
inline constexpr const char *kInstallationChanged = "客户端安装状态已变化，请重新检测；未写入任何配置";
inline constexpr const char *kClientVersionNothingWritten = "当前客户端版本不支持模型配置，未写入任何配置";
inline constexpr const char *kImportSourceChanged = "来源配置已变化，请刷新后重新选择；未写入任何配置";
inline constexpr const char *kItemNotImportable = "此条目无法完整导入，请调整选择";
inline constexpr const char *kSettingsChangedNotOverwritten = "Tessary 配置已在外部修改，未覆盖原文件";
inline constexpr const char *kImportedAccountsUnreadable = "导入账号记录无法读取，原设置已保留";

// The home client discovery looks in for an isolated test run: TSY_CLIENT_INSTALLATIONS_
// TEST_HOME when the run has an isolated root and was started with --rpc or --smoke and
// the variable names a directory inside the root (both resolved on disk). Nothing
// otherwise.
std::optional<std::filesystem::path> client_installations_test_home(const Dadod &state);

// "detectClientInstallations": {available: true, clients: [{id, installed,
// modelManagement, installationLocation}]} for every catalogued client, in catalog order.
Result<nlohmann::json> detect_client_installations(Dadod &state);
// "inspectClientInstallation" with {client, location}: {location, installed: true,
// modelManagement: true} when the folder holds the client. Nothing is saved.
Result<nlohmann::json> inspect_client_installation(Dadod &state, const nlohmann::json &params);
// "previewConfigurationImport" with {sources}: the preview; nothing is written.
Result<nlohmann::json> preview_configuration_import(Dadod &state, const nlohmann::json &params);
// "importConfigurations" with {sources, targetDigest, fingerprints, clients}: {providers,
// added, addedAccounts, modelClients, addedClients, backupPath}. A refused import leaves
// settings.json and the settings in memory as they were.
Result<nlohmann::json> import_configurations(Dadod &state, const nlohmann::json &params);
// "getConfigurationRemovalImpact" with {providerIds, accountIds}: the display names of
// the clients that use them.
Result<nlohmann::json> configuration_removal_impact(Dadod &state, const nlohmann::json &params);

}  // namespace tessary::core
