// Pins every gateway text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "gateway/gateway_messages.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "support/message_pins.hpp"

namespace tessary::gateway {
namespace {

const tessary::testing::MessagePin kGatewayMessagePins[] = {
    {kNoClientConfigured, "请先安装并配置客户端，或保存并选择 API 连接"},
    {kGatewayConnectionsFull, "Gateway 连接数已满，请稍后重试"},
    {kRequestHeadInvalid, "请求头无效"},
    {kTransferCodingUnsupported, "不支持的请求传输编码"},
    {kRequestTooManyValues, "请求 JSON 的值过多（上限 1000000 个），请缩短对话后重试"},
    {kNoTraceStore, "Trace 存储未打开，无法启动 Gateway"},
    {kTraceRootNotCreated, "Trace 目录已不存在且无法重新创建："},
    {kClientConnectionClosed, "client connection closed"},
    {kClientBodyUnreadable, "client request body could not be read"},
    {kDiagnosticPathNotFile, "Diagnostic path is not a regular file"},
    {kDiagnosticRotationFailed, "Diagnostic rotation failed"},
    {kDiagnosticOpenFailed, "Diagnostic file could not be opened"},
    {kDiagnosticNotPrivate, "Diagnostic file could not be made private"},
    {kDiagnosticWriteFailed, "Diagnostic line could not be written"},
    {kDiagnosticDirNotPhysical, "Diagnostic directory is not a physical path"},
    {kConvertedAnswerTooLarge, "上游转换响应超过 32 MB 上限"},
    {kUpstreamStreamBroken, "上游响应流中断"},
    {kSubscriptionCallIncomplete, "订阅调用未完成，请检查授权与套餐额度"},
    {kNoCompactionSummary, "上游未返回压缩摘要"},
    {kUpstreamAnswerUnparsable, "上游响应无法解析"},
    {kCursorDirectoryInvalid, "Cursor 模型目录无效"},
    {kCursorUntrustedUrl, "Cursor 返回了不受信任的请求地址"},
    {kCursorUrlInvalid, "Cursor 请求地址无效"},
    {kRequestTargetTooLong, "请求地址过长"},
    {kRequestHeadTooLarge, "请求头过大"},
    {kGrokToolUnsupportedPrefix, "Grok 订阅暂不支持该工具类型："},
    {kForeignHostText, "Gateway 只接受发往本机地址的请求"},
    {kForeignOriginText, "Gateway 不接受其他网页发起的请求"},
    {kPassThroughConnectFailedText, "原始上游连接失败，请检查客户端 API 地址或网络后重试"},
    {kPassThroughStoppedText, "Gateway 已停止，请恢复直连后重试"},
    {kPassThroughBodyStoppedText, "Gateway 已停止"},
    {kPassThroughBodyBrokenText, "上游传输中断"},
    {kUntracedClientText, "此客户端未开启 Trace，请在客户端列表中开启后重试"},
    {kInvalidPathText, "无效接口路径，请检查客户端 API 地址"},
    {kGatewayLoopText, "原始上游仍指向当前 Gateway，请停止 Trace 并修复客户端 API 地址"},
    {kInvalidOriginalCredentialText, "原始服务凭据无效，请重新登录"},
    {kInvalidWebSocketUpstreamText, "无效 WebSocket 上游"},
    {kWebSocketUpstreamFailedText, "WebSocket 上游连接失败"},
    {kInvalidWebSocketHandshakeText, "无效 WebSocket 上游握手"},
    {kGatewayStoppingText, "Gateway 正在停止，请恢复直连后重试"},
    {kStopRefusedActive, "{} 个回复正在生成或连接仍在使用。"},
    {kRequestMemoryBusy, "Gateway 处理中的请求已占满内存上限，请稍后重试"},
    {kInvalidResponsesRequest, "无效 Responses 请求"},
    {kServiceChangedText, "模型或协议已变化，请重新连接；协议转换使用 HTTP Responses"},
    {kIncompleteTurnText, "上游 Responses 输出项未完整结束，未发布续接缓存"},
    {kSwitchingSettingsMalformed, "服务切换配置格式错误，请检查设置文件后重试"},
    {kUseHttpStreaming, "自动切换使用 HTTP 流式传输，请继续同一会话"},
    {kNoBackupModel, "备用服务尚未配置对应模型，请在增强功能中选择模型"},
    {kNoBackupLeft, "没有可用的备用服务，请检查额度、模型和切换顺序后重试"},
    {kUpstreamRefused, "上游拒绝请求，请重试"},
    {kForeignQueryCredentialText, "此接口的查询凭据不属于原始服务，请恢复原服务配置或停止 Trace 后重试"},
    {kForeignHeaderCredentialText,
     "此接口属于客户端原始服务，当前模型服务的凭据不能用于该服务；请恢复原服务登录或停止 Trace 后重试"},
    {kStopRefusedToolWaits, "{} 个工具调用仍在等待客户端执行或返回结果。请继续等待；如已放弃该任务，可明确强制停止。"},
    {kTruncationRefused, "当前官方订阅不支持自动截断；请在客户端关闭自动截断，或使用支持该参数的 API 连接"},
};

TEST(GatewayMessages, EveryTextIsUnchanged) { tessary::testing::expect_texts_unchanged(kGatewayMessagePins); }

TEST(GatewayMessages, NoTextHasTwoNames) { tessary::testing::expect_one_name_per_text(kGatewayMessagePins); }

}  // namespace
}  // namespace tessary::gateway
