// Pins every shell text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "shell/shell_messages.hpp"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::shell {
namespace {

// One row pairs a text as the program's header defines it with the same text written out again by
// hand. Both tests walk these rows: the first compares the two members of a row, the second
// compares the first members across rows.
struct ShellMessagePin {
  // Initialized from the named constant, so renaming or removing that constant stops this test
  // from compiling until its row follows.
  std::string_view constant;
  // The expected wording as a literal of its own. Filling it from the constant would make the
  // first test compare a value with itself and pass after any change.
  std::string_view text;
};

// The list is kept by hand and nothing compares it with the header: a constant without a row is
// checked by neither test, so a new text needs a row here. Spaces, line ends and full-width
// punctuation count. The text ending in "（HTTP " keeps its last space, its closing "）" has a row
// of its own, and kResumingReset ends with a line feed. Row order does not affect either result.
const ShellMessagePin kShellMessagePins[] = {
    {kLicensesTitle, "Tessary 开源许可证"},
    {kBackgroundTooLarge, "背景图最大 8 MB"},
    {kBackgroundNotAnImage, "请选择 PNG、JPEG 或 WebP 图像"},
    {kBackgroundDirLinked, "背景目录不能经过符号链接"},
    {kBackgroundUnreadable, "无法读取背景图"},
    {kBackgroundNotSaved, "无法保存背景图"},
    {kUnknownCommand, "未知原生命令"},
    {kInvalidRpcPayload, "无效命令参数：需要 method 文本和 args 数组"},
    {kExportNeedsSeparatePaths, "备份导出必须使用独立的绝对路径，原目录未改写"},
    {kExportDestinationMissing, "缺少 --export-destination"},
    {kExportDestinationInvalid, "导出目录无效"},
    {kExportDestinationTaken, "导出目录已存在或经过符号链接，未覆盖"},
    {kNoCredentialStoreRecord, "没有可恢复的凭据存储记录"},
    {kNativeLockRecordMissing, "缺少原生目录锁记录，未读取凭据"},
    {kNativeLockNotPlainFile, "原生目录锁不是普通文件，未读取凭据"},
    {kExportAppStillRunning, "请先停止并退出原生应用，再导出备份"},
    {kNoCredentialsToExport, "未发现可导出的凭据配置"},
    {kBackupOriginalsThroughLink, "原始备份目录经过符号链接，未导出"},
    {kBackupReadThroughLink, "备份读取经过符号链接，原文件已保留"},
    {kBackupSourceChanged, "备份源发生变化"},
    {kCredentialBackupNotUtf8, "凭据备份不是 UTF-8"},
    {kBackupPathInvalid, "备份路径无效"},
    {kExportSourceChanged, "导出期间源文件发生变化，请重试；原文件未改写"},
    {kResetJobMissing, "重置任务不存在"},
    {kResetWorkerResumeFailed, "无法恢复重置工作进程，备份与原目录保留"},
    {kLegacyRendererWorkerFailure, "旧版界面偏好读取失败，原文件未改动"},
    {kPreferenceKeysInvalid, "偏好键列表无效"},
    {kPreferenceKeyNotMigratable, "偏好键不在迁移白名单中"},
    {kLegacyPreferenceUtf16Invalid, "旧版偏好 UTF-16 无效"},
    {kLegacyPreferenceValueTooLong, "旧版偏好值过长"},
    {kLegacyPreferenceEncodingInvalid, "旧版偏好编码无效"},
    {kLegacyPreferenceReadFailed, "旧版偏好读取失败"},
    {kLegacyPreferenceEncodingConflict, "旧版偏好存在重复编码冲突"},
    {kLegacyPreferenceValueInvalid, "旧版偏好值无效，已保留原文件"},
    {kPreferenceMemoryCopyFailed, "无法准备偏好内存副本"},
    {kLegacyPreferenceDbUnreadable, "旧版偏好数据库无法读取"},
    {kLegacyPreferenceVersionUnreadable, "旧版偏好版本无法读取"},
    {kLegacyPreferenceVersionUnsupported, "旧版偏好数据库版本不受支持"},
    {kLegacyPreferenceChangedWhileRead, "旧版偏好读取期间发生变化，请退出旧版后重试"},
    {kPreferenceMigrationResultTooLarge, "偏好迁移结果过大"},
    {kMainWindowOnly, "操作只允许在主窗口发起"},
    {kMainWindowMissing, "主窗口不存在"},
    {kLoginItemNotDisabled, "无法取消开机启动，重置尚未执行"},
    {kResetResultChanged, "重置记录已变化，请重新检查"},
    {kBackupFolderUnavailable, "备份目录不可用"},
    {kResetPendingOpenApp, "数据重置尚未完成，请先打开 Tessary"},
    {kNativeAuthNeedsDataDir, "原生认证需要已有的 Tessary 数据目录"},
    {kAuthEntryUnavailable, "Tessary 的认证入口暂不可用，请重新打开 Tessary 后重试"},
    {kClipboardUnavailable, "无法写入剪贴板"},
    {kBackupFolderInvalid, "备份目录无效"},
    {kInvalidUsagePlatform, "无效的订阅用量入口"},
    {kInvalidOfficialLink, "无效官方链接"},
    {kOsCredentialsGuard, "系统凭据验证需要显式 --pilot-root 隔离目录。"},
    {kPilotRootGuard, "Verification requires --pilot-root."},
    {kResetJobMismatch, "重置恢复任务不匹配"},
    {kResetRelaunchFailed, "重置结束，但重新启动失败；备份与结果记录保留"},
    {kResetWorkerStillRunning, "重置进程仍在运行"},
    {kResetOldAppStillRunning, "原应用未完全退出，重置未执行；原数据保留"},
    {kResetDataInUse, "数据仍被另一个进程使用，重置未执行"},
    {kInvalidRpcJson, "无效 RPC JSON"},
    {kSmokeEvidenceRefused, "仅隔离 smoke 启动可保存验证证据"},
    {kSmokeProgressInvalid, "无效隔离验证进度"},
    {kSmokeProgressUnsaved, "验证进度保存失败"},
    {kTrayWindowRefused, "此平台不使用 Windows 托盘菜单"},
    {kSmokeOnlyIsolated, "仅允许隔离验证"},
    {kSmokeWindowMissing, "窗口不存在"},
    {kSmokeGatewayDown, "Gateway 未运行"},
    {kSmokeWindowSizeMissing, "缺少测试窗口尺寸"},
    {kSmokeWidthMissing, "缺少宽度"},
    {kSmokeHeightMissing, "缺少高度"},
    {kSmokeWindowResizeFailed, "无法调整测试窗口"},
    {kSmokePageWidthMissing, "缺少网页宽度"},
    {kSmokePageHeightMissing, "缺少网页高度"},
    {kSmokePageLargerThanWindow, "测试网页尺寸超出原生窗口"},
    {kSmokeReportNotJson, "验证报告不是有效的 JSON"},
    {kSmokeUpstreamAddressInvalid, "本地测试服务地址无效"},
    {kSmokeClientMissing, "缺少测试客户端"},
    {kSmokeServiceMissing, "缺少测试服务"},
    {kSmokeClientTestInvalid, "无效的本地客户端测试"},
    {kSmokeUpstreamMissing, "缺少本地测试服务"},
    {kSmokeUpstreamAnswerInvalidPrefix, "本地测试服务回答无效（HTTP "},
    {kSmokeUpstreamAnswerInvalidEnd, "）"},
    {kSmokeIsolatedWebViewOnly, "仅允许隔离 WebView 合成测试"},
    {kSmokeIsolatedGatewayDown, "隔离 Gateway 未运行"},
    {kSmokeNeedsCodexGateway, "合成测试需要配置过的 Codex Gateway"},
    {kSmokeIsolatedClientInvalid, "无效隔离测试客户端"},
    {kSmokeNoticeMissing, "缺少测试通知"},
    {kWindowOperationTimedOut, "窗口操作超时"},
    {kStartupFailureTitle, "Tessary 无法启动"},
    {kLoginItemFailed, "登录项设置失败，选择已保存："},
    {kTrayShowText, "打开 Tessary"},
    {kTrayTraceStartText, "开启 Trace"},
    {kTrayTraceStopText, "关闭 Trace"},
    {kLicensesText, "开源许可证"},
    {kQuitText, "退出 Tessary"},
    {kPurgeNotStarted, "无法启动浏览器缓存清理"},
    {kPurgeNoResult, "浏览器缓存清理未返回结果"},
    {kPurgeUnconfirmed, "浏览器清理仍未确认完成，应用数据与备份保留"},
    {kInvalidWindowEdge, "无效窗口边缘"},
    {kDashboardTitle, "Tessary Trace"},
    {kResumingReset, "正在恢复上次重置，原数据与备份保留；完成后会重新打开应用。\n"},
    {kAuthEntryStartFailedPrefix, "原生认证入口启动失败："},
    {kChooseConfigurationTitle, "选择已有配置"},
    {kConfigurationFilesFilter, "配置文件"},
    {kChooseClientLocationTitle, "选择客户端安装位置"},
    {kChooseDirectoryTitle, "选择目录"},
    {kChooseTraceBackgroundTitle, "选择 Trace 背景"},
    {kImagesFilter, "图像"},
    {kVerificationBuildNoStart, "此验证版本不能直接启动；未改动任何数据。\n"},
    {kStdinNotUtf8, "标准输入不是有效的 UTF-8 文本"},
    {kSmokeLocalUpstreamOnly, "smoke 只允许本地测试服务"},
    {kClientAcceptanceLocalOnly, "客户端验收只允许本地服务"},
};

// Rewording a text takes two edits, the constant and its literal in the table; after only one of
// them this test fails.
TEST(ShellMessages, EveryTextIsUnchanged) {
  // Comparing string views checks length and bytes, so ")" in place of "）" fails: one byte against
  // three in UTF-8. EXPECT_EQ lets the loop go on, so a single run reports every row that differs.
  for (const ShellMessagePin &pin : kShellMessagePins) EXPECT_EQ(pin.constant, pin.text);
}

// Sameness is judged on the whole text, not on the constant's name. "Tessary 开源许可证" and "开源许可证"
// may both stand although one contains the other, while listing one constant in two rows fails.
TEST(ShellMessages, NoTextHasTwoNames) {
  // Holds views into the constants' characters, not copies, and orders them by content, so equal
  // texts stored at different addresses still collide.
  std::set<std::string_view> seen;
  // The second member of insert's result is false when an equal text is already in the set, so the
  // later row of a pair is the one reported. The text is streamed because a failed EXPECT_TRUE
  // alone would not show which one was repeated.
  for (const ShellMessagePin &pin : kShellMessagePins) EXPECT_TRUE(seen.insert(pin.constant).second) << pin.constant;
}

}  // namespace
}  // namespace tessary::shell
