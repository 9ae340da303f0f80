#pragma once
// The user-facing texts of the dialects layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

#include <string_view>

namespace tessary::dialects {

// chat_intake
// A chat message part of a type the conversion does not support; the type follows.
inline constexpr const char *kUnsupportedPrefix = "不支持 ";

// cursor_conversation
// An image for Cursor that is a link rather than inline data.
inline constexpr const char *kCursorImageNotInline = "Cursor 图片需要以内嵌图片形式发送";
// An inline image for Cursor whose encoding is not valid.
inline constexpr const char *kImageEncodingInvalid = "图片编码无效";
// A tool call's arguments for Cursor are not valid JSON.
inline constexpr const char *kToolArgumentsNotJson = "工具参数不是有效 JSON";
// An attachment of a format Cursor does not accept.
inline constexpr const char *kCursorAttachmentUnsupported = "Cursor 暂不支持此附件格式";
// A conversation that cannot be turned into Cursor's form.
inline constexpr const char *kCursorConversationInvalid = "Cursor 对话内容无效";

// cursor_protobuf
// A Cursor message string ends inside a UTF-8 sequence; the index follows.
inline constexpr const char *kIncompleteUtf8Prefix = "incomplete utf-8 byte sequence from index ";
// A Cursor message string holds an invalid UTF-8 sequence; its length and index follow.
inline constexpr const char *kInvalidUtf8Prefix = "invalid utf-8 sequence of ";
// A Cursor message ends inside a field.
inline constexpr const char *kCursorProtobufTruncated = "Cursor protobuf 截断";
// A Cursor message integer does not fit 64 bits.
inline constexpr const char *kCursorProtobufIntegerOverflow = "Cursor protobuf 整数溢出";
// A Cursor message has more fields than allowed.
inline constexpr const char *kCursorProtobufFieldLimit = "Cursor protobuf field limit exceeded";
// A Cursor message has a field with an invalid number.
inline constexpr const char *kCursorProtobufFieldInvalid = "Cursor protobuf 字段无效";
// A Cursor message has a field of an unknown wire type.
inline constexpr const char *kCursorProtobufWireTypeInvalid = "Cursor protobuf 字段类型无效";
// A Cursor message field is longer than the message.
inline constexpr const char *kCursorProtobufLengthOverflow = "Cursor protobuf 长度溢出";
// Cursor tool arguments nest deeper than allowed.
inline constexpr const char *kCursorArgumentsTooDeep = "Cursor 工具参数嵌套过深";
// A Cursor tool argument number is not finite.
inline constexpr const char *kCursorNumberInvalid = "Cursor 数值参数无效";
// A Cursor tool argument of an unknown kind.
inline constexpr const char *kCursorArgumentTypeInvalid = "Cursor 参数类型无效";

// cursor_request
// Cursor's answer stream stops before its end.
inline constexpr const char *kCursorStreamInterrupted = "Cursor 响应流中断";
// The streaming connection to Cursor cannot be opened.
inline constexpr const char *kCursorStreamConnectFailed = "Cursor 流式连接失败";
// A Cursor request is cancelled.
inline constexpr const char *kCursorRequestCancelled = "Cursor 请求已取消";

// cursor_turn
// Cursor calls a tool that the request did not offer.
inline constexpr const char *kCursorUnofferedToolCall = "Cursor 返回了未提供的工具调用";
// Cursor sends a compressed frame although no compression was agreed.
inline constexpr const char *kCursorUnnegotiatedCompression = "Cursor 返回了未协商的压缩帧";
// Cursor's end frame is not valid.
inline constexpr const char *kCursorEndFrameInvalid = "Cursor 结束帧无效";
// Cursor's answer text exceeds 32 MB.
inline constexpr const char *kCursorAnswerTooLarge = "Cursor 回答超过 32 MB 上限";
// Cursor's response body exceeds 32 MB.
inline constexpr const char *kCursorResponseTooLarge = "Cursor 响应超过 32 MB 上限";
// A frame of Cursor's response is larger than allowed.
inline constexpr const char *kCursorFrameTooLarge = "Cursor 响应帧过大";
// Cursor's response ends in the middle of a frame.
inline constexpr const char *kCursorResponseInterrupted = "Cursor 响应中断";
// Cursor's response ends without a complete answer.
inline constexpr const char *kCursorAnswerIncomplete = "Cursor 没有返回完整回答";

// live_responses_emitter
// Streamed tool arguments differ from those in the final reply.
inline constexpr const char *kToolArgumentsDeltaMismatch = "工具参数增量与最终回复不一致";
// The final reply's tool arguments are not valid.
inline constexpr const char *kFinalToolArgumentsInvalid = "最终工具参数无效";
// The upstream stream differs from the final reply.
inline constexpr const char *kUpstreamStreamMismatch = "上游流与最终回复不一致";
// The upstream deltas differ from the final reply's text.
inline constexpr const char *kUpstreamDeltaMismatch = "上游增量与最终回复不一致";

// messages_answers
// The upstream reply is not complete.
inline constexpr const char *kUpstreamAnswerIncomplete = "上游回复未完成";
// A tool call arrives incomplete; it is not passed on to run.
inline constexpr const char *kToolCallIncompleteNotRun = "工具调用未完整返回，未执行残缺工具";
// A Messages tool call arrives incomplete.
inline constexpr const char *kToolCallIncomplete = "工具调用未完整返回";
// A tool call's JSON arguments are cut off.
inline constexpr const char *kToolArgumentsJsonIncomplete = "工具参数 JSON 不完整";
// The upstream reports an error before the task is complete.
inline constexpr const char *kUpstreamErrorTaskIncomplete = "上游返回错误，任务未完成";

// messages_conversion
// A tool result holds content the target protocol cannot carry.
inline constexpr const char *kToolResultUnconvertible = "工具结果包含当前协议无法转换的内容，原输入已保留";
// A Messages content block the conversion does not support yet; its type follows.
inline constexpr const char *kMessagesUnsupportedPrefix = "当前转换尚未支持 Messages ";
// An image block whose format is not valid.
inline constexpr const char *kImageFormatInvalid = "无效图像格式";

// request_translation
// A client request body that is not valid JSON.
inline constexpr const char *kInvalidRequestJson = "无效请求 JSON";
// A request for a protocol this gateway does not know.
inline constexpr const char *kUnknownProtocol = "未知协议";

// responses_to_chat
// The request carries another provider's compaction that this upstream cannot read.
inline constexpr const char *kCompactionFromOtherProvider =
    "当前上游无法解密其他 Provider 的 compaction，请恢复完整上下文后继续";
// A file input for a Chat upstream, which cannot take files.
inline constexpr const char *kChatFileInputUnsupported = "所选 Chat 协议尚未支持文件输入，未删除原输入";
// A Responses input item the conversion does not support yet; its type follows.
inline constexpr const char *kConversionUnsupportedPrefix = "当前转换尚未支持 ";

// stream_parser
// An upstream Responses event without its output index.
inline constexpr const char *kResponsesOutputIndexMissing = "Responses output_index 缺失";
// An upstream Responses output item that is not valid.
inline constexpr const char *kResponsesOutputItemInvalid = "无效 Responses output item";
// The upstream Responses completion event is not valid.
inline constexpr const char *kResponsesCompletedInvalid = "上游 Responses 完成事件无效";
// The upstream Responses stream reports failure.
inline constexpr const char *kResponsesFailed = "上游 Responses 失败";
// The upstream Responses stream ends without completing.
inline constexpr const char *kResponsesStreamIncomplete = "上游 Responses 流未完成";
// An upstream Responses output item is never finished.
inline constexpr const char *kResponsesItemUnfinished = "Responses output item 未完整结束";
// Upstream Responses output items arrive out of order or with gaps.
inline constexpr const char *kResponsesItemOrderIncomplete = "Responses output item 顺序不完整";
// The upstream Chat stream ends without finishing.
inline constexpr const char *kChatStreamIncomplete = "上游 Chat 流未完成，未将残缺回复标记为成功";
// The upstream Messages stream's message_start is not valid.
inline constexpr const char *kMessagesStartInvalid = "上游 Messages 流的 message_start 无效";
// The upstream Messages stream reports an error.
inline constexpr const char *kMessagesStreamFailed = "上游 Messages 流失败";
// The upstream Messages stream ends without finishing.
inline constexpr const char *kMessagesStreamIncomplete = "上游 Messages 流未完成，未将残缺回复标记为成功";
// The upstream stream is empty or cannot be parsed.
inline constexpr const char *kUpstreamStreamEmpty = "上游返回空或不可解析的流";

// tool_catalogue
// A tool definition without a name.
inline constexpr const char *kToolNameMissing = "工具缺少名称";
// A built-in tool the target protocol does not support; its type follows.
inline constexpr const char *kBuiltinToolUnsupportedPrefix = "当前转换协议不支持内置工具 ";

// chat_intake
// A Chat request asks for more than one answer (n above 1).
inline constexpr std::string_view kOneAnswerOnly = "当前 Gateway 每次支持一个回答，请将 n 设为 1";
// A Chat request whose messages is not an array.
inline constexpr std::string_view kMessagesNotArray = "messages 必须是数组";
// A Chat message whose content is not valid.
inline constexpr std::string_view kInvalidMessageContent = "无效消息内容";
// A Chat content part the conversion does not support.
inline constexpr std::string_view kUnsupportedContentPart = "当前转换不支持此内容类型，原输入已保留";
// A Chat request with tools other than functions.
inline constexpr std::string_view kFunctionToolsOnly = "仅支持 function 工具，未删除原工具";
// A request body that is not a JSON object.
inline constexpr std::string_view kRequestNotObject = "请求必须是对象";
// A Chat stream option that cannot be carried across protocols.
inline constexpr std::string_view kStreamOptionsUnsupported = "此流式选项尚不能跨协议转换，未删除原参数";

// client_stream_relay
// The stream to the client ends before the answer is complete.
inline constexpr const char *kClientStreamIncomplete = "响应流未完成，请保留当前上下文后重试";
// The upstream's final content differs from what was streamed.
inline constexpr const char *kClientStreamMismatch = "上游最终内容与流不一致，未覆盖已显示内容";

// codex_history
// A Codex conversation's history is not fully written yet.
inline constexpr std::string_view kHistoryIncomplete = "原对话历史未完整写入，请等待当前回合结束后重试";
// A Codex conversation has several different history indexes.
inline constexpr std::string_view kHistoryIndexAmbiguous = "原对话有多个不同的历史索引，未自动恢复上下文";
// A Codex conversation's history lies outside the client's folder.
inline constexpr std::string_view kHistoryPathOutside = "原对话历史路径不在客户端受管目录，未读取正文";
// A Codex conversation's metadata is damaged.
inline constexpr std::string_view kHistoryMetaBroken = "原对话元信息损坏，未自动恢复";
// The context to restore holds a damaged record.
inline constexpr std::string_view kHistoryRecordBroken = "本次有效上下文包含损坏记录，未自动恢复";
// The context to restore exceeds 16 MiB.
inline constexpr std::string_view kHistoryRecordTooLarge =
    "本次有效恢复记录超过 16 MiB，请在原服务生成较小的明文摘要后继续";
// A Codex conversation's history changes while it is read.
inline constexpr std::string_view kHistoryChanging = "原对话历史正在变化，请重试续接；原文件未修改";

// continuation
// A continuation context exceeds 16 MB.
inline constexpr std::string_view kContinuationTooLarge = "续接上下文超过 16 MB 上限";
// previous_response_id names a context that is unknown or expired.
inline constexpr std::string_view kUnknownPreviousResponse =
    "previous_response_id 上下文不存在或已过期，请重新发送完整上下文";
// No compacted context to resume from.
inline constexpr std::string_view kMissingCheckpoint =
    "缺少可恢复的压缩上下文，请回到原服务生成明文摘要或重新发送完整上下文";
// The original service's encrypted compaction cannot be restored here.
inline constexpr std::string_view kForeignCompaction =
    "无法恢复原服务的加密压缩上下文，请回到原服务继续或发送完整上下文";
// A request that is not valid.
inline constexpr std::string_view kInvalidRequest = "无效请求";

// continuation_items
// The local compaction summary is damaged.
inline constexpr std::string_view kBrokenCheckpoint = "本地压缩摘要损坏，原上下文已保留";
// The original service's reasoning content cannot be converted.
inline constexpr std::string_view kUnportableReasoning = "无法转换原服务的 reasoning 内容，请回到原服务继续";

// continuation_layout
// A stored continuation context is damaged.
inline constexpr std::string_view kContinuationCorrupt = "续接上下文损坏";

// cursor_request
// Writing to a Cursor request stream after it closed.
inline constexpr const char *kCursorRequestBodyClosed = "Cursor 请求流已关闭";

// gemini_intake
// A Gemini system instruction with unsupported content.
inline constexpr std::string_view kGeminiSystemContentUnsupported = "不支持的 Gemini 系统内容";
// A Gemini request whose contents is not an array.
inline constexpr std::string_view kGeminiContentsNotArray = "contents 必须是数组";
// Gemini parts that are not valid.
inline constexpr std::string_view kGeminiPartsInvalid = "无效 Gemini parts";
// A Gemini media type that is not supported.
inline constexpr std::string_view kGeminiMediaTypeUnsupported = "暂不支持此 Gemini 媒体类型，未删除原输入";
// A Gemini part or signature that is not supported.
inline constexpr std::string_view kGeminiPartUnsupported = "不支持此 Gemini 内容或签名，未删除原输入";
// A Gemini thoughtSignature that cannot be carried across protocols.
inline constexpr std::string_view kGeminiThoughtSignature = "跨协议不能携带 Gemini thoughtSignature，原上下文已保留";
// A Gemini tool result without its call.
inline constexpr std::string_view kGeminiCallMissing = "Gemini 工具结果缺少对应调用";
// A Gemini tool result that does not match its call.
inline constexpr std::string_view kGeminiCallMismatch = "Gemini 工具结果与调用不匹配";
// A Gemini built-in tool that is not supported.
inline constexpr std::string_view kGeminiBuiltinToolUnsupported = "暂不支持 Gemini 内置工具，未删除原工具";
// A Gemini tool policy that is not supported.
inline constexpr std::string_view kGeminiToolPolicyUnsupported = "不支持的 Gemini 工具策略";
// A Gemini advanced parameter that cannot be carried across protocols.
inline constexpr std::string_view kGeminiAdvancedParameter = "此 Gemini 高级参数尚未支持跨协议转换，未删除原参数";

// request_encoding
// A request body with a compression that is not supported.
inline constexpr std::string_view kUnsupportedEncoding = "不支持的请求压缩格式";
// A zstd request body that does not decompress.
inline constexpr std::string_view kInvalidZstd = "无效 zstd 请求正文";
// A request body that decompresses to more than 16 MB.
inline constexpr std::string_view kDecodedTooLarge = "解压后的请求超过 16 MB 上限";
// A request body larger than allowed.
inline constexpr std::string_view kRequestTooLarge = "请求过大";
// A body whose bytes could not be read: broken framing (a malformed chunk size), or a
// client that stopped sending.
inline constexpr std::string_view kUnreadableRequestBody = "无效请求正文";

// sse
// An upstream event stream carries damaged JSON.
inline constexpr std::string_view kBrokenSseJson = "上游 SSE JSON 损坏";

// codex_history
// The context to restore from a Codex conversation exceeds 8 MiB.
inline constexpr std::string_view kHistoryContextTooLarge =
    "本次有效恢复上下文超过 8 MiB，请在原服务生成较小的明文摘要后继续；未截断历史";

}  // namespace tessary::dialects
