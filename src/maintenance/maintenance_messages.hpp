#pragma once
// The user-facing texts of self-update, one constant per text.

namespace tessary::maintenance {

// Release manifest and its signature.
inline constexpr const char *kBadUpdateUrl = "更新地址无效";
inline constexpr const char *kUpdateSourceRule = "更新地址不符合当前版本的来源规则";
inline constexpr const char *kFeedRequestFailed = "更新信息请求失败";
inline constexpr const char *kFeedHttpStatus = "更新信息 HTTP ";
inline constexpr const char *kFeedTooLarge = "更新信息过大";
inline constexpr const char *kEnvelopeNotJson = "更新签名格式错误";
inline constexpr const char *kEnvelopeUntrusted = "更新缺少可信签名";
inline constexpr const char *kKeyNotTrusted = "更新签名密钥未受信任；尚未配置正式发布公钥";
inline constexpr const char *kSignatureDataInvalid = "更新签名数据无效";
inline constexpr const char *kSignatureInvalid = "更新签名验证失败";
inline constexpr const char *kBase64Invalid = "base64 文本无效";
inline constexpr const char *kManifestNotJson = "更新信息格式错误";
inline constexpr const char *kCandidateWithoutSource = "候选更新缺少来源标识";
inline constexpr const char *kCandidateOutsideSource = "候选更新仅限对应来源的显式隔离目录";
inline constexpr const char *kCandidateFilesInvalid = "候选制品列表无效";
inline constexpr const char *kCandidateFilesIncomplete = "候选制品必须覆盖当前三个发行身份";
inline constexpr const char *kCandidateIdentityInvalid = "候选制品身份无效";
inline constexpr const char *kCandidateFileForeign = "候选制品不属于当前隔离来源";
inline constexpr const char *kManifestMismatch = "更新清单版本或频道不一致";

// Update state, check and download.
inline constexpr const char *kInstallRunning = "更新正在安装，请等待完成";
inline constexpr const char *kNoValidUpdate = "请先检查并选择有效更新";
inline constexpr const char *kManifestChangedBeforeDownload = "更新源或版本已更改，请重新检查；未继续下载";
inline constexpr const char *kDownloadCancelled = "下载已取消";
inline constexpr const char *kDownloadFailed = "更新下载失败";
inline constexpr const char *kDownloadHttpError = "更新下载 HTTP 错误";
inline constexpr const char *kBadUpdateSize = "无效更新大小";
inline constexpr const char *kDownloadInterrupted = "更新下载中断";
inline constexpr const char *kDownloadSizeMismatch = "下载大小不匹配";
inline constexpr const char *kDownloadVerifyFailed = "下载 SHA-256 或大小校验失败";
inline constexpr const char *kNoPlatformArtifact = "缺少当前平台可校验的制品";

// Installation preparation and the checks of an installed version.
inline constexpr const char *kCannotLocateApp = "无法定位应用";
inline constexpr const char *kBadAppPath = "应用路径无效或含符号链接";
inline constexpr const char *kNotInstalledApp = "需要从已安装应用运行更新";
inline constexpr const char *kBadAppExecutable = "无效应用可执行文件";
inline constexpr const char *kBadAppVersion = "无效应用版本";
inline constexpr const char *kVersionNotNewer = "更新版本必须高于当前版本";
inline constexpr const char *kPackageVersionMismatch = "更新包版本与发布清单不匹配";
inline constexpr const char *kBadAppDir = "无效应用目录";
inline constexpr const char *kAppDirNotWritable = "应用目录不可写，请将应用安装到有写入权限的应用程序目录后重试";
inline constexpr const char *kPackageUnsafeEntry = "更新包含有指向应用目录之外的条目，未安装";
inline constexpr const char *kPackageMalformed = "更新包格式无效，未安装";
inline constexpr const char *kPackageTooLarge = "更新包解压后过大，未安装";
inline constexpr const char *kDownloadNotReady = "请先下载并校验更新";
inline constexpr const char *kVersionChangedReconfirm = "更新版本已变化，请重新确认并下载";
inline constexpr const char *kPackagePathMismatch = "安装包路径不匹配";
inline constexpr const char *kPackageIsLink = "安装包不允许符号链接";
inline constexpr const char *kPackageAltered = "安装包已被修改，未打开";
inline constexpr const char *kVerifyNeedsRoot = "验证需要隔离目录";
inline constexpr const char *kVerifyNeedsMarker = "验证需要已初始化的隔离目录";
inline constexpr const char *kVerifyNeedsVersion = "缺少目标版本";

// Installation start and the update helper.
inline constexpr const char *kBadInstallPackage = "无效安装包";
inline constexpr const char *kBadUpdateVersion = "无效更新版本";
inline constexpr const char *kAutomaticInstallDeferred = "自动更新已延后，当前应用继续可用";
inline constexpr const char *kMissingJob = "缺少更新任务";
inline constexpr const char *kBadJobPath = "无效更新任务路径";
inline constexpr const char *kJobTooLong = "更新任务过长";
inline constexpr const char *kBadJob = "更新任务格式无效";
inline constexpr const char *kBadWorkDir = "无效更新目录";
inline constexpr const char *kJobPathsMismatch = "更新路径不匹配";
inline constexpr const char *kBadRestartArgs = "无效隔离重启参数";
inline constexpr const char *kOldAppStillRunning = "旧程序仍运行，未替换；请正常退出后重试";
inline constexpr const char *kInstalledAppChanged = "当前应用已变化，未替换";
inline constexpr const char *kStagedVersionChanged = "待安装应用版本已变化";
inline constexpr const char *kCannotListProcesses = "无法排除仍在运行的更新进程，未自动恢复";
inline constexpr const char *kTargetInUse = "仍有应用进程使用目标程序，未替换";
inline constexpr const char *kSwapFailed = "应用替换失败，原版本保留：";
inline constexpr const char *kStartNotConfirmed = "新版启动未确认，两份应用已保留；请核对数据兼容后手动恢复：";
inline constexpr const char *kStartNotConfirmedSwappedBack = "新版启动未确认，已换回原版本：";
inline constexpr const char *kRelaunchFailed = "新版已安装，请手动打开 ";
inline constexpr const char *kNewVersionExited = "新版程序已退出，未完成启动确认";

// The health channel.
inline constexpr const char *kHealthDirNotPrivate = "更新健康通道需要当前用户独占的真实目录";
inline constexpr const char *kHealthDirRandom = "无法生成健康通道目录";
inline constexpr const char *kHealthChallengeRandom = "无法生成本次更新挑战";
inline constexpr const char *kHealthPeerUnknown = "无法确认更新健康通道的连接进程";
inline constexpr const char *kPeerPathUnreadable = "无法核对更新进程路径";
inline constexpr const char *kHealthPeerForeign = "健康确认不是来自预期更新程序";
inline constexpr const char *kHealthLineTooLong = "更新健康消息过长";
inline constexpr const char *kHealthLineLate = "更新健康消息超时";
inline constexpr const char *kHealthLineNotJson = "更新健康消息格式无效";
inline constexpr const char *kHealthExchangeLate = "启动健康确认超时";
inline constexpr const char *kStartingMismatch = "启动确认不匹配当前更新任务";
inline constexpr const char *kReadyInvalid = "新版健康确认无效";
inline constexpr const char *kConfirmationTimeout = "等待新版启动健康确认超时：";
inline constexpr const char *kNoConnectionYet = "尚无连接";
inline constexpr const char *kHealthSlotLock = "健康通道锁不可用";
inline constexpr const char *kHelperDidNotAccept = "助手未接受新版健康确认";
inline constexpr const char *kHealthEndOfStream = "健康通道连接已关闭";

// The new version's side of the handshake at start-up.
inline constexpr const char *kHandshakeFailed = "更新启动未获确认，尚未打开用户数据：";
inline constexpr const char *kMissingHealthSocket = "缺少更新健康通道";
inline constexpr const char *kMissingHelperIdentity = "缺少更新助手身份";
inline constexpr const char *kMissingHelperPath = "缺少更新助手路径";
inline constexpr const char *kBadHelperDir = "更新助手目录无效";
inline constexpr const char *kBadHealthPaths = "更新健康通道路径无效";
inline constexpr const char *kHelperNotPrivate = "更新助手不是当前用户独占的程序文件";
inline constexpr const char *kMissingInstalledVersion = "缺少当前应用版本";
inline constexpr const char *kBadHealthDir = "健康通道目录无效";
inline constexpr const char *kHealthServerForeign = "健康通道服务端不是指定更新助手";
inline constexpr const char *kBadChallenge = "健康通道挑战无效";
inline constexpr const char *kTargetVersionMismatch = "健康通道目标版本不匹配";
inline constexpr const char *kHelperDeniedData = "助手未允许新版访问数据";

}  // namespace tessary::maintenance
