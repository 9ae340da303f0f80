// Pins every maintenance text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "maintenance/maintenance_messages.hpp"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::maintenance {
namespace {

// Holds views and copies nothing, so the storage behind both members has to outlive the table.
struct MaintenanceMessagePin {
  // The text as the header defines it now.
  std::string_view constant;
  // The expected text, written out a second time so that an edit in the header alone makes the two
  // differ.
  std::string_view text;
};

// The table is kept by hand: a constant is covered by both tests only once it has a row, while
// removing or renaming one stops this file from compiling. Some texts are openings that get a
// detail appended, so their last character counts. kFeedHttpStatus and kRelaunchFailed end in a
// space, and kSwapFailed and kConfirmationTimeout end in a full-width colon. An ASCII colon looks
// much the same but is a different byte sequence and fails the comparison.
const MaintenanceMessagePin kMaintenanceMessagePins[] = {
    {kBadUpdateUrl, "更新地址无效"},
    {kUpdateSourceRule, "更新地址不符合当前版本的来源规则"},
    {kFeedRequestFailed, "更新信息请求失败"},
    {kFeedHttpStatus, "更新信息 HTTP "},
    {kFeedTooLarge, "更新信息过大"},
    {kEnvelopeNotJson, "更新签名格式错误"},
    {kEnvelopeUntrusted, "更新缺少可信签名"},
    {kKeyNotTrusted, "更新签名密钥未受信任；尚未配置正式发布公钥"},
    {kSignatureDataInvalid, "更新签名数据无效"},
    {kSignatureInvalid, "更新签名验证失败"},
    {kBase64Invalid, "base64 文本无效"},
    {kManifestNotJson, "更新信息格式错误"},
    {kCandidateWithoutSource, "候选更新缺少来源标识"},
    {kCandidateOutsideSource, "候选更新仅限对应来源的显式隔离目录"},
    {kCandidateFilesInvalid, "候选制品列表无效"},
    {kCandidateFilesIncomplete, "候选制品必须覆盖当前三个发行身份"},
    {kCandidateIdentityInvalid, "候选制品身份无效"},
    {kCandidateFileForeign, "候选制品不属于当前隔离来源"},
    {kManifestMismatch, "更新清单版本或频道不一致"},
    {kInstallRunning, "更新正在安装，请等待完成"},
    {kNoValidUpdate, "请先检查并选择有效更新"},
    {kManifestChangedBeforeDownload, "更新源或版本已更改，请重新检查；未继续下载"},
    {kDownloadCancelled, "下载已取消"},
    {kDownloadFailed, "更新下载失败"},
    {kDownloadHttpError, "更新下载 HTTP 错误"},
    {kBadUpdateSize, "无效更新大小"},
    {kDownloadInterrupted, "更新下载中断"},
    {kDownloadSizeMismatch, "下载大小不匹配"},
    {kDownloadVerifyFailed, "下载 SHA-256 或大小校验失败"},
    {kNoPlatformArtifact, "缺少当前平台可校验的制品"},
    {kCannotLocateApp, "无法定位应用"},
    {kBadAppPath, "应用路径无效或含符号链接"},
    {kNotInstalledApp, "需要从已安装应用运行更新"},
    {kBadAppExecutable, "无效应用可执行文件"},
    {kBadAppVersion, "无效应用版本"},
    {kAppVersionQueryFailedPrefix, "tessary："},
    {kVersionNotNewer, "更新版本必须高于当前版本"},
    {kPackageVersionMismatch, "更新包版本与发布清单不匹配"},
    {kBadAppDir, "无效应用目录"},
    {kAppDirNotWritable, "应用目录不可写，请将应用安装到有写入权限的应用程序目录后重试"},
    {kPackageUnsafeEntry, "更新包含有指向应用目录之外的条目，未安装"},
    {kPackageMalformed, "更新包格式无效，未安装"},
    {kPackageTooLarge, "更新包解压后过大，未安装"},
    {kDownloadNotReady, "请先下载并校验更新"},
    {kVersionChangedReconfirm, "更新版本已变化，请重新确认并下载"},
    {kPackagePathMismatch, "安装包路径不匹配"},
    {kPackageIsLink, "安装包不允许符号链接"},
    {kPackageAltered, "安装包已被修改，未打开"},
    {kVerifyNeedsRoot, "验证需要隔离目录"},
    {kVerifyNeedsMarker, "验证需要已初始化的隔离目录"},
    {kVerifyNeedsVersion, "缺少目标版本"},
    {kBadUpdateVersion, "无效更新版本"},
    {kAutomaticInstallDeferred, "自动更新已延后，当前应用继续可用"},
    {kMissingJob, "缺少更新任务"},
    {kBadJobPath, "无效更新任务路径"},
    {kJobTooLong, "更新任务过长"},
    {kBadJob, "更新任务格式无效"},
    {kBadWorkDir, "无效更新目录"},
    {kJobPathsMismatch, "更新路径不匹配"},
    {kBadRestartArgs, "无效隔离重启参数"},
    {kOldAppStillRunning, "旧程序仍运行，未替换；请正常退出后重试"},
    {kInstalledAppChanged, "当前应用已变化，未替换"},
    {kStagedVersionChanged, "待安装应用版本已变化"},
    {kCannotListProcesses, "无法排除仍在运行的更新进程，未自动恢复"},
    {kTargetInUse, "仍有应用进程使用目标程序，未替换"},
    {kSwapFailed, "应用替换失败，原版本保留："},
    {kStartNotConfirmed, "新版启动未确认，两份应用已保留；请核对数据兼容后手动恢复："},
    {kStartNotConfirmedSwappedBack, "新版启动未确认，已换回原版本："},
    {kRelaunchFailed, "新版已安装，请手动打开 "},
    {kNewVersionExited, "新版程序已退出，未完成启动确认"},
    {kHealthDirNotPrivate, "更新健康通道需要当前用户独占的真实目录"},
    {kHealthDirRandom, "无法生成健康通道目录"},
    {kHealthChallengeRandom, "无法生成本次更新挑战"},
    {kHealthPeerUnknown, "无法确认更新健康通道的连接进程"},
    {kPeerPathUnreadable, "无法核对更新进程路径"},
    {kHealthPeerForeign, "健康确认不是来自预期更新程序"},
    {kHealthLineTooLong, "更新健康消息过长"},
    {kHealthLineLate, "更新健康消息超时"},
    {kHealthLineNotJson, "更新健康消息格式无效"},
    {kHealthExchangeLate, "启动健康确认超时"},
    {kStartingMismatch, "启动确认不匹配当前更新任务"},
    {kReadyInvalid, "新版健康确认无效"},
    {kConfirmationTimeout, "等待新版启动健康确认超时："},
    {kNoConnectionYet, "尚无连接"},
    {kHealthSlotLock, "健康通道锁不可用"},
    {kHelperDidNotAccept, "助手未接受新版健康确认"},
    {kHealthEndOfStream, "健康通道连接已关闭"},
    {kHandshakeFailed, "更新启动未获确认，尚未打开用户数据："},
    {kMissingHealthSocket, "缺少更新健康通道"},
    {kMissingHelperIdentity, "缺少更新助手身份"},
    {kMissingHelperPath, "缺少更新助手路径"},
    {kBadHelperDir, "更新助手目录无效"},
    {kBadHealthPaths, "更新健康通道路径无效"},
    {kHelperNotPrivate, "更新助手不是当前用户独占的程序文件"},
    {kMissingInstalledVersion, "缺少当前应用版本"},
    {kBadHealthDir, "健康通道目录无效"},
    {kHealthServerForeign, "健康通道服务端不是指定更新助手"},
    {kBadChallenge, "健康通道挑战无效"},
    {kTargetVersionMismatch, "健康通道目标版本不匹配"},
    {kHelperDeniedData, "助手未允许新版访问数据"},
};

// Comparing string views checks length and bytes, so a lost trailing space or a changed
// punctuation mark is caught. EXPECT lets the loop go on, and one run reports each text that
// differs.
TEST(MaintenanceMessages, EveryTextIsUnchanged) {
  for (const MaintenanceMessagePin &pin : kMaintenanceMessagePins) EXPECT_EQ(pin.constant, pin.text);
}

// Two constants with equal text could not be told apart by a program that classifies errors by
// text. Only whole texts are compared, so a shared beginning is allowed: kStartNotConfirmed and
// kStartNotConfirmedSwappedBack open with the same words and differ after the comma.
TEST(MaintenanceMessages, NoTextHasTwoNames) {
  // Orders the views by the characters they refer to, so equal texts collide even when they are
  // stored at different addresses.
  std::set<std::string_view> seen;
  // insert() returns false in second when an equal text is already present. The failure prints the
  // shared text but not the names of the two constants, which have to be looked up in the table.
  for (const MaintenanceMessagePin &pin : kMaintenanceMessagePins)
    EXPECT_TRUE(seen.insert(pin.constant).second) << pin.constant;
}

}  // namespace
}  // namespace tessary::maintenance
