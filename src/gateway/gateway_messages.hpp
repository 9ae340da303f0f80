#pragma once
// The user-facing texts of the gateway layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

#include <string_view>

namespace tessary::gateway {

// gateway_lifecycle
// The gateway's port cannot be listened on ("{}" is the port); the cause follows.
inline constexpr const char *kGatewayPortUnavailable =
    "Gateway 端口 {} 无法监听，请检查是否有其他程序占用此端口后重试：";
// Tracing is started with no client set up and no connection chosen; the core's wiring
// answers the same when it finds nothing to route.
inline constexpr const char *kNoClientConfigured = "请先安装并配置客户端，或保存并选择 API 连接";
// Tracing is started while the trace store is not open.
inline constexpr const char *kNoTraceStore = "Trace 存储未打开，无法启动 Gateway";
// The trace folder is gone and cannot be made again when tracing starts; the cause follows.
inline constexpr const char *kTraceRootNotCreated = "Trace 目录已不存在且无法重新创建：";
// A routed client a refused stop has already put back on its own configuration, while
// the gateway keeps running for the others.
inline constexpr const char *kClientBackOnDirect = "客户端直连";

// gateway_server
// The client closes its connection before its request is read.
inline constexpr const char *kClientConnectionClosed = "client connection closed";
// The client's request body cannot be read.
inline constexpr const char *kClientBodyUnreadable = "client request body could not be read";

// upstream_diagnostics
// The upstream diagnostic log path is not a plain file.
inline constexpr const char *kDiagnosticPathNotFile = "Diagnostic path is not a regular file";
// The full upstream diagnostic log cannot be rotated.
inline constexpr const char *kDiagnosticRotationFailed = "Diagnostic rotation failed";
// The upstream diagnostic log cannot be opened.
inline constexpr const char *kDiagnosticOpenFailed = "Diagnostic file could not be opened";
// The upstream diagnostic log cannot be made readable only by its owner.
inline constexpr const char *kDiagnosticNotPrivate = "Diagnostic file could not be made private";
// A line cannot be written to the upstream diagnostic log.
inline constexpr const char *kDiagnosticWriteFailed = "Diagnostic line could not be written";
// The upstream diagnostic folder passes through a symbolic link.
inline constexpr const char *kDiagnosticDirNotPhysical = "Diagnostic directory is not a physical path";

// answer_paths
// A converted upstream answer exceeds 32 MB.
inline constexpr std::string_view kConvertedAnswerTooLarge = "上游转换响应超过 32 MB 上限";
// The upstream answer stream breaks off.
inline constexpr std::string_view kUpstreamStreamBroken = "上游响应流中断";
// A subscription call does not complete.
inline constexpr std::string_view kSubscriptionCallIncomplete = "订阅调用未完成，请检查授权与套餐额度";
// The upstream returns no compaction summary.
inline constexpr std::string_view kNoCompactionSummary = "上游未返回压缩摘要";
// The upstream answer cannot be parsed.
inline constexpr std::string_view kUpstreamAnswerUnparsable = "上游响应无法解析";

// cursor_path
// The Cursor model directory is not valid.
inline constexpr std::string_view kCursorDirectoryInvalid = "Cursor 模型目录无效";
// Cursor returns a request address that is not trusted.
inline constexpr std::string_view kCursorUntrustedUrl = "Cursor 返回了不受信任的请求地址";
// Cursor's request address is not valid.
inline constexpr std::string_view kCursorUrlInvalid = "Cursor 请求地址无效";

// gateway_server
// A client request's target is too long.
inline constexpr std::string_view kRequestTargetTooLong = "请求地址过长";
// A client request's header block is too large.
inline constexpr std::string_view kRequestHeadTooLarge = "请求头过大";
// A client request's header block the parser refuses (a malformed line, or a body
// framed both by Content-Length and by Transfer-Encoding).
inline constexpr std::string_view kRequestHeadInvalid = "请求头无效";
// A client request's body comes in a transfer coding the gateway does not undo.
inline constexpr std::string_view kTransferCodingUnsupported = "不支持的请求传输编码";

// grok_subscription
// A Grok subscription request with an unsupported tool type; the type follows.
inline constexpr std::string_view kGrokToolUnsupportedPrefix = "Grok 订阅暂不支持该工具类型：";

// ingress
// A request addressed to a host other than this machine.
inline constexpr std::string_view kForeignHostText = "Gateway 只接受发往本机地址的请求";
// A request started by another web page.
inline constexpr std::string_view kForeignOriginText = "Gateway 不接受其他网页发起的请求";

// passthrough_forward
// Passing a request through to the original upstream cannot connect.
inline constexpr std::string_view kPassThroughConnectFailedText = "原始上游连接失败，请检查客户端 API 地址或网络后重试";
// Passing a request through after the gateway stopped.
inline constexpr std::string_view kPassThroughStoppedText = "Gateway 已停止，请恢复直连后重试";
// A pass-through body interrupted because the gateway stopped.
inline constexpr std::string_view kPassThroughBodyStoppedText = "Gateway 已停止";
// A pass-through body interrupted by the upstream.
inline constexpr std::string_view kPassThroughBodyBrokenText = "上游传输中断";

// passthrough_rules
// A request from a client that has tracing off.
inline constexpr std::string_view kUntracedClientText = "此客户端未开启 Trace，请在客户端列表中开启后重试";
// A pass-through request with an invalid path.
inline constexpr std::string_view kInvalidPathText = "无效接口路径，请检查客户端 API 地址";
// The original upstream still points at this gateway.
inline constexpr std::string_view kGatewayLoopText = "原始上游仍指向当前 Gateway，请停止 Trace 并修复客户端 API 地址";
// The original service's credentials are not valid.
inline constexpr std::string_view kInvalidOriginalCredentialText = "原始服务凭据无效，请重新登录";

// passthrough_websocket
// A WebSocket pass-through with an invalid upstream.
inline constexpr std::string_view kInvalidWebSocketUpstreamText = "无效 WebSocket 上游";
// A WebSocket pass-through whose upstream cannot be reached.
inline constexpr std::string_view kWebSocketUpstreamFailedText = "WebSocket 上游连接失败";
// A WebSocket pass-through whose upstream handshake is not valid.
inline constexpr std::string_view kInvalidWebSocketHandshakeText = "无效 WebSocket 上游握手";

// request_activity
// A request arrives while the gateway is stopping.
inline constexpr std::string_view kGatewayStoppingText = "Gateway 正在停止，请恢复直连后重试";
// "{}" is the number of running answers, or of waiting tool calls.
inline constexpr std::string_view kStopRefusedActive = "{} 个回复正在生成或连接仍在使用。";

// gateway_server
// A connection past the number the gateway serves at once.
inline constexpr std::string_view kGatewayConnectionsFull = "Gateway 连接数已满，请稍后重试";

// request_memory
// A request body holding more JSON values than the gateway parses.
inline constexpr std::string_view kRequestTooManyValues = "请求 JSON 的值过多（上限 1000000 个），请缩短对话后重试";
// A request refused because in-flight requests use up the memory limit.
inline constexpr std::string_view kRequestMemoryBusy = "Gateway 处理中的请求已占满内存上限，请稍后重试";

// request_preparation
// A Responses request that is not valid.
inline constexpr std::string_view kInvalidResponsesRequest = "无效 Responses 请求";

// responses_websocket
// A Responses WebSocket whose model or protocol changed.
inline constexpr std::string_view kServiceChangedText = "模型或协议已变化，请重新连接；协议转换使用 HTTP Responses";
// A Responses WebSocket turn whose output items never finished.
inline constexpr std::string_view kIncompleteTurnText = "上游 Responses 输出项未完整结束，未发布续接缓存";

// service_switching
// The service switching settings are malformed.
inline constexpr const char *kSwitchingSettingsMalformed = "服务切换配置格式错误，请检查设置文件后重试";

// switching_dispatch
// Automatic switching asks the client to keep using HTTP streaming.
inline constexpr std::string_view kUseHttpStreaming = "自动切换使用 HTTP 流式传输，请继续同一会话";
// A backup service has no matching model.
inline constexpr std::string_view kNoBackupModel = "备用服务尚未配置对应模型，请在增强功能中选择模型";
// No backup service is left to switch to.
inline constexpr std::string_view kNoBackupLeft = "没有可用的备用服务，请检查额度、模型和切换顺序后重试";
// The upstream refuses the request.
inline constexpr std::string_view kUpstreamRefused = "上游拒绝请求，请重试";

// passthrough_rules
// A pass-through request whose query credential is not the original service's.
inline constexpr std::string_view kForeignQueryCredentialText =
    "此接口的查询凭据不属于原始服务，请恢复原服务配置或停止 Trace 后重试";
// A pass-through request carrying the model service's credentials to the original service.
inline constexpr std::string_view kForeignHeaderCredentialText =
    "此接口属于客户端原始服务，当前模型服务的凭据不能用于该服务；请恢复原服务登录或停止 Trace 后重试";

// request_activity
// Stopping while tool calls wait on the client; "{}" is their number.
inline constexpr std::string_view kStopRefusedToolWaits =
    "{} 个工具调用仍在等待客户端执行或返回结果。请继续等待；如已放弃该任务，可明确强制停止。";

// request_preparation
// A subscription request that asks for automatic truncation.
inline constexpr std::string_view kTruncationRefused =
    "当前官方订阅不支持自动截断；请在客户端关闭自动截断，或使用支持该参数的 API 连接";

}  // namespace tessary::gateway
