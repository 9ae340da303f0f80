// Pins every dialects text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "dialects/dialects_messages.hpp"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::dialects {
namespace {

// One row pairs the live constant with a literal copy of its text. Both members are views that own
// nothing, so they must point at storage that lasts for the whole run, as string literals do. The
// copy is typed out and not taken from the constant, because a constant compared with itself could
// not fail.
struct DialectsMessagePin {
  std::string_view constant;
  std::string_view text;
};

// A constant is checked only through its row, so a new text needs a row here, and a deliberate
// rewording changes the constant and the literal together. Spaces and full-width punctuation
// count: the first row is 10 bytes in UTF-8 with its trailing space and 9 without, and losing that
// space fails the test. Limits named in a text, such as 32 MB or 16 MiB, are only words here; no
// row ties them to the value that is enforced.
const DialectsMessagePin kDialectsMessagePins[] = {
    {kUnsupportedPrefix, "不支持 "},
    {kCursorImageNotInline, "Cursor 图片需要以内嵌图片形式发送"},
    {kImageEncodingInvalid, "图片编码无效"},
    {kToolArgumentsNotJson, "工具参数不是有效 JSON"},
    {kCursorAttachmentUnsupported, "Cursor 暂不支持此附件格式"},
    {kCursorConversationInvalid, "Cursor 对话内容无效"},
    {kIncompleteUtf8Prefix, "incomplete utf-8 byte sequence from index "},
    {kInvalidUtf8Prefix, "invalid utf-8 sequence of "},
    {kCursorProtobufTruncated, "Cursor protobuf 截断"},
    {kCursorProtobufIntegerOverflow, "Cursor protobuf 整数溢出"},
    {kCursorProtobufFieldLimit, "Cursor protobuf field limit exceeded"},
    {kCursorProtobufFieldInvalid, "Cursor protobuf 字段无效"},
    {kCursorProtobufWireTypeInvalid, "Cursor protobuf 字段类型无效"},
    {kCursorProtobufLengthOverflow, "Cursor protobuf 长度溢出"},
    {kCursorArgumentsTooDeep, "Cursor 工具参数嵌套过深"},
    {kCursorNumberInvalid, "Cursor 数值参数无效"},
    {kCursorArgumentTypeInvalid, "Cursor 参数类型无效"},
    {kCursorStreamInterrupted, "Cursor 响应流中断"},
    {kCursorStreamConnectFailed, "Cursor 流式连接失败"},
    {kCursorRequestCancelled, "Cursor 请求已取消"},
    {kCursorUnofferedToolCall, "Cursor 返回了未提供的工具调用"},
    {kCursorUnnegotiatedCompression, "Cursor 返回了未协商的压缩帧"},
    {kCursorEndFrameInvalid, "Cursor 结束帧无效"},
    {kCursorAnswerTooLarge, "Cursor 回答超过 32 MB 上限"},
    {kCursorResponseTooLarge, "Cursor 响应超过 32 MB 上限"},
    {kCursorFrameTooLarge, "Cursor 响应帧过大"},
    {kCursorResponseInterrupted, "Cursor 响应中断"},
    {kCursorAnswerIncomplete, "Cursor 没有返回完整回答"},
    {kToolArgumentsDeltaMismatch, "工具参数增量与最终回复不一致"},
    {kFinalToolArgumentsInvalid, "最终工具参数无效"},
    {kUpstreamStreamMismatch, "上游流与最终回复不一致"},
    {kUpstreamDeltaMismatch, "上游增量与最终回复不一致"},
    {kUpstreamAnswerIncomplete, "上游回复未完成"},
    {kToolCallIncompleteNotRun, "工具调用未完整返回，未执行残缺工具"},
    {kToolCallIncomplete, "工具调用未完整返回"},
    {kToolArgumentsJsonIncomplete, "工具参数 JSON 不完整"},
    {kUpstreamErrorTaskIncomplete, "上游返回错误，任务未完成"},
    {kToolResultUnconvertible, "工具结果包含当前协议无法转换的内容，原输入已保留"},
    {kMessagesUnsupportedPrefix, "当前转换尚未支持 Messages "},
    {kImageFormatInvalid, "无效图像格式"},
    {kInvalidRequestJson, "无效请求 JSON"},
    {kUnknownProtocol, "未知协议"},
    {kCompactionFromOtherProvider, "当前上游无法解密其他 Provider 的 compaction，请恢复完整上下文后继续"},
    {kChatFileInputUnsupported, "所选 Chat 协议尚未支持文件输入，未删除原输入"},
    {kConversionUnsupportedPrefix, "当前转换尚未支持 "},
    {kResponsesOutputIndexMissing, "Responses output_index 缺失"},
    {kResponsesOutputItemInvalid, "无效 Responses output item"},
    {kResponsesCompletedInvalid, "上游 Responses 完成事件无效"},
    {kResponsesFailed, "上游 Responses 失败"},
    {kResponsesStreamIncomplete, "上游 Responses 流未完成"},
    {kResponsesItemUnfinished, "Responses output item 未完整结束"},
    {kResponsesItemOrderIncomplete, "Responses output item 顺序不完整"},
    {kChatStreamIncomplete, "上游 Chat 流未完成，未将残缺回复标记为成功"},
    {kMessagesStartInvalid, "上游 Messages 流的 message_start 无效"},
    {kMessagesStreamFailed, "上游 Messages 流失败"},
    {kMessagesStreamIncomplete, "上游 Messages 流未完成，未将残缺回复标记为成功"},
    {kUpstreamStreamEmpty, "上游返回空或不可解析的流"},
    {kToolNameMissing, "工具缺少名称"},
    {kBuiltinToolUnsupportedPrefix, "当前转换协议不支持内置工具 "},
    {kOneAnswerOnly, "当前 Gateway 每次支持一个回答，请将 n 设为 1"},
    {kMessagesNotArray, "messages 必须是数组"},
    {kInvalidMessageContent, "无效消息内容"},
    {kUnsupportedContentPart, "当前转换不支持此内容类型，原输入已保留"},
    {kFunctionToolsOnly, "仅支持 function 工具，未删除原工具"},
    {kRequestNotObject, "请求必须是对象"},
    {kStreamOptionsUnsupported, "此流式选项尚不能跨协议转换，未删除原参数"},
    {kClientStreamIncomplete, "响应流未完成，请保留当前上下文后重试"},
    {kClientStreamMismatch, "上游最终内容与流不一致，未覆盖已显示内容"},
    {kHistoryIncomplete, "原对话历史未完整写入，请等待当前回合结束后重试"},
    {kHistoryIndexAmbiguous, "原对话有多个不同的历史索引，未自动恢复上下文"},
    {kHistoryPathOutside, "原对话历史路径不在客户端受管目录，未读取正文"},
    {kHistoryMetaBroken, "原对话元信息损坏，未自动恢复"},
    {kHistoryRecordBroken, "本次有效上下文包含损坏记录，未自动恢复"},
    {kHistoryRecordTooLarge, "本次有效恢复记录超过 16 MiB，请在原服务生成较小的明文摘要后继续"},
    {kHistoryChanging, "原对话历史正在变化，请重试续接；原文件未修改"},
    {kContinuationTooLarge, "续接上下文超过 16 MB 上限"},
    {kUnknownPreviousResponse, "previous_response_id 上下文不存在或已过期，请重新发送完整上下文"},
    {kMissingCheckpoint, "缺少可恢复的压缩上下文，请回到原服务生成明文摘要或重新发送完整上下文"},
    {kForeignCompaction, "无法恢复原服务的加密压缩上下文，请回到原服务继续或发送完整上下文"},
    {kInvalidRequest, "无效请求"},
    {kBrokenCheckpoint, "本地压缩摘要损坏，原上下文已保留"},
    {kUnportableReasoning, "无法转换原服务的 reasoning 内容，请回到原服务继续"},
    {kContinuationCorrupt, "续接上下文损坏"},
    {kCursorRequestBodyClosed, "Cursor 请求流已关闭"},
    {kGeminiSystemContentUnsupported, "不支持的 Gemini 系统内容"},
    {kGeminiContentsNotArray, "contents 必须是数组"},
    {kGeminiPartsInvalid, "无效 Gemini parts"},
    {kGeminiMediaTypeUnsupported, "暂不支持此 Gemini 媒体类型，未删除原输入"},
    {kGeminiPartUnsupported, "不支持此 Gemini 内容或签名，未删除原输入"},
    {kGeminiThoughtSignature, "跨协议不能携带 Gemini thoughtSignature，原上下文已保留"},
    {kGeminiCallMissing, "Gemini 工具结果缺少对应调用"},
    {kGeminiCallMismatch, "Gemini 工具结果与调用不匹配"},
    {kGeminiBuiltinToolUnsupported, "暂不支持 Gemini 内置工具，未删除原工具"},
    {kGeminiToolPolicyUnsupported, "不支持的 Gemini 工具策略"},
    {kGeminiAdvancedParameter, "此 Gemini 高级参数尚未支持跨协议转换，未删除原参数"},
    {kUnsupportedEncoding, "不支持的请求压缩格式"},
    {kInvalidZstd, "无效 zstd 请求正文"},
    {kDecodedTooLarge, "解压后的请求超过 16 MB 上限"},
    {kRequestTooLarge, "请求过大"},
    {kUnreadableRequestBody, "无效请求正文"},
    {kBrokenSseJson, "上游 SSE JSON 损坏"},
    {kHistoryContextTooLarge, "本次有效恢复上下文超过 8 MiB，请在原服务生成较小的明文摘要后继续；未截断历史"},
};

// Compares by content and length, not by address, so it does not matter where the constant is
// stored. The order of the rows has no effect either, which leaves them free to follow the order
// of the header.
TEST(DialectsMessages, EveryTextIsUnchanged) {
  // EXPECT and not ASSERT: the loop goes on after a mismatch, so one run reports each changed text
  // with its old and new wording.
  for (const DialectsMessagePin &pin : kDialectsMessagePins) EXPECT_EQ(pin.constant, pin.text);
}

// Because errors are told apart by their text, two constants with the same text would be one error
// to whoever reads it. The same constant listed in two rows fails here as well.
TEST(DialectsMessages, NoTextHasTwoNames) {
  // Holds views into the constants, so nothing is copied. Whole texts are compared:
  // kToolCallIncomplete is the beginning of kToolCallIncompleteNotRun, yet the two count as
  // different.
  std::set<std::string_view> seen;
  // insert() reports false in second when the text is already in the set, so the failure shows up
  // at the later of the two rows and prints the shared text.
  for (const DialectsMessagePin &pin : kDialectsMessagePins)
    EXPECT_TRUE(seen.insert(pin.constant).second) << pin.constant;
}

}  // namespace
}  // namespace tessary::dialects
