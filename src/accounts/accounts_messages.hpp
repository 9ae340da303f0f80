#pragma once
// The user-facing texts of the accounts layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

#include <string_view>

namespace tessary::accounts {

// account_operations
// Acting on a subscription account that no longer exists.
inline constexpr const char *kSubscriptionAccountMissing = "订阅账号不存在";
// Signing out an official account whose key is not valid.
inline constexpr const char *kOfficialAccountInvalid = "无效官方账号";
// Acting on a Grok account that no longer exists.
inline constexpr const char *kGrokAccountMissing = "Grok 账号不存在";
// Signing out of Grok cannot delete its login file; the reason follows.
inline constexpr const char *kGrokLoginFileNotDeletedPrefix = "Grok 登录文件无法删除：";
// Acting on an official account that no longer exists.
inline constexpr const char *kOfficialAccountMissing = "官方账号不存在";
// Asking for the authorization address before official sign-in started.
inline constexpr const char *kOfficialAuthorizationNotStarted = "官方授权尚未开始";
// Asking for the Cursor sign-in address with no sign-in under way.
inline constexpr const char *kNoPendingCursorSignIn = "没有待完成的 Cursor 登录";
// Asking for the Claude sign-in address with no sign-in under way.
inline constexpr const char *kNoPendingClaudeSignIn = "没有待完成的 Claude 登录";
// Asking for the Copilot sign-in address with no sign-in under way.
inline constexpr const char *kNoPendingCopilotSignIn = "没有待完成的 Copilot 登录";
// Asking for the Grok sign-in address with no sign-in under way.
inline constexpr const char *kNoPendingGrokSignIn = "没有待完成的 Grok 登录";
// Asking for a sign-in address with no sign-in under way.
inline constexpr const char *kNoPendingSignIn = "没有待完成的登录";
// Using a reset credit without choosing one.
inline constexpr const char *kResetCreditNotChosen = "请选择重置卡后重试";

// app_server
// The official account service's reply cannot be read.
inline constexpr const char *kOfficialReplyUnreadable = "官方登录响应无法读取";
// The official account service's reply stops midway.
inline constexpr const char *kOfficialReplyInterrupted = "官方登录响应中断";
// An official account call ends with an error; its detail and a closing parenthesis follow.
inline constexpr const char *kOfficialCallIncompletePrefix = "官方账号操作未完成（";
// The official sign-in finished but no login was saved.
inline constexpr const char *kOfficialLoginNotSaved = "官方登录尚未保存，请重新登录";
// The saved official login file has an unknown shape.
inline constexpr const char *kOfficialLoginFileUnrecognised = "官方登录文件无法识别";
// Writing to the official account service after its channel closed.
inline constexpr const char *kOfficialChannelClosed = "官方登录通道已关闭";
// The official account service answers something that is not a message.
inline constexpr const char *kOfficialReplyUnrecognised = "官方登录响应无法识别";
// An official account call passes its time limit.
inline constexpr const char *kOfficialCallTimeout = "官方账号操作超时，请重试";
// Starting the official account service after its temporary login lease was released.
inline constexpr const char *kTemporaryLeaseReleased = "临时授权租约已释放";
// The official account service cannot be started.
inline constexpr const char *kOfficialServiceStartFailed = "无法启动官方账号服务";
// The channel to the official account service cannot be opened.
inline constexpr const char *kOfficialChannelUnavailable = "官方登录通道不可用";
// The reply channel from the official account service cannot be opened.
inline constexpr const char *kOfficialReplyChannelUnavailable = "官方登录响应通道不可用";

// chatgpt_sign_in
// Fetching the keys that check an account's identity fails; the reason follows.
inline constexpr const char *kIdentityCheckFailedPrefix = "验证账号身份失败：";
// The keys that check an account's identity arrive cut off.
inline constexpr const char *kIdentityCheckInterrupted = "验证账号身份失败：授权服务响应中断";
// An account's identity cannot be checked.
inline constexpr const char *kIdentityUnverifiable = "无法验证账号身份";
// Sign-in returns a login for another application.
inline constexpr const char *kSignInForeignClient = "登录返回了其他账号的应用身份";
// Sign-in returns before the account's registration finished.
inline constexpr const char *kAccountRegistrationIncomplete = "账号注册未完成，请重试登录";
// The sign-in callback carries no authorization code.
inline constexpr const char *kCallbackWithoutCode = "授权回调缺少登录码";
// Exchanging the authorization code fails; the reason follows.
inline constexpr const char *kTokenExchangeFailedPrefix = "交换登录凭证失败：";
// Signing in again logs in a different account; the original is kept.
inline constexpr const char *kSignedInAccountMismatch = "登录账号与所选账号不一致，原账号已保留";
// The local sign-in callback cannot be started.
inline constexpr const char *kCallbackListenerFailed = "无法启动本地登录回调";
// No secure random bytes for a sign-in.
inline constexpr const char *kSecureRandomUnavailable = "无法生成安全随机数";
// The user did not allow the account or its plan on the authorization page.
inline constexpr const char *kSignInAccessDenied = "未允许账号或套餐授权，请重新登录并确认授权";
// The authorization page answered with another error.
inline constexpr const char *kSignInNotAuthorized = "登录未获得授权，可重新尝试";
// Nobody finished the sign-in in the browser in time.
inline constexpr const char *kSignInTimedOut = "登录已超时，请重试";
// The callback's query is longer than is read.
inline constexpr const char *kCallbackQueryTooLong = "登录回调过长。";
// The callback's query cannot be read.
inline constexpr const char *kCallbackQueryInvalid = "无效登录回调。";
// The callback names a parameter twice.
inline constexpr const char *kCallbackParameterRepeated = "重复登录参数。";
// A callback for a sign-in that has ended or was replaced.
inline constexpr const char *kCallbackFlowEnded = "登录已结束，请回到 Tessary 重试。";
// A callback whose state belongs to another sign-in.
inline constexpr const char *kCallbackStateMismatch = "登录回调不匹配。";
// The sign-in was cancelled while its code was being exchanged.
inline constexpr const char *kCallbackSignInCancelled = "登录已取消。";

// chatgpt_token_response
// The account did not allow its ChatGPT plan to be used.
inline constexpr const char *kPlanModelsNotAuthorized = "账号未授权使用 ChatGPT 套餐模型，请在授权页面允许套餐使用";
// The authorization token carries no expiry.
inline constexpr const char *kTokenWithoutExpiry = "授权令牌没有有效期";
// The authorization service returns incomplete credentials.
inline constexpr const char *kTokenResponseIncomplete = "授权服务未返回完整凭证";

// chatgpt_usage
// The official login changed while its quota was read.
inline constexpr const char *kOfficialLoginChangedRefreshQuota = "官方登录已变化，请刷新以读取当前账号额度";

// claude_logins
// A stored Claude login is larger than allowed.
inline constexpr const char *kClaudeLoginTooLarge = "Claude 登录数据过大";
// A stored Claude login is not valid.
inline constexpr const char *kClaudeLoginInvalid = "Claude 登录数据无效";
// Acting on a Claude account that no longer exists.
inline constexpr const char *kClaudeAccountMissing = "Claude 账号不存在";
// Refreshing a Claude login cannot reach the service.
inline constexpr const char *kClaudeRefreshConnectFailed = "Claude 授权刷新连接失败";
// Refreshing a Claude login does not finish.
inline constexpr const char *kClaudeRefreshIncomplete = "Claude 授权刷新未完成，请重新登录";
// Refreshing a Claude login returns an invalid answer.
inline constexpr const char *kClaudeRefreshReplyInvalid = "Claude 授权刷新响应无效";
// Refreshing a Claude login returns no new subscription token.
inline constexpr const char *kClaudeRefreshNoToken = "Claude 没有返回新的订阅授权";

// claude_sign_in
// The Claude account's identity cannot be read.
inline constexpr const char *kClaudeIdentityReadFailed = "Claude 账号身份读取失败";
// Reading the Claude account's identity passes its time limit.
inline constexpr const char *kClaudeIdentityTimeout = "Claude 账号身份读取超时";
// Claude Code reports an identity that is not valid.
inline constexpr const char *kClaudeCodeIdentityInvalid = "Claude Code 账号身份无效";
// Claude Code has not finished a subscription sign-in.
inline constexpr const char *kClaudeCodeNotSubscribed = "Claude Code 未完成订阅登录";
// Claude Code returns no account identity.
inline constexpr const char *kClaudeCodeNoIdentity = "Claude Code 没有返回账号身份";
// Signing in again logs in another account; the original login is kept.
inline constexpr const char *kSignedInAccountDiffers = "登录的账号与原账号不一致，原登录已保留";
// The official Claude Code sign-in does not finish.
inline constexpr const char *kClaudeCodeSignInIncomplete = "Claude Code 官方登录未完成，请重试";
// The official Claude Code sign-in cannot be started.
inline constexpr const char *kClaudeCodeSignInStartFailed = "无法启动 Claude Code 官方登录";
// A sign-in is cancelled.
inline constexpr const char *kSignInCancelled = "登录已取消";
// A Claude sign-in passes its time limit.
inline constexpr const char *kClaudeSignInTimeout = "Claude 登录已超时，请重试";
// Claude Code returns no usable subscription login.
inline constexpr const char *kClaudeCodeNoUsableLogin = "Claude Code 没有返回可用的订阅登录";
// Adding a Claude account without Claude Code installed.
inline constexpr const char *kClaudeCodeNotInstalled = "请先安装官方 Claude Code，再添加 Claude 订阅账号";
// Claude Code gives no authorization address to open.
inline constexpr const char *kClaudeCodeNoAuthorizationUrl = "Claude Code 没有返回可打开的官方授权地址，请重试";

// copilot_sign_in
// The GitHub device code expired before it was confirmed.
inline constexpr const char *kGithubCodeExpired = "GitHub 授权码已过期，请重新登录";
// The GitHub authorization was cancelled.
inline constexpr const char *kGithubAuthorizationCancelled = "GitHub 授权已取消";
// The GitHub device authorization fails.
inline constexpr const char *kGithubDeviceAuthorizationFailed = "GitHub 设备授权失败，请重试";
// GitHub returns no account credentials.
inline constexpr const char *kGithubNoCredentials = "GitHub 没有返回账号凭证";
// The GitHub account's identity cannot be read.
inline constexpr const char *kGithubIdentityReadFailed = "GitHub 账号身份读取失败";
// GitHub returns no account identity.
inline constexpr const char *kGithubNoIdentity = "GitHub 没有返回账号身份";
// Acting on a Copilot account that no longer exists.
inline constexpr const char *kCopilotAccountMissing = "Copilot 账号不存在";
// The GitHub account has no Copilot plan to use.
inline constexpr const char *kCopilotNoPlan = "此 GitHub 账号没有可用的 Copilot 套餐授权";
// The GitHub authorization service cannot be reached.
inline constexpr const char *kGithubConnectFailed = "GitHub 授权服务连接失败";
// GitHub returns a device authorization that is not valid.
inline constexpr const char *kGithubDeviceCodeInvalid = "GitHub 返回的设备授权无效";
// GitHub returns no usable authorization address.
inline constexpr const char *kGithubNoAuthorizationUrl = "GitHub 未返回有效的授权地址";

// copilot_tokens
// The Copilot token request answers an HTTP error; the status and a parenthesis follow.
inline constexpr const char *kCopilotTokenHttpPrefix = "Copilot 授权请求失败（HTTP ";
// The Copilot token reply cannot be read.
inline constexpr const char *kCopilotReplyReadFailed = "Copilot 授权响应读取失败";
// The Copilot token reply is larger than allowed.
inline constexpr const char *kCopilotReplyTooLarge = "Copilot 授权响应过大";
// The Copilot token reply is not valid.
inline constexpr const char *kCopilotReplyInvalid = "Copilot 授权响应无效";
// The Copilot token service cannot be reached.
inline constexpr const char *kCopilotTokenConnectFailed = "Copilot 套餐授权服务连接失败";
// Copilot returns a service address that is not valid.
inline constexpr const char *kCopilotEndpointInvalid = "Copilot 返回的服务地址无效";
// The isolated test service address is not valid.
inline constexpr const char *kIsolatedEndpointInvalid = "无效的隔离服务地址";
// Copilot returns a service address outside the allowed hosts.
inline constexpr const char *kCopilotEndpointUnauthorized = "Copilot 返回了未授权的服务地址";

// credentials
// A subscription token expired and there is no way to refresh it.
inline constexpr const char *kSubscriptionNeedsSignIn = "订阅账号需要重新登录";
// A Copilot token expired and cannot be exchanged again.
inline constexpr const char *kCopilotNeedsSignIn = "Copilot 账号需要重新登录";
// Copilot returns no plan token.
inline constexpr const char *kCopilotNoPlanToken = "Copilot 没有返回套餐授权";

// cursor_accounts
// The Cursor login expired.
inline constexpr const char *kCursorTokenExpired = "Cursor 授权已过期，请重新登录";
// Acting on a Cursor account that no longer exists.
inline constexpr const char *kCursorAccountMissing = "Cursor 账号不存在";

// cursor_service
// A Cursor request answers an HTTP error; the status and a parenthesis follow.
inline constexpr const char *kCursorRequestHttpPrefix = "Cursor 请求未完成（HTTP ";
// A Cursor reply is larger than allowed.
inline constexpr const char *kCursorReplyTooLarge = "Cursor 响应过大";
// A Cursor reply is not valid.
inline constexpr const char *kCursorReplyInvalid = "Cursor 返回无效响应";
// The Cursor service cannot be reached.
inline constexpr const char *kCursorConnectFailed = "Cursor 连接失败";

// cursor_sign_in
// Cursor's sign-in returns no subscription token.
inline constexpr const char *kCursorNoSubscriptionToken = "Cursor 没有返回订阅授权";
// Cursor's sign-in returns no account identity.
inline constexpr const char *kCursorNoIdentity = "Cursor 没有返回账号身份";
// Cursor refuses the sign-in.
inline constexpr const char *kCursorSignInRefused = "Cursor 拒绝了本次登录，请重试";
// Cursor's sign-in service cannot be reached.
inline constexpr const char *kCursorSignInConnectFailed = "Cursor 授权连接失败，请重试";
// A Cursor sign-in passes its time limit.
inline constexpr const char *kCursorSignInTimeout = "Cursor 登录超时，请重试";

// grok_logins
// A Grok login's expiry is not valid.
inline constexpr const char *kGrokExpiryInvalid = "Grok 登录有效期无效";
// Refreshing a Grok login needs the Grok Build program reinstalled.
inline constexpr const char *kGrokReinstallToRefresh = "请重新安装 Grok Build 来刷新订阅登录";
// The Grok account folder is not valid.
inline constexpr const char *kGrokAccountDirInvalid = "Grok 账号目录无效";
// The program that refreshes a subscription login cannot be started.
inline constexpr const char *kSubscriptionRefreshStartFailed = "无法启动订阅刷新";
// Refreshing a subscription login passes its time limit.
inline constexpr const char *kSubscriptionRefreshTimeout = "订阅刷新超时";
// Waiting for the subscription refresh program fails.
inline constexpr const char *kSubscriptionRefreshWaitFailed = "无法等待订阅刷新";
// Refreshing a Grok login fails.
inline constexpr const char *kGrokRefreshFailed = "Grok 刷新登录失败，请重新登录";
// A Grok refresh returns no login data.
inline constexpr const char *kGrokRefreshNoLogin = "Grok 刷新未返回登录数据";
// A Grok refresh returns login data that is not valid.
inline constexpr const char *kGrokRefreshLoginInvalid = "Grok 刷新登录数据无效";
// A Grok refresh returns no usable login.
inline constexpr const char *kGrokRefreshNoUsableLogin = "Grok 刷新未返回可用登录";
// A Grok refresh returns another account; the original login is kept.
inline constexpr const char *kGrokRefreshIdentityChanged = "Grok 刷新账号身份变化，原登录已保留";
// A stored Grok login is larger than allowed.
inline constexpr const char *kGrokLoginTooLarge = "Grok 登录数据过大";
// A stored Grok login is not valid.
inline constexpr const char *kGrokLoginInvalid = "Grok 登录数据无效";
// Using a Grok account without the Grok Build program installed.
inline constexpr const char *kGrokBuildNotInstalled = "请安装 Grok Build";
// The Grok Build program's version cannot be read.
inline constexpr const char *kGrokBuildVersionUnreadable = "无法读取 Grok Build 版本";
// Reading the Grok Build program's version passes its time limit.
inline constexpr const char *kGrokBuildVersionTimeout = "读取 Grok Build 版本超时";
// The Grok Build program's version is not recognised.
inline constexpr const char *kGrokBuildVersionUnrecognised = "无法识别 Grok Build 版本，请更新官方客户端";

// grok_sign_in
// The Grok sign-in finished without login data.
inline constexpr const char *kGrokLoginMissing = "Grok 登录数据不存在";
// The official Grok sign-in does not finish.
inline constexpr const char *kGrokSignInIncomplete = "Grok 官方登录未完成，请重试";
// The Grok Build sign-in cannot be started.
inline constexpr const char *kGrokSignInStartFailed = "无法启动 Grok Build 登录";
// A Grok sign-in passes its time limit.
inline constexpr const char *kGrokSignInTimeout = "Grok 登录已超时，请重试";
// A Grok sign-in returns no account identity.
inline constexpr const char *kGrokSignInNoIdentity = "Grok 登录没有返回账号身份";
// Adding a Grok account without the Grok Build program installed.
inline constexpr const char *kGrokBuildNeededToAdd = "请先从官方下载页面安装 Grok Build，再添加订阅账号";
// Grok Build gives no authorization address to open.
inline constexpr const char *kGrokBuildNoAuthorizationUrl = "Grok Build 没有返回可打开的官方授权地址，请重试";

// id_tokens
// An identity token signed with an algorithm not accepted.
inline constexpr const char *kIdTokenAlgorithmUnsupported = "不支持的身份签名算法";
// An identity token without a key identifier.
inline constexpr const char *kIdTokenKeyIdMissing = "身份令牌缺少签名标识";
// No published key matches an identity token's signature.
inline constexpr const char *kIdTokenKeyMismatch = "身份签名公钥不匹配";
// The identity token belongs to another account than this sign-in.
inline constexpr const char *kIdTokenAccountMismatch = "账号身份与本次登录不匹配";

// imported_subscriptions
// An imported account's source file changed its shape.
inline constexpr const char *kImportedFileFormatChanged = "来源账号文件格式已变化，请重新导入";
// An imported account's source login is no longer valid.
inline constexpr const char *kImportedAuthorizationInvalid = "来源授权已失效，请在原应用重新登录后重新检测";
// An isolated check tries to read account files of other programs.
inline constexpr const char *kIsolatedNoOutsideAccountFiles = "隔离验收不能读取外部账号文件";
// An imported account's source now holds another account.
inline constexpr const char *kImportedAccountSwitched = "来源登录已换成其他账号，请重新检测并导入；原关联未改变";
// An imported account's source program is signed out.
inline constexpr const char *kImportedNotSignedIn = "来源账号未登录，请在原应用登录后重新检测";
// An imported account's source login has expired.
inline constexpr const char *kImportedAuthorizationExpired = "来源授权已过期，请在原应用刷新登录后重新检测";
// An imported account's source login does not allow the ChatGPT API.
inline constexpr const char *kImportedNoChatgptApi = "来源授权不支持 ChatGPT API，请重新登录授权";

// native_auth
// A native authentication session description is not valid.
inline constexpr const char *kNativeAuthSessionInvalid = "原生认证会话无效";
// The native authentication socket path is too long.
inline constexpr const char *kNativeAuthSocketPathTooLong = "原生认证套接字路径过长";
// The native authentication socket belongs to another user.
inline constexpr const char *kNativeAuthForeignOwner = "原生认证入口不属于当前用户";
// Renewing a subscription token passes its time limit.
inline constexpr const char *kSubscriptionRenewalTimeout = "订阅续期超时，请重试";
// A native authentication reply is larger than allowed.
inline constexpr const char *kNativeAuthReplyTooLarge = "原生认证响应过大";
// A native authentication reply is not valid.
inline constexpr const char *kNativeAuthReplyInvalid = "原生认证响应无效";
// The native authentication returns no usable access token.
inline constexpr const char *kSubscriptionNoAccessToken = "订阅没有返回可用访问令牌";

// native_auth_tokens
// The subscription connection has no native authentication for the client.
inline constexpr const char *kNativeAuthUnavailable = "此订阅连接没有可用的客户端原生认证接口";
// The subscription's address or identity changed; credentials are not sent.
inline constexpr const char *kSubscriptionBindingChanged =
    "订阅地址或身份已变化，请重新选择服务；不会发送其他账号的凭据";
// The subscription's address changed after renewal.
inline constexpr const char *kSubscriptionAddressChangedAfterRenewal = "续期后订阅地址已变化，请重新选择服务";
// A renewal returns no usable access token.
inline constexpr const char *kSubscriptionNoUsableAccessToken = "订阅没有返回可用的访问令牌";

// official_logins
// The official login changed before a request.
inline constexpr const char *kOfficialLoginChanged = "官方登录已变化，请重试";
// The official accounts file was edited by another program.
inline constexpr const char *kOfficialAccountsEditedOutside =
    "官方账号库已在外部修改，原文件已保留，请重新打开应用后重试";
// The official account was signed out.
inline constexpr const char *kOfficialAccountSignedOut = "官方账号已退出，请重新登录";
// The official account's identity changed.
inline constexpr const char *kOfficialIdentityChanged = "官方账号身份发生变化，请重新登录";
// The official login file cannot be read.
inline constexpr const char *kOfficialLoginFileUnreadable = "官方登录文件无法读取";
// Signing out an official account that is already signed out.
inline constexpr const char *kOfficialAccountAlreadySignedOut = "此官方账号已退出，请刷新账号列表";
// The official login file cannot be read when signing out; it is kept.
inline constexpr const char *kOfficialLoginFileUnreadableKept = "官方登录文件无法读取，原文件已保留";
// The official login changed before signing out.
inline constexpr const char *kOfficialLoginChangedConfirmSignOut = "官方登录已变化，请刷新账号后重新确认退出";

// official_requests
// The account's login changed while reset credits were read.
inline constexpr const char *kLoginChangedRereadCredits = "账号登录已变化，请重新读取重置卡";
// No official client with an account interface is found (for a request).
inline constexpr const char *kOfficialClientInterfaceMissingRetry =
    "未找到官方客户端的账号接口，请更新 ChatGPT / Codex 桌面版或 Codex CLI 后重试";
// The official account needs a new sign-in.
inline constexpr const char *kOfficialAccountSignInAgain = "请重新登录此官方账号";

// official_sign_in
// The official sign-in does not finish.
inline constexpr const char *kOfficialSignInIncomplete = "官方登录未完成，请重试";
// The official authorization carries no account information.
inline constexpr const char *kOfficialAuthorizationNoAccount = "官方授权缺少账号信息，请重试";
// Signing in again logs in an account other than the one being renewed.
inline constexpr const char *kSignInAccountNotReauthTarget = "登录账号与待重新登录账号不同，请单独添加";
// The official account cannot be saved.
inline constexpr const char *kOfficialAccountNotSaved = "官方账号未能保存，请重试";
// Adding an official account while the official apps hold the current login.
inline constexpr const char *kManageExistingLoginInOfficialApp =
    "请在 ChatGPT 或 Codex 中管理现有登录；添加账号会保留此登录";
// No official client with an account interface is found (for sign-in).
inline constexpr const char *kOfficialClientInterfaceMissing =
    "未找到官方客户端的账号接口，请更新 ChatGPT / Codex 桌面版或 Codex CLI";
// The official sign-in address cannot be recognised.
inline constexpr const char *kOfficialSignInUrlUnrecognised = "官方登录地址无法识别，请更新 Codex CLI";

// sign_in_flows
// Signing in to a subscription kind that is not supported.
inline constexpr const char *kSubscriptionSignInUnsupported = "暂不支持此订阅账号的授权";
// No random bytes for a new account's identifier.
inline constexpr const char *kAccountIdUnavailable = "无法生成账号标识";

// subscription_endpoints
// The subscription test endpoint is not an isolated IPv4 loopback service.
inline constexpr const char *kSubscriptionTestEndpointLoopbackOnly = "订阅测试端点仅允许隔离 RPC 的 IPv4 回环服务";

// subscription_stores
// A Grok account identifier is not valid.
inline constexpr const char *kGrokAccountIdInvalid = "Grok 账号标识无效，原文件已保留";
// The Grok test command is set outside the isolated check.
inline constexpr const char *kGrokTestCommandIsolatedOnly = "Grok 测试命令仅允许隔离订阅 RPC 回归";
// The Claude account folder is not valid.
inline constexpr const char *kClaudeAccountDirInvalid = "Claude 账号目录无效，原文件已保留";
// The official accounts file cannot be read.
inline constexpr const char *kOfficialAccountsUnreadable = "官方账号库无法读取，原文件已保留";

// subscriptions
// A host identifier cannot be created.
inline constexpr const char *kHostIdCreateFailed = "无法生成主机标识";

// token_response
// The authorization service's reply is larger than allowed.
inline constexpr const char *kTokenReplyTooLarge = "授权服务响应过大";
// The authorization service's reply stops midway.
inline constexpr const char *kTokenReplyInterrupted = "授权服务响应中断";
// The authorization service returns invalid data; the HTTP status and a parenthesis follow.
inline constexpr const char *kTokenReplyInvalidHttpPrefix = "授权服务返回无效数据（HTTP ";
// The authorization service refuses the plan authorization.
inline constexpr const char *kPlanAuthorizationRefused = "套餐授权被拒绝，请重新选择账号并授权";
// The authorization service does not accept the requested plan scopes.
inline constexpr const char *kInvalidScope = "授权服务不接受请求的套餐权限：invalid_scope";
// The authorization request fails with an HTTP status; the status and a parenthesis follow.
inline constexpr const char *kTokenRequestHttpPrefix = "授权服务请求失败（HTTP ";

// usage_refresh
// Reading a vendor's usage fails; the vendor and reason follow.
inline constexpr const char *kReadUsagePrefix = "读取 ";
// Reading the ChatGPT quota fails on the network.
inline constexpr const char *kChatgptQuotaNetworkFailed = "读取 ChatGPT 额度失败，请检查网络后重试";
// Reading the ChatGPT quota answers an HTTP error; the status and a parenthesis follow.
inline constexpr const char *kChatgptQuotaHttpPrefix = "读取 ChatGPT 额度失败（HTTP ";
// Reading Copilot usage without a Copilot sign-in.
inline constexpr const char *kCopilotSignInFirst = "请先登录 Copilot";

// chatgpt_usage
// The official login file cannot be read when reading the quota.
inline constexpr const char *kOfficialLoginFileUnreadableCheck = "官方登录文件无法读取，请在 ChatGPT 中检查登录后重试";

// claude_logins
// A Claude account needs a new sign-in.
inline constexpr std::string_view kClaudeRelogin = "Claude 账号需要重新登录";

// credentials
// A subscription token has expired.
inline constexpr std::string_view kVaultExpired = "订阅账号授权已过期，请稍后刷新或重新登录";
// A subscription account of a kind this program cannot refresh.
inline constexpr std::string_view kSubscriptionKindUnsupported = "暂不支持此类订阅账号";

// grok_logins
// A Grok account needs a new sign-in.
inline constexpr std::string_view kGrokRelogin = "Grok 账号需要重新登录";

// id_tokens
// An identity token that cannot be decoded.
inline constexpr const char *kIdTokenUndecodable = "无效身份令牌";
// An identity token whose signature, lifetime or audience fails the check.
inline constexpr const char *kIdTokenClaimsRefused = "账号身份签名、有效期或所属应用验证失败";
// An identity signing key that is not valid.
inline constexpr const char *kIdTokenKeyInvalid = "无效身份签名公钥";

// imported_subscriptions
// The records of imported accounts cannot be read.
inline constexpr std::string_view kImportedRecordsUnreadable = "导入账号记录无法读取，请修复设置后重试";
// An imported account's identity is incomplete.
inline constexpr std::string_view kImportedIdentityIncomplete = "账号身份信息不完整，请在来源应用重新登录";
// An imported account's source login cannot be read.
inline constexpr std::string_view kImportedSourceUnreadable = "来源登录无法读取，请在原应用确认登录后重新检测";
// An imported account was removed.
inline constexpr std::string_view kImportedRemoved = "导入账号已移除，请重新选择账号";
// An imported account's source account was removed.
inline constexpr std::string_view kImportedSourceRemoved = "来源账号已移除，请重新登录或移除导入账号";

// native_auth
// A native authentication request without valid authorization.
inline constexpr const char *kNativeAuthUnauthorized = "认证请求未授权";
// A native authentication request from a process without an application window.
inline constexpr const char *kNoApplicationWindow = "此进程没有应用窗口";

// native_auth_tokens
// A native authentication binding that is not valid.
inline constexpr const char *kInvalidNativeAuthBinding = "原生认证绑定无效";

// refresh_flights
// A token refresh that another caller was waiting on was abandoned.
inline constexpr std::string_view kAuthRefreshAbandoned = "账号授权刷新已中断，请重试";
// Waiting for the authorization service passes its time limit.
inline constexpr std::string_view kRefreshWaitedTooLong = "连接授权服务超时，请检查网络与系统代理";
// The authorization service cannot be reached.
inline constexpr std::string_view kAuthServiceUnreachable = "无法连接授权服务，请检查网络与系统代理";

// routing_state
// Cooldown reasons, shown to the user.
inline constexpr std::string_view kCooldownSignIn = "需重新登录";
// A routing cooldown: the account has used up its quota.
inline constexpr std::string_view kCooldownQuota = "额度已用完";
// A routing cooldown: the account is rate limited.
inline constexpr std::string_view kCooldownRateLimited = "暂时限流";

// subscriptions
// The subscription accounts file is damaged.
inline constexpr const char *kSubscriptionFileDamaged = "订阅账号文件损坏，原文件已保留";

// token_response
// Prefix of a reason asking for a new sign-in.
inline constexpr std::string_view kReloginPrefix = "需要重新登录";

// usage_refresh
// The official answer holds no plan quota that can be confirmed.
inline constexpr const char *kUsageNoReading = "官方返回中没有可确认的套餐额度";
// The official answer holds no complete ChatGPT quota window.
inline constexpr const char *kUsageNoChatgptHeadline =
    "官方返回中没有完整可确认的 ChatGPT 额度窗口（HTTP 200），可继续选择模型";
// The sign-in kind offers no plan quota to read.
inline constexpr const char *kUsageAccountUnreadable = "此登录方式暂未提供可读取的套餐额度";
// Reading the plan quota stops on an internal error.
inline constexpr const char *kUsageReadStopped = "读取套餐额度时出现内部错误，请重试";
// Reading usage for a sign-in kind that offers none.
inline constexpr const char *kUsageKindUnreadable = "此登录方式暂未提供可读取的套餐额度，请查看官方用量页面";
// Reading usage with no subscription account signed in.
inline constexpr const char *kUsageNoAccounts = "没有已登录的订阅账号，请先在此应用中登录";

// account_operations
// Signing out of ChatGPT locally while the remote revocation is unconfirmed.
inline constexpr const char *kChatgptRevocationUnconfirmed =
    "已退出本机登录，远端撤销未确认；可在 ChatGPT 设置中断开授权";

}  // namespace tessary::accounts
