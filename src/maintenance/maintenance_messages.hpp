#pragma once
// The user-facing texts of the maintenance layer (self-update and the health channel), one
// constant per text. The front end and other programs match some of these texts, so each is
// kept byte for byte; a text that is shown with a detail appended ends in its separator.

namespace tessary::maintenance {

// Release manifest and its signature.
// The update address is not a URL.
inline constexpr const char *kBadUpdateUrl = "更新地址无效";
// The update address breaks the source rules of this version.
inline constexpr const char *kUpdateSourceRule = "更新地址不符合当前版本的来源规则";
// The request for the release manifest fails.
inline constexpr const char *kFeedRequestFailed = "更新信息请求失败";
// The release manifest answers a non-success HTTP status; the status follows.
inline constexpr const char *kFeedHttpStatus = "更新信息 HTTP ";
// The release manifest is larger than allowed.
inline constexpr const char *kFeedTooLarge = "更新信息过大";
// The signed manifest envelope is not JSON.
inline constexpr const char *kEnvelopeNotJson = "更新签名格式错误";
// The manifest envelope carries no trusted signature.
inline constexpr const char *kEnvelopeUntrusted = "更新缺少可信签名";
// The manifest is signed with a key this build does not trust.
inline constexpr const char *kKeyNotTrusted = "更新签名密钥未受信任；尚未配置正式发布公钥";
// The manifest's signature data is not valid.
inline constexpr const char *kSignatureDataInvalid = "更新签名数据无效";
// The manifest's signature does not verify.
inline constexpr const char *kSignatureInvalid = "更新签名验证失败";
// A Base64 text in the manifest is not valid.
inline constexpr const char *kBase64Invalid = "base64 文本无效";
// The signed manifest is not JSON.
inline constexpr const char *kManifestNotJson = "更新信息格式错误";
// A candidate update names no source.
inline constexpr const char *kCandidateWithoutSource = "候选更新缺少来源标识";
// A candidate update lies outside its source's isolated folder.
inline constexpr const char *kCandidateOutsideSource = "候选更新仅限对应来源的显式隔离目录";
// A candidate update's list of files is not valid.
inline constexpr const char *kCandidateFilesInvalid = "候选制品列表无效";
// A candidate update does not cover the three release identities.
inline constexpr const char *kCandidateFilesIncomplete = "候选制品必须覆盖当前三个发行身份";
// A candidate file's identity is not valid.
inline constexpr const char *kCandidateIdentityInvalid = "候选制品身份无效";
// A candidate file belongs to another isolated source.
inline constexpr const char *kCandidateFileForeign = "候选制品不属于当前隔离来源";
// The manifest's version or channel differs from the one checked.
inline constexpr const char *kManifestMismatch = "更新清单版本或频道不一致";

// Update state, check and download.
// Checking or downloading while an update installs.
inline constexpr const char *kInstallRunning = "更新正在安装，请等待完成";
// Downloading without a checked, valid update.
inline constexpr const char *kNoValidUpdate = "请先检查并选择有效更新";
// The update source or version changed before the download.
inline constexpr const char *kManifestChangedBeforeDownload = "更新源或版本已更改，请重新检查；未继续下载";
// The download is cancelled.
inline constexpr const char *kDownloadCancelled = "下载已取消";
// The download fails.
inline constexpr const char *kDownloadFailed = "更新下载失败";
// The download answers an HTTP error.
inline constexpr const char *kDownloadHttpError = "更新下载 HTTP 错误";
// The announced update size is not valid.
inline constexpr const char *kBadUpdateSize = "无效更新大小";
// The download stops before its end.
inline constexpr const char *kDownloadInterrupted = "更新下载中断";
// The downloaded size differs from the announced one.
inline constexpr const char *kDownloadSizeMismatch = "下载大小不匹配";
// The download fails its SHA-256 or size check.
inline constexpr const char *kDownloadVerifyFailed = "下载 SHA-256 或大小校验失败";
// The downloaded package cannot be written to disk; the system's reason follows.
inline constexpr const char *kDownloadFileFailed = "更新下载文件无法写入：";
// The manifest has no checkable package for this platform.
inline constexpr const char *kNoPlatformArtifact = "缺少当前平台可校验的制品";

// Installation preparation and the checks of an installed version.
// The installed application cannot be found.
inline constexpr const char *kCannotLocateApp = "无法定位应用";
// The application's path is not valid or passes through a symbolic link.
inline constexpr const char *kBadAppPath = "应用路径无效或含符号链接";
// Updating a copy that does not run from an installation.
inline constexpr const char *kNotInstalledApp = "需要从已安装应用运行更新";
// The application's executable is not valid.
inline constexpr const char *kBadAppExecutable = "无效应用可执行文件";
// The application's version is not valid.
inline constexpr const char *kBadAppVersion = "无效应用版本";
// Asking an installed version for its version fails; its error output (or kBadAppVersion) follows.
inline constexpr const char *kAppVersionQueryFailedPrefix = "tessary：";
// The update is not newer than the running version.
inline constexpr const char *kVersionNotNewer = "更新版本必须高于当前版本";
// The package's version differs from the manifest's.
inline constexpr const char *kPackageVersionMismatch = "更新包版本与发布清单不匹配";
// The application folder is not valid.
inline constexpr const char *kBadAppDir = "无效应用目录";
// The application folder cannot be written.
inline constexpr const char *kAppDirNotWritable = "应用目录不可写，请将应用安装到有写入权限的应用程序目录后重试";
// The package holds an entry that leads outside the application folder.
inline constexpr const char *kPackageUnsafeEntry = "更新包含有指向应用目录之外的条目，未安装";
// The package's format is not valid.
inline constexpr const char *kPackageMalformed = "更新包格式无效，未安装";
// The package cannot be unpacked into the application folder; the system's reason follows.
inline constexpr const char *kPackageWriteFailed = "更新包无法解压到应用目录：";
// The package unpacks to more than allowed.
inline constexpr const char *kPackageTooLarge = "更新包解压后过大，未安装";
// Installing before a download was verified.
inline constexpr const char *kDownloadNotReady = "请先下载并校验更新";
// The update's version changed before installing.
inline constexpr const char *kVersionChangedReconfirm = "更新版本已变化，请重新确认并下载";
// Opening a package at another path than the one downloaded.
inline constexpr const char *kPackagePathMismatch = "安装包路径不匹配";
// Opening a package that is a symbolic link.
inline constexpr const char *kPackageIsLink = "安装包不允许符号链接";
// Opening a package that changed since it was verified.
inline constexpr const char *kPackageAltered = "安装包已被修改，未打开";
// An isolated install check without its isolated folder.
inline constexpr const char *kVerifyNeedsRoot = "验证需要隔离目录";
// An isolated install check on a folder that was not set up.
inline constexpr const char *kVerifyNeedsMarker = "验证需要已初始化的隔离目录";
// An isolated install check without its target version.
inline constexpr const char *kVerifyNeedsVersion = "缺少目标版本";

// Installation start and the update helper.
// An update version that is not valid.
inline constexpr const char *kBadUpdateVersion = "无效更新版本";
// An automatic install is put off; the running version stays usable.
inline constexpr const char *kAutomaticInstallDeferred = "自动更新已延后，当前应用继续可用";
// The update helper cannot be set up or started; the system's reason follows.
inline constexpr const char *kHelperStartFailed = "无法启动更新助手：";
// The health channel for the new version cannot be opened; the reason follows.
inline constexpr const char *kHealthChannelOpenFailed = "无法建立更新健康通道：";
// The update helper starts without its job.
inline constexpr const char *kMissingJob = "缺少更新任务";
// The update job's path is not valid.
inline constexpr const char *kBadJobPath = "无效更新任务路径";
// The update job is longer than allowed.
inline constexpr const char *kJobTooLong = "更新任务过长";
// The update job's format is not valid.
inline constexpr const char *kBadJob = "更新任务格式无效";
// The update work folder is not valid.
inline constexpr const char *kBadWorkDir = "无效更新目录";
// The update job's paths do not match.
inline constexpr const char *kJobPathsMismatch = "更新路径不匹配";
// The isolated restart arguments are not valid.
inline constexpr const char *kBadRestartArgs = "无效隔离重启参数";
// The old program is still running; nothing was replaced.
inline constexpr const char *kOldAppStillRunning = "旧程序仍运行，未替换；请正常退出后重试";
// The installed application changed; nothing was replaced.
inline constexpr const char *kInstalledAppChanged = "当前应用已变化，未替换";
// The staged application's version changed.
inline constexpr const char *kStagedVersionChanged = "待安装应用版本已变化";
// Running update processes cannot be ruled out; nothing is rolled back by itself.
inline constexpr const char *kCannotListProcesses = "无法排除仍在运行的更新进程，未自动恢复";
// An application process still uses the target program.
inline constexpr const char *kTargetInUse = "仍有应用进程使用目标程序，未替换";
// Swapping the application fails; the old version stays; the reason follows.
inline constexpr const char *kSwapFailed = "应用替换失败，原版本保留：";
// The new version's start is not confirmed; both copies stay; the detail follows.
inline constexpr const char *kStartNotConfirmed = "新版启动未确认，两份应用已保留；请核对数据兼容后手动恢复：";
// The new version's start is not confirmed; the old one is back; the detail follows.
inline constexpr const char *kStartNotConfirmedSwappedBack = "新版启动未确认，已换回原版本：";
// The new version is installed but could not be opened; its path follows.
inline constexpr const char *kRelaunchFailed = "新版已安装，请手动打开 ";
// The install folder's update lock cannot be taken.
inline constexpr const char *kUpdateLockUnavailable = "无法锁定应用安装目录，未替换";
// A link of the install folder cannot be switched.
inline constexpr const char *kInstallLinkFailed = "无法切换应用安装目录中的版本链接";
// A version folder left by an earlier update cannot be cleared; nothing was replaced.
inline constexpr const char *kLeftoverVersionStuck = "无法清理上次未完成更新留下的版本目录";
// The version folder to install into is the one in use or the last confirmed one.
inline constexpr const char *kVersionFolderInUse = "目标版本目录正在使用";
// The new version exits before confirming its start.
inline constexpr const char *kNewVersionExited = "新版程序已退出，未完成启动确认";
// The launcher cannot be put into the install folder; nothing was replaced.
inline constexpr const char *kLauncherInstallFailed = "无法安装应用启动器，未替换：";

// The health channel.
// The health channel folder is not a real folder owned by this user alone.
inline constexpr const char *kHealthDirNotPrivate = "更新健康通道需要当前用户独占的真实目录";
// The health channel folder name cannot be made.
inline constexpr const char *kHealthDirRandom = "无法生成健康通道目录";
// The update challenge cannot be made.
inline constexpr const char *kHealthChallengeRandom = "无法生成本次更新挑战";
// The process at the other end of the health channel cannot be identified.
inline constexpr const char *kHealthPeerUnknown = "无法确认更新健康通道的连接进程";
// The path of an update process cannot be checked.
inline constexpr const char *kPeerPathUnreadable = "无法核对更新进程路径";
// A health confirmation from a program other than the expected one.
inline constexpr const char *kHealthPeerForeign = "健康确认不是来自预期更新程序";
// A health message longer than allowed.
inline constexpr const char *kHealthLineTooLong = "更新健康消息过长";
// A health message that does not arrive in time.
inline constexpr const char *kHealthLineLate = "更新健康消息超时";
// A health message whose format is not valid.
inline constexpr const char *kHealthLineNotJson = "更新健康消息格式无效";
// The start-up health confirmation does not finish in time.
inline constexpr const char *kHealthExchangeLate = "启动健康确认超时";
// A start confirmation for another update job.
inline constexpr const char *kStartingMismatch = "启动确认不匹配当前更新任务";
// The new version's health confirmation is not valid.
inline constexpr const char *kReadyInvalid = "新版健康确认无效";
// Waiting for the new version's confirmation passes its limit; the detail follows.
inline constexpr const char *kConfirmationTimeout = "等待新版启动健康确认超时：";
// Nothing has connected to the health channel yet.
inline constexpr const char *kNoConnectionYet = "尚无连接";
// The health channel's lock is not available.
inline constexpr const char *kHealthSlotLock = "健康通道锁不可用";
// The helper does not accept the new version's confirmation.
inline constexpr const char *kHelperDidNotAccept = "助手未接受新版健康确认";
// The health channel connection closes.
inline constexpr const char *kHealthEndOfStream = "健康通道连接已关闭";

// The new version's side of the handshake at start-up.
// The update start is not confirmed; user data stays closed; the reason follows.
inline constexpr const char *kHandshakeFailed = "更新启动未获确认，尚未打开用户数据：";
// The new version starts without its health channel.
inline constexpr const char *kMissingHealthSocket = "缺少更新健康通道";
// The new version starts without the helper's identity.
inline constexpr const char *kMissingHelperIdentity = "缺少更新助手身份";
// The new version starts without the helper's path.
inline constexpr const char *kMissingHelperPath = "缺少更新助手路径";
// The helper's folder is not valid.
inline constexpr const char *kBadHelperDir = "更新助手目录无效";
// The health channel's paths are not valid.
inline constexpr const char *kBadHealthPaths = "更新健康通道路径无效";
// The helper is not a program file owned by this user alone.
inline constexpr const char *kHelperNotPrivate = "更新助手不是当前用户独占的程序文件";
// The new version starts without the current version.
inline constexpr const char *kMissingInstalledVersion = "缺少当前应用版本";
// The health channel folder is not valid.
inline constexpr const char *kBadHealthDir = "健康通道目录无效";
// The health channel's server is not the named helper.
inline constexpr const char *kHealthServerForeign = "健康通道服务端不是指定更新助手";
// The health channel challenge is not valid.
inline constexpr const char *kBadChallenge = "健康通道挑战无效";
// The health channel names another target version.
inline constexpr const char *kTargetVersionMismatch = "健康通道目标版本不匹配";
// The helper does not let the new version open the data.
inline constexpr const char *kHelperDeniedData = "助手未允许新版访问数据";

}  // namespace tessary::maintenance
