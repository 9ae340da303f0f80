#pragma once
// The user-facing texts of the shell layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator. Texts the core layer already names
// are used under the core's names.

#include "core/core_messages.hpp"

namespace tessary::shell {

// app_menu
// The title of the licenses window.
inline constexpr const char *kLicensesTitle = "Tessary 开源许可证";

// background_image
// A chosen background image is larger than the limit.
inline constexpr const char *kBackgroundTooLarge = "背景图最大 8 MB";
// A chosen background file is not a PNG, JPEG or WebP image.
inline constexpr const char *kBackgroundNotAnImage = "请选择 PNG、JPEG 或 WebP 图像";
// The background folder is reached through a symbolic link.
inline constexpr const char *kBackgroundDirLinked = "背景目录不能经过符号链接";
// A chosen background image cannot be read.
inline constexpr const char *kBackgroundUnreadable = "无法读取背景图";
// A chosen background image cannot be saved.
inline constexpr const char *kBackgroundNotSaved = "无法保存背景图";

// command_channel
// The page asks for a native command that does not exist.
inline constexpr const char *kUnknownCommand = "未知原生命令";
// The page's command message lacks its method text or argument array.
inline constexpr const char *kInvalidRpcPayload = "无效命令参数：需要 method 文本和 args 数组";

// credential_backup_export
// The export's source and destination are not separate absolute paths.
inline constexpr const char *kExportNeedsSeparatePaths = "备份导出必须使用独立的绝对路径，原目录未改写";
// The export is started without its destination.
inline constexpr const char *kExportDestinationMissing = "缺少 --export-destination";
// The export destination is not a usable path.
inline constexpr const char *kExportDestinationInvalid = "导出目录无效";
// The export destination exists already or passes through a link.
inline constexpr const char *kExportDestinationTaken = "导出目录已存在或经过符号链接，未覆盖";
// There is no credential store record to export from.
inline constexpr const char *kNoCredentialStoreRecord = "没有可恢复的凭据存储记录";
// The native folder lock record is missing, so no credential is read.
inline constexpr const char *kNativeLockRecordMissing = "缺少原生目录锁记录，未读取凭据";
// The native folder lock is not a regular file, so no credential is read.
inline constexpr const char *kNativeLockNotPlainFile = "原生目录锁不是普通文件，未读取凭据";
// The native application still runs while a backup export is asked for.
inline constexpr const char *kExportAppStillRunning = "请先停止并退出原生应用，再导出备份";
// No credential settings are found to export.
inline constexpr const char *kNoCredentialsToExport = "未发现可导出的凭据配置";
// The original backup folder passes through a link.
inline constexpr const char *kBackupOriginalsThroughLink = "原始备份目录经过符号链接，未导出";
// Reading a backup passes through a link.
inline constexpr const char *kBackupReadThroughLink = "备份读取经过符号链接，原文件已保留";
// A backup source changes while it is read.
inline constexpr const char *kBackupSourceChanged = "备份源发生变化";
// A credential backup is not UTF-8 text.
inline constexpr const char *kCredentialBackupNotUtf8 = "凭据备份不是 UTF-8";
// A backup path in the manifest is not valid.
inline constexpr const char *kBackupPathInvalid = "备份路径无效";
// A source file changes while the export copies it.
inline constexpr const char *kExportSourceChanged = "导出期间源文件发生变化，请重试；原文件未改写";

// desktop_startup, reset_worker
// The reset job record is absent when the reset is run or resumed.
inline constexpr const char *kResetJobMissing = "重置任务不存在";
// The reset worker process cannot be started again at startup.
inline constexpr const char *kResetWorkerResumeFailed = "无法恢复重置工作进程，备份与原目录保留";

// legacy_renderer_worker
// The old interface preferences cannot be read; the worker's answer to the parent.
inline constexpr const char *kLegacyRendererWorkerFailure = "旧版界面偏好读取失败，原文件未改动";
// The list of preference keys handed to the worker is not valid.
inline constexpr const char *kPreferenceKeysInvalid = "偏好键列表无效";
// A preference key handed to the worker is not one that migrates.
inline constexpr const char *kPreferenceKeyNotMigratable = "偏好键不在迁移白名单中";
// An old preference stored as UTF-16 is not valid UTF-16.
inline constexpr const char *kLegacyPreferenceUtf16Invalid = "旧版偏好 UTF-16 无效";
// An old preference value is longer than the limit.
inline constexpr const char *kLegacyPreferenceValueTooLong = "旧版偏好值过长";
// An old preference value has no known encoding.
inline constexpr const char *kLegacyPreferenceEncodingInvalid = "旧版偏好编码无效";
// An old preference cannot be read from its database.
inline constexpr const char *kLegacyPreferenceReadFailed = "旧版偏好读取失败";
// An old preference is stored twice with different values in two encodings.
inline constexpr const char *kLegacyPreferenceEncodingConflict = "旧版偏好存在重复编码冲突";
// An old preference value is not valid for its key.
inline constexpr const char *kLegacyPreferenceValueInvalid = "旧版偏好值无效，已保留原文件";
// The in-memory copy of the old preference database cannot be prepared.
inline constexpr const char *kPreferenceMemoryCopyFailed = "无法准备偏好内存副本";
// The old preference database cannot be opened.
inline constexpr const char *kLegacyPreferenceDbUnreadable = "旧版偏好数据库无法读取";
// The old preference database's version cannot be read.
inline constexpr const char *kLegacyPreferenceVersionUnreadable = "旧版偏好版本无法读取";
// The old preference database has a version this program does not read.
inline constexpr const char *kLegacyPreferenceVersionUnsupported = "旧版偏好数据库版本不受支持";
// The old preference files change while they are read.
inline constexpr const char *kLegacyPreferenceChangedWhileRead = "旧版偏好读取期间发生变化，请退出旧版后重试";
// The worker's answer is larger than the limit.
inline constexpr const char *kPreferenceMigrationResultTooLarge = "偏好迁移结果过大";

// main_layer
// An operation that only the main window may start comes from another window.
inline constexpr const char *kMainWindowOnly = "操作只允许在主窗口发起";
// The main window is needed but does not exist.
inline constexpr const char *kMainWindowMissing = "主窗口不存在";

// maintenance_first_stages
// The login item cannot be turned off before a reset; nothing was reset.
inline constexpr const char *kLoginItemNotDisabled = "无法取消开机启动，重置尚未执行";
// The reset record changed while the reset was checked.
inline constexpr const char *kResetResultChanged = "重置记录已变化，请重新检查";
// The backup folder of a reset cannot be used.
inline constexpr const char *kBackupFolderUnavailable = "备份目录不可用";

// native_auth_token
// Native authentication is asked for while a data reset is unfinished.
inline constexpr const char *kResetPendingOpenApp = "数据重置尚未完成，请先打开 Tessary";
// Native authentication is asked for before the data folder exists.
inline constexpr const char *kNativeAuthNeedsDataDir = "原生认证需要已有的 Tessary 数据目录";
// The running application's authentication entry cannot be reached.
inline constexpr const char *kAuthEntryUnavailable = "Tessary 的认证入口暂不可用，请重新打开 Tessary 后重试";

// native_dialogs
// Text cannot be put on the clipboard.
inline constexpr const char *kClipboardUnavailable = "无法写入剪贴板";

// gtk_shell
// The isolated persistent store of a self-test run cannot be prepared; the cause follows.
inline constexpr const char *kIsolatedWindowNotPrepared = "无法准备隔离持久窗口：";

// open_methods
// A backup folder to open is not valid.
inline constexpr const char *kBackupFolderInvalid = "备份目录无效";
// A usage page is asked for with a platform that has none.
inline constexpr const char *kInvalidUsagePlatform = "无效的订阅用量入口";
// An official link to open is not one of the known links.
inline constexpr const char *kInvalidOfficialLink = "无效官方链接";
// A sign-in's authorization address cannot be handed to the system's browser.
inline constexpr const char *kSystemBrowserUnavailable = "无法打开系统浏览器，请重试";

// process_entry
// An operating-system credential check is started without an isolated root.
inline constexpr const char *kOsCredentialsGuard = "系统凭据验证需要显式 --pilot-root 隔离目录。";
// A verification run is started without an isolated root.
inline constexpr const char *kPilotRootGuard = "Verification requires --pilot-root.";

// reset_worker
// The reset job does not match the recovery record.
inline constexpr const char *kResetJobMismatch = "重置恢复任务不匹配";
// The reset finished but the application could not be started again.
inline constexpr const char *kResetRelaunchFailed = "重置结束，但重新启动失败；备份与结果记录保留";
// Another reset worker still holds the reset.
inline constexpr const char *kResetWorkerStillRunning = "重置进程仍在运行";
// The old application has not exited in time; nothing was reset.
inline constexpr const char *kResetOldAppStillRunning = "原应用未完全退出，重置未执行；原数据保留";
// Another process still uses the data; nothing was reset.
inline constexpr const char *kResetDataInUse = "数据仍被另一个进程使用，重置未执行";

// rpc_runner
// A command-line call's JSON cannot be read.
inline constexpr const char *kInvalidRpcJson = "无效 RPC JSON";

// self_test_commands
// Verification evidence is to be saved outside an isolated smoke start.
inline constexpr const char *kSmokeEvidenceRefused = "仅隔离 smoke 启动可保存验证证据";
// The isolated verification progress is not valid.
inline constexpr const char *kSmokeProgressInvalid = "无效隔离验证进度";
// The verification progress cannot be saved.
inline constexpr const char *kSmokeProgressUnsaved = "验证进度保存失败";
// The tray menu of another platform is asked for.
inline constexpr const char *kTrayWindowRefused = "此平台不使用 Windows 托盘菜单";

// self_test_hooks
// A test hook is called outside an isolated verification.
inline constexpr const char *kSmokeOnlyIsolated = "仅允许隔离验证";
// A test hook names a window that does not exist.
inline constexpr const char *kSmokeWindowMissing = "窗口不存在";
// A test hook needs the gateway, which is not running.
inline constexpr const char *kSmokeGatewayDown = "Gateway 未运行";
// A window resize hook lacks the wanted size.
inline constexpr const char *kSmokeWindowSizeMissing = "缺少测试窗口尺寸";
// A window resize hook lacks the width.
inline constexpr const char *kSmokeWidthMissing = "缺少宽度";
// A window resize hook lacks the height.
inline constexpr const char *kSmokeHeightMissing = "缺少高度";
// The test window cannot be resized to the wanted size.
inline constexpr const char *kSmokeWindowResizeFailed = "无法调整测试窗口";
// A window resize hook lacks the page width.
inline constexpr const char *kSmokePageWidthMissing = "缺少网页宽度";
// A window resize hook lacks the page height.
inline constexpr const char *kSmokePageHeightMissing = "缺少网页高度";
// The page is larger than the native window around it.
inline constexpr const char *kSmokePageLargerThanWindow = "测试网页尺寸超出原生窗口";
// The verification report is not valid JSON.
inline constexpr const char *kSmokeReportNotJson = "验证报告不是有效的 JSON";
// The local test service's address is not valid.
inline constexpr const char *kSmokeUpstreamAddressInvalid = "本地测试服务地址无效";
// A client test hook lacks the client.
inline constexpr const char *kSmokeClientMissing = "缺少测试客户端";
// A client test hook lacks the service.
inline constexpr const char *kSmokeServiceMissing = "缺少测试服务";
// A client test hook names a client or service it cannot test.
inline constexpr const char *kSmokeClientTestInvalid = "无效的本地客户端测试";
// A client test hook runs without the local test service.
inline constexpr const char *kSmokeUpstreamMissing = "缺少本地测试服务";
// The local test service's answer is not valid; the HTTP status and the end follow.
inline constexpr const char *kSmokeUpstreamAnswerInvalidPrefix = "本地测试服务回答无效（HTTP ";
// The end of the text above, after the HTTP status.
inline constexpr const char *kSmokeUpstreamAnswerInvalidEnd = "）";
// A synthetic test outside an isolated web view.
inline constexpr const char *kSmokeIsolatedWebViewOnly = "仅允许隔离 WebView 合成测试";
// A synthetic test while the isolated gateway is not running.
inline constexpr const char *kSmokeIsolatedGatewayDown = "隔离 Gateway 未运行";
// A synthetic test before Codex is wired to the gateway.
inline constexpr const char *kSmokeNeedsCodexGateway = "合成测试需要配置过的 Codex Gateway";
// An isolated test names a client it cannot test.
inline constexpr const char *kSmokeIsolatedClientInvalid = "无效隔离测试客户端";
// A notification test hook lacks the notification.
inline constexpr const char *kSmokeNoticeMissing = "缺少测试通知";

// self_test_windows
// A window operation on the main thread does not finish in time.
inline constexpr const char *kWindowOperationTimedOut = "窗口操作超时";

// startup_failure
// The title of the window that says the application cannot start.
inline constexpr const char *kStartupFailureTitle = "Tessary 无法启动";

// startup_item
// The login item cannot be set; the choice is kept and the detail follows.
inline constexpr const char *kLoginItemFailed = "登录项设置失败，选择已保存：";

// tray_menu
// The tray item that shows the main window.
inline constexpr const char *kTrayShowText = "打开 Tessary";
// The tray item that starts tracing.
inline constexpr const char *kTrayTraceStartText = "开启 Trace";
// The tray item that stops tracing.
inline constexpr const char *kTrayTraceStopText = "关闭 Trace";
// The tray and menu item that opens the licenses.
inline constexpr const char *kLicensesText = "开源许可证";
// The tray item that quits the application.
inline constexpr const char *kQuitText = "退出 Tessary";

// webview_data
// The browser cache purge cannot be started.
inline constexpr const char *kPurgeNotStarted = "无法启动浏览器缓存清理";
// The browser cache purge gives no result.
inline constexpr const char *kPurgeNoResult = "浏览器缓存清理未返回结果";
// The browser purge is not confirmed complete; data and backups are kept.
inline constexpr const char *kPurgeUnconfirmed = "浏览器清理仍未确认完成，应用数据与备份保留";

// window_controls
// A window drag names an edge that does not exist.
inline constexpr const char *kInvalidWindowEdge = "无效窗口边缘";

// window_methods
// The title of the dashboard window.
inline constexpr const char *kDashboardTitle = "Tessary Trace";

// Other texts shown to the user

// desktop_startup
// Printed when startup hands an unfinished reset to its worker.
inline constexpr const char *kResumingReset = "正在恢复上次重置，原数据与备份保留；完成后会重新打开应用。\n";
// Printed when the native authentication entry cannot start; the error follows.
inline constexpr const char *kAuthEntryStartFailedPrefix = "原生认证入口启动失败：";

// native_dialogs
// The title of the dialog that picks a settings file to import.
inline constexpr const char *kChooseConfigurationTitle = "选择已有配置";
// The file filter name of that dialog.
inline constexpr const char *kConfigurationFilesFilter = "配置文件";
// The title of the dialog that picks a client's install folder.
inline constexpr const char *kChooseClientLocationTitle = "选择客户端安装位置";
// The title of the dialog that picks any other folder.
inline constexpr const char *kChooseDirectoryTitle = "选择目录";
// The title of the dialog that picks the trace background.
inline constexpr const char *kChooseTraceBackgroundTitle = "选择 Trace 背景";
// The file filter name of that dialog.
inline constexpr const char *kImagesFilter = "图像";

// process_entry
// Printed when a verification build is started outside a verification.
inline constexpr const char *kVerificationBuildNoStart = "此验证版本不能直接启动；未改动任何数据。\n";

// rpc_runner
// A command-line call reads standard input that is not UTF-8.
inline constexpr const char *kStdinNotUtf8 = "标准输入不是有效的 UTF-8 文本";

// self_test_hooks
// A smoke run names a test service that is not local.
inline constexpr const char *kSmokeLocalUpstreamOnly = "smoke 只允许本地测试服务";
// A client acceptance run names a service that is not local.
inline constexpr const char *kClientAcceptanceLocalOnly = "客户端验收只允许本地服务";

}  // namespace tessary::shell
