#pragma once
// The user-facing texts of the core layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

#include "clients/clients_messages.hpp"
#include "gateway/gateway_messages.hpp"

namespace tessary::core {

// pilot_dispatch
// A method name outside the dispatcher's table; "{}" is the name.
inline constexpr const char *kUnsupportedMethod = "当前原生版本不支持操作 {}";

// application_repair
// The settings changed from outside; the application cache is not repaired.
inline constexpr const char *kSettingsChangedRepairSkipped =
    "设置已被外部修改，未修复应用缓存；请重启读取最新设置后继续";
// The repair cache folder exceeds the check limit.
inline constexpr const char *kRepairCacheTooLarge = "修复缓存目录超过检查上限，原目录已保留";
// The repair cache holds a link or special file; the path follows.
inline constexpr const char *kRepairCacheHasLinkPrefix = "修复缓存包含链接或特殊文件，原路径已保留：";
// A cache path changed before deletion; nothing was deleted.
inline constexpr const char *kCachePathChanged = "缓存路径已变化，未删除";

// application_reset
// A reset while an authorization is still under way.
inline constexpr const char *kResetAuthorizationPending = "授权尚未完成；请完成授权，或取消后退出并重启应用，再重置";
// A reset while an authorization process is not known to have exited.
inline constexpr const char *kResetAuthorizationProcessAlive =
    "授权进程尚未确认退出；请完成授权，或取消后退出并重启应用，再重置";
// A reset while an update operation is running.
inline constexpr const char *kResetUpdateRunning = "更新操作仍在运行，请先取消或完成后再次重置，数据保留";
// A reset while an earlier reset's recovery is pending.
inline constexpr const char *kResetRecoveryPending = "已有重置恢复任务，请先完成恢复";
// The trace or log folder overlaps a client or extension folder during reset.
inline constexpr const char *kResetTraceOverlapsClients =
    "Trace 或日志目录与客户端/扩展目录重叠，历史保留；请调整目录后重置";
// The trace or log folder contains the application folder during reset.
inline constexpr const char *kResetTraceCoversApp = "Trace 或日志目录覆盖应用目录，数据保留";
// A custom data folder covers too much to reset.
inline constexpr const char *kResetDataDirTooBroad = "自定义数据目录范围过大，数据保留";
// A client folder to reset is not valid.
inline constexpr const char *kInvalidClientDir = "无效客户端目录";
// A client file changed while a reset planned it.
inline constexpr const char *kClientFileChanged = "客户端文件已变化";
// A client's settings changed while being backed up for a reset.
inline constexpr const char *kClientConfigChangedDuringBackup = "客户端配置在备份时变化，原文件保留";
// A client or extension folder contains the application data.
inline constexpr const char *kResetClientsCoverApp = "客户端或扩展目录覆盖应用数据；请先调整目录后重置，历史未修改";
// The data folder to reset is not valid.
inline constexpr const char *kInvalidDataDir = "无效数据目录";
// A reset recovery record already exists.
inline constexpr const char *kResetRecoveryExists = "重置恢复记录已存在，现场保留";
// A reset path cannot be encoded for the reset process.
inline constexpr const char *kResetPathEncodingInvalid = "重置路径编码无效";
// The reset process cannot be started.
inline constexpr const char *kResetWorkerStartFailed = "无法启动重置进程";
// The reset process does not report that it is ready.
inline constexpr const char *kResetWorkerNotReady = "重置进程未返回就绪状态";
// The reset process does not finish starting.
inline constexpr const char *kResetWorkerStartIncomplete = "重置进程启动未完成，原数据保留";
// A reset asked for by something other than the main window.
inline constexpr const char *kResetNeedsMainWindow = "重置必须由原生主窗口发起";
// A reset with an option that is not valid.
inline constexpr const char *kInvalidResetOption = "无效重置选项";

// backup_methods
// A restore target path is not valid.
inline constexpr const char *kConfigPathInvalid = "配置路径无效";
// A restore target folder holds a link.
inline constexpr const char *kConfigDirHasLink = "配置目录包含链接，原配置未修改";
// A file changed before a backup was restored.
inline constexpr const char *kChangedBeforeRestore = "恢复前文件发生变化，原文件和备份均保留";
// Restoring a backup while the trace is running.
inline constexpr const char *kStopTraceBeforeRestore = "请先停止 Trace 再恢复备份";
// Restoring a backup that no longer exists (from the list).
inline constexpr const char *kBackupGoneRefresh = "备份已不存在，请刷新列表";
// Restoring a backup that can only be opened.
inline constexpr const char *kBackupViewOnly = "此备份请通过打开位置查看";
// A restore target path holds a link.
inline constexpr const char *kTargetPathHasLink = "目标路径包含链接，原配置未修改";
// Restoring a backup that no longer exists.
inline constexpr const char *kBackupGone = "备份已不存在";
// Repairing settings that do not exist.
inline constexpr const char *kSettingsFileMissing = "设置文件不存在";
// Repairing settings while the trace is running.
inline constexpr const char *kStopTraceBeforeRepair = "请先停止 Trace 再修复配置";
// Repairing a Codex settings file that does not exist.
inline constexpr const char *kConfigMissing = "配置不存在";
// Repairing a Codex settings file that reads fine.
inline constexpr const char *kConfigReadableNoRepair = "配置可正常读取，无需破坏性修复";
// Acknowledging a reset result that does not exist.
inline constexpr const char *kResetResultMissing = "重置结果不存在";
// Acknowledging a reset result that changed meanwhile.
inline constexpr const char *kResetResultChanged = "重置结果已变化，请重新查看";

// data_dir_lock
// The login folder's lock marker passes through a symbolic link.
inline constexpr const char *kAuthLockMarkerLinked = "认证目录锁标记不能经过符号链接";
// The login folder's lock marker is not a plain file.
inline constexpr const char *kAuthLockMarkerNotFile = "认证目录锁标记不是普通文件";
// The data folder's lock passes through a symbolic link.
inline constexpr const char *kDataDirLockLinked = "目录锁不能经过符号链接";

// legacy_helper_cleanup
// An older gateway's fallback record is damaged.
inline constexpr const char *kOldGatewayFallbackCorrupt = "旧 Gateway fallback 损坏，已保留";
// An older gateway's fallback record names an unknown client.
inline constexpr const char *kOldGatewayFallbackClientInvalid = "旧 Gateway fallback 客户端无效";
// An older gateway's fallback record has an invalid identity.
inline constexpr const char *kOldGatewayFallbackIdentityInvalid = "旧 Gateway fallback 身份无效，已保留";

// legacy_leveldb_copy
// The older version's preferences folder cannot be read.
inline constexpr const char *kOldPreferencesDirUnreadable = "旧版偏好目录无法读取";
// A file in the older version's preferences has an invalid name.
inline constexpr const char *kOldPreferencesFileNameInvalid = "旧版偏好文件名无效";
// A file in the older version's preferences cannot be read.
inline constexpr const char *kOldPreferencesFileUnreadable = "旧版偏好文件无法读取";
// A file in the older version's preferences has a wrong type or size.
inline constexpr const char *kOldPreferencesFileTypeInvalid = "旧版偏好文件类型或大小无效";
// The older version's preferences hold too many files.
inline constexpr const char *kOldPreferencesTooManyFiles = "旧版偏好文件过多";
// A file in the older version's preferences changes while read.
inline constexpr const char *kOldPreferencesFileChanged = "旧版偏好文件读取期间发生变化";
// The older version's preferences database has no CURRENT file.
inline constexpr const char *kOldPreferencesCurrentMissing = "旧版偏好数据库缺少 CURRENT";
// The older version's preferences database's CURRENT file is invalid.
inline constexpr const char *kOldPreferencesCurrentInvalid = "旧版偏好数据库 CURRENT 无效";
// The older version's preferences database is too large.
inline constexpr const char *kOldPreferencesTooLarge = "旧版偏好数据库过大";

// native_auth_service
// The subscription settings do not exist.
inline constexpr const char *kSubscriptionConfigMissing = "订阅配置不存在";
// The subscription connection was removed.
inline constexpr const char *kSubscriptionConnectionRemoved = "订阅连接已移除，请重新选择服务";
// The subscription connection changed; the client needs reloading.
inline constexpr const char *kSubscriptionConnectionChanged = "订阅连接已变化，请重新加载客户端；不会改用其他账号";

// operation_gate
// A reset while a background operation is running.
inline constexpr const char *kBackgroundOperationRunning = "后台操作仍在运行，请完成或取消后再次重置";

// pilot_dispatch
// A quick repair asked for outside the shared repair flow.
inline constexpr const char *kQuickRepairNeedsSharedFlow = "快速修复必须由共享修复流程发起";

// pilot_state
// The isolated folder's marker does not match.
inline constexpr const char *kIsolatedMarkerMismatch = "隔离目录标记不匹配";
// A first trial in a folder that is not empty.
inline constexpr const char *kFirstTrialNeedsEmptyDir = "首次试验必须使用空目录";

// preference_methods
// An automatic update setting that is not valid.
inline constexpr const char *kInvalidUpdateSetting = "无效更新设置";
// A start-at-login setting that is not valid.
inline constexpr const char *kInvalidStartupSetting = "无效启动设置";
// Start-at-login is turned on during an isolated check.
inline constexpr const char *kIsolatedNoLoginItem = "隔离验证不注册系统登录项";
// A language setting that is not valid.
inline constexpr const char *kInvalidLanguage = "无效语言";
// A theme setting that is not valid.
inline constexpr const char *kInvalidTheme = "无效主题";

// renderer_preference_rules
// A preferences folder that is not an absolute path.
inline constexpr const char *kPreferenceDirNotAbsolute = "偏好目录必须为绝对路径";
// A preferences folder cannot be checked.
inline constexpr const char *kPreferenceDirUncheckable = "无法检查偏好目录";
// A preferences folder passes through a symbolic link.
inline constexpr const char *kPreferenceDirLinked = "偏好目录不能经过符号链接";
// The interface preferences backup has an unknown version.
inline constexpr const char *kPreferenceBackupVersionInvalid = "界面偏好迁移备份版本无效";
// The interface preferences backup has no valid source fingerprint.
inline constexpr const char *kPreferenceBackupFingerprintMissing = "界面偏好迁移备份缺少有效来源指纹";
// The interface preferences backup is not valid.
inline constexpr const char *kPreferenceBackupInvalid = "界面偏好迁移备份无效";
// The interface preferences backup holds an invalid value.
inline constexpr const char *kPreferenceBackupValueInvalid = "界面偏好迁移备份包含无效值";

// renderer_preferences
// The interface preferences backup cannot be read.
inline constexpr const char *kPreferenceBackupUnreadable = "无法读取界面偏好迁移备份";
// The interface preferences backup has a wrong type or size.
inline constexpr const char *kPreferenceBackupTypeInvalid = "界面偏好迁移备份类型或大小无效";
// The interface preferences backup is damaged.
inline constexpr const char *kPreferenceBackupCorrupt = "界面偏好迁移备份损坏，原文件已保留";
// The preferences migration process cannot be started.
inline constexpr const char *kPreferenceWorkerStartFailed = "无法启动偏好迁移进程";
// Reading the older version's preferences passes its time limit.
inline constexpr const char *kOldPreferencesReadTimeout = "旧版偏好读取超时，请退出旧版后重新打开；原文件未改动";
// Reading the older version's interface preferences fails.
inline constexpr const char *kOldPreferencesReadFailed = "旧版界面偏好读取失败，请退出旧版后重新打开；原文件未改动";
// The interface preferences backup cannot be saved.
inline constexpr const char *kPreferenceBackupSaveFailed = "无法保存界面偏好备份，已有文件已保留";
// Writing the interface preferences backup fails.
inline constexpr const char *kPreferenceBackupWriteFailed = "界面偏好备份写入失败";
// The interface preferences backup's temporary file cannot be removed.
inline constexpr const char *kPreferenceBackupTempLeft = "界面偏好备份临时文件无法清理";
// The interface preferences backup changed; it is not overwritten.
inline constexpr const char *kPreferenceBackupChanged = "界面偏好备份已变化，未覆盖";
// The preferences migration process returns an invalid result.
inline constexpr const char *kPreferenceMigrationResultInvalid = "偏好迁移结果无效";

// subscription_model_directory
// The Cursor subscription model directory is not valid.
inline constexpr const char *kCursorModelDirectoryInvalid = "无效 Cursor 订阅模型目录";

// backup_methods
// The backup or the current settings changed before a restore.
inline constexpr const char *kBackupTargetChanged = "备份或当前配置已变化，请刷新后重试";

// client_route_methods
// A client name that is not known.
inline constexpr const char *kUnknownClient = "未知客户端";
// A client's settings changed since they were checked.
inline constexpr const char *kClientDigestChanged = "客户端配置已变化，请重新检查后重试";
// Taking over a client's existing settings without confirmation.
inline constexpr const char *kConfirmTakeover = "请确认接管已有客户端配置";
// Changing a client's installation while it is traced.
inline constexpr const char *kStopTracingBeforeMove = "请先停止此客户端的追踪，再更改安装位置";
// A client that is not installed.
inline constexpr const char *kClientNotInstalled = "未检测到客户端安装，请先安装、手动选择安装位置或重新检测";
// A client whose version cannot have its models set up.
inline constexpr const char *kClientVersionUnsupported = "当前客户端版本不支持模型配置，请更新后重试";
// The record of client installations changed.
inline constexpr const char *kInstallLocationsChanged = "客户端安装位置记录已变化，请检查设置后重试";
// A model is required and none was chosen.
inline constexpr const char *kChooseModel = "请选择模型";
// A model role is required and none was chosen.
inline constexpr const char *kChooseRole = "请选择模型角色";
// A service that does not exist.
inline constexpr const char *kServiceMissing = "服务不存在";
// A connection must be saved and selected first.
inline constexpr const char *kSaveAndSelectConnection = "请先保存并选择连接";
// Connection settings that are not valid.
inline constexpr const char *kInvalidConnectionFields = "无效连接设置";
// The switching order names a missing service or repeats one.
inline constexpr const char *kSwitchingListStale = "服务不存在或顺序包含重复项，请刷新配置";

// client_switch_methods
// Repairing the configuration of a client that has none to repair.
inline constexpr const char *kNoRepairForClient = "此客户端不需要修复配置";
// Repairing a client's configuration towards a connection that does not exist.
inline constexpr const char *kRepairConnectionMissing = "连接不存在，配置未修改";
// A service choice saved while tracing is off.
inline constexpr const char *kTraceRequired = "选择已保存，需要开启 Trace 后用于客户端请求。";
// A service choice saved while tracing is off and the official login is kept.
inline constexpr const char *kTraceRequiredOfficialKept =
    "选择已保存。保留官方登录时，第三方请求需要开启 Trace 后通过 Gateway 转发。";
// Codex's old sessions were moved to the new connection.
inline constexpr const char *kRestartCodexSession =
    "旧会话连接已更新。请等待当前回答结束后重启 Codex，再打开原会话继续。";

// codex_claude_methods
// The connection changed; the current selection is kept.
inline constexpr const char *kSelectionChanged = "连接已变化，保留当前选择";
// A context window that is not valid.
inline constexpr const char *kInvalidContextWindow = "无效上下文长度";
// Enhancement settings that are not valid.
inline constexpr const char *kInvalidEnhancements = "无效增强设置";
// A model that is not valid.
inline constexpr const char *kInvalidModel = "无效模型";
// A switch value that is not valid.
inline constexpr const char *kInvalidSwitch = "无效开关";
// A model choice saved while tracing is off.
inline constexpr const char *kTraceRequiredForModel = "模型选择已保存，需要开启 Trace 后用于客户端请求。";

// connection_methods
// A connection that does not exist.
inline constexpr const char *kConnectionMissing = "连接不存在";

// detection_methods
// This program's settings changed while importing.
inline constexpr const char *kImportTargetChanged = "Tessary 配置已变化，请刷新导入列表；原配置已保留";
// An import choice that is not valid.
inline constexpr const char *kInvalidImportChoice = "无效导入选择";
// A client choice that is not valid.
inline constexpr const char *kInvalidClientChoice = "无效客户端选择";
// Importing with nothing chosen.
inline constexpr const char *kChooseSomethingToImport = "请选择要导入的配置或纳入管理的客户端";
// Importing for a client that is not known.
inline constexpr const char *kUnknownClientNothingWritten = "未知客户端，未写入任何配置";
// Importing for a client whose models cannot be set up.
inline constexpr const char *kNoModelManagementNothingWritten = "暂不支持此客户端的模型配置，未写入任何配置";
// A client's installation changed while importing.
inline constexpr const char *kInstallationChanged = "客户端安装状态已变化，请重新检测；未写入任何配置";
// Importing for a client version that cannot have its models set up.
inline constexpr const char *kClientVersionNothingWritten = "当前客户端版本不支持模型配置，未写入任何配置";
// An import source changed while importing.
inline constexpr const char *kImportSourceChanged = "来源配置已变化，请刷新后重新选择；未写入任何配置";
// An import entry that cannot be imported whole.
inline constexpr const char *kItemNotImportable = "此条目无法完整导入，请调整选择";
// This program's settings changed from outside while importing.
inline constexpr const char *kSettingsChangedNotOverwritten = "Tessary 配置已在外部修改，未覆盖原文件";
// The imported accounts record cannot be read while importing.
inline constexpr const char *kImportedAccountsUnreadable = "导入账号记录无法读取，原设置已保留";

// model_fetch_targets
// A late official model directory after the connection or model changed.
inline constexpr const char *kOfficialDirectoryStale = "连接或模型已更改，未应用迟到的官方目录；请重新加载";
// Codex on its own login with no login at all: no official directory to read.
inline constexpr const char *kOfficialDirectoryNeedsSignIn = "请先在 ChatGPT 或 Codex CLI 中登录，完成后刷新";
// A subscription model directory with the wrong shape.
inline constexpr const char *kSubscriptionDirectoryInvalid = "订阅模型目录格式无效";

// operation_gate
// A method refused while a reset is running.
inline constexpr const char *kResettingRefusal = "正在重置，请等待应用重新启动";

// pilot_state
// Starting a trial without an absolute trial folder.
inline constexpr const char *kPilotRootRule = "必须指定绝对路径的隔离试验目录 --pilot-root";

// route_plan
// Wiring a client with no model chosen.
inline constexpr const char *kModelNotChosen = "请先选择或输入模型";
// The choice was saved but the gateway could not be updated; the reason follows.
inline constexpr const char *kRewireFailed = "选择已保存，Gateway 更新失败，原请求继续运行：";

// subscription_methods
// Reading the authorization address outside the isolated subscription check.
inline constexpr const char *kIsolatedAuthorizationUrlOnly = "仅隔离订阅回归可读取授权 URL";
// A subscription account that is not valid.
inline constexpr const char *kInvalidSubscriptionAccount = "无效订阅账号";
// An account that was removed from this program.
inline constexpr const char *kAccountRemovedFromApp = "此账号已从 Tessary 移除，请重新添加或导入";
// An account name outside 1 to 80 characters.
inline constexpr const char *kAccountLabelRule = "账号名称须为 1–80 个字符";
// Renaming an official account, whose name comes from its login.
inline constexpr const char *kOfficialLabelFixed = "官方账号名称由登录信息提供";
// Removing accounts with none chosen.
inline constexpr const char *kChooseAccountsToRemove = "请选择要移除的账号";
// Removing an account while a sign-in is under way.
inline constexpr const char *kFinishSignInFirst = "请先完成或取消当前账号授权，再移除账号";
// The accounts changed meanwhile.
inline constexpr const char *kAccountsChanged = "账号已变化，请刷新后重试";
// Removing a setup that clients still use; the clients follow.
inline constexpr const char *kSwitchClientsFirst = "请先在模型页切换以下客户端，再移除配置：";
// A policy names an account of another subscription.
inline constexpr const char *kPolicyAccountElsewhere = "策略中的账号不属于此订阅";
// An account policy that is not valid.
inline constexpr const char *kInvalidAccountPolicy = "无效账号策略";
// The account routing file changed from outside.
inline constexpr const char *kRoutingFileChanged = "账号策略已在外部修改，原文件已保留。请重新打开应用后重试。";

// subscription_model_directory
// The subscription model directory request fails.
inline constexpr const char *kSubscriptionDirectoryRequestFailed = "订阅模型目录请求失败";
// The account's model directory is not available.
inline constexpr const char *kAccountDirectoryUnavailable = "账号目录不可用";

// trace_stats_methods
// Repairing the index while tracing.
inline constexpr const char *kRepairWhileTracing = "请先关闭 Trace 再手动修复索引";
// Deleting records while tracing.
inline constexpr const char *kClearWhileTracing = "请先停止 Trace 再手动删除记录";
// The index changed from outside; check again.
inline constexpr const char *kIndexChangedRecheck = "索引已被外部修改，请重新检查";
// A repair path that is not valid.
inline constexpr const char *kInvalidRepairPath = "无效修复路径";
// A repair path outside the trace folder.
inline constexpr const char *kRepairPathOutside = "修复路径越界";
// A trace repair without its lease.
inline constexpr const char *kRepairLeaseMissing = "缺少 Trace 修复租约";
// The trace index changed from outside before a repair.
inline constexpr const char *kIndexChangedBeforeRepair = "Trace 索引在修复前发生外部变化，原历史和备份已保留";

// trace_storage_methods
// A detail recording option that is not valid.
inline constexpr const char *kInvalidDetailOption = "无效的详细记录选项";
// A storage capacity that is not valid.
inline constexpr const char *kInvalidCapacity = "无效容量";
// Clearing detailed records without choosing usage-only first.
inline constexpr const char *kUsageOnlyBeforeClear = "请先选择仅记录用量，再清理已有详细记录";
// Clearing usage without switching to 0 GB.
inline constexpr const char *kUsageClearNeedsZero = "仅在明确切换为 0 GB 时可同时清空用量";
// The settings changed from outside; the folders are not switched.
inline constexpr const char *kSettingsChangedDirectoriesKept = "设置已被外部修改，目录未切换；请重启读取最新设置后继续";
// A folder that is not valid.
inline constexpr const char *kInvalidDirectory = "无效目录";
// Changing folders with no change.
inline constexpr const char *kNoDirectoryChange = "没有需要修改的目录";
// A chosen trace folder belongs to another user of the machine.
inline constexpr const char *kTraceDirNotOwned = "Trace 目录属于其他用户，已拒绝使用";
// Changing folders while tracing.
inline constexpr const char *kStopTraceBeforeDirectories = "请先停止 Trace 再修改数据或客户端配置目录";
// Changing the settings folder before Claude's official settings are restored.
inline constexpr const char *kRestoreClaudeBeforeDirectory = "请先恢复 Claude 官方配置再修改配置目录";
// The CLAUDE_CONFIG_DIR variable wins over the chosen folder; "{}" is its value.
inline constexpr const char *kClaudeEnvWins = "环境变量 CLAUDE_CONFIG_DIR 当前优先生效：{}。请先修改或清除该环境变量";

// tracing_methods
// Moving data while a conversation runs.
inline constexpr const char *kMigrationWhileBusy = "当前对话仍在运行，请等待本轮完成后重试数据迁移";
// A trial move without its isolated destination.
inline constexpr const char *kMissingTrialDestination = "缺少隔离目标目录";
// A trial move outside the isolated root.
inline constexpr const char *kTrialOutsideRoot = "迁移试验只能使用隔离根目录";

// update_methods
// Installing an update from a package that is not valid.
inline constexpr const char *kBadInstallPackage = "无效安装包";

// The name the connection methods use for clients::kInvalidClient.
inline constexpr const char *kInvalidClientId = clients::kInvalidClient;

// codex_claude_methods
// Client settings overridden by process environment variables, which stay.
inline constexpr const char *kProcessOverridesStay = "进程环境变量需要在启动来源中移除并重启客户端；未修改系统环境";

// data_dir_lock
// Another process of this program holds the data folder.
inline constexpr const char *kDataDirContention =
    "应用数据目录正由另一个 Tessary 进程使用。请等待原窗口完成启动；如果原窗口一直无响应，请在任务管理器中结束该 "
    "Tessary 进程后重试。原配置和历史记录已保留";

// legacy_helper_cleanup
// An older client still references this program's local route.
inline constexpr const char *kLegacyHelperStillReferenced =
    "旧客户端仍引用本产品本地路由；恢复记录和 fallback 已保留，请恢复直连后重试";

// trace_stats_methods
// The trace content store is missing or damaged during an index repair.
inline constexpr const char *kRepairContentDamaged =
    "Trace 正文库缺失或损坏，未修改索引；请保留会话日志与正文库一起检查";

// trace_storage_methods
// Usage-only recording is saved while requests still run; details stay.
inline constexpr const char *kDetailsKeptWhileBusy =
    "仅用量设置已保存，已有请求仍在生成；详细记录未删除，请等待本轮结束后重试清理";
// The settings changed from outside during the folder check.
inline constexpr const char *kSettingsChangedDuringCheck =
    "设置在目录检查期间被外部修改，未覆盖；请重启读取最新设置后继续";
// CLAUDE_CONFIG_DIR is not an absolute path.
inline constexpr const char *kClaudeEnvNotAbsolute =
    "环境变量 CLAUDE_CONFIG_DIR 必须是绝对路径；当前值无法安全匹配 Claude CLI";

}  // namespace tessary::core
