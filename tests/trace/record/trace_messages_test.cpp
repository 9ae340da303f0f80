// Pins every trace text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "trace/record/trace_messages.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "support/message_pins.hpp"

namespace tessary::trace {
namespace {

// The texts are written out in full beside their constants, so changing a constant alone makes the
// test fail; a deliberate change has to be made in both places, and a new constant needs a row to
// be covered. Some entries are fragments: those ending in a full-width colon are followed by a
// detail, and those starting with a full-width semicolon close the sentence after it. The 32 MB in
// two texts is plain wording and follows no limit defined here.
const tessary::testing::MessagePin kTraceMessagePins[] = {
    {kOutOfMemory, "out of memory"},
    {kTraceRecordNotObject, "Trace 记录不是对象"},
    {kIndexPathInvalid, "索引路径无效"},
    {kIndexPathEscapesRoot, "索引路径越界"},
    {kWriteLeaseMissing, "缺少 Trace 写入租约"},
    {kNoInstallLocation, "当前程序没有有效的安装位置，未移动数据"},
    {kStopTraceBeforeMigration, "请先停止 Trace，再迁移数据"},
    {kSessionLogShrank, "会话日志在读取时变短"},
    {kRecordHasReservedField, "Trace 记录含保留的存储字段"},
    {kContentDbMissingNoReplacement, "Trace 正文库缺失，未创建替代文件；请保留会话日志一起检查"},
    {kRecordNotSaved, "Trace 最终响应未能保存："},
    {kRecordNotSavedEnd, "；请检查历史目录并手动修复索引"},
    {kRecordWriterStopped, "Trace 写入已停止"},
    {kContentBlockMissingPrefix, "Trace 正文块缺失或损坏："},
    {kContentBlockSizeInvalid, "Trace 正文块大小无效"},
    {kContentDbNotRegular, "Trace 正文库不是普通文件，原内容已保留"},
    {kContentDbVersionInvalid, "Trace 正文库版本无效，原内容已保留"},
    {kContentBlockTooLarge, "Trace 单块正文超过保存上限"},
    {kContentRefVersionInvalid, "Trace 正文引用版本无效"},
    {kContentRefsInvalid, "Trace 正文引用无效"},
    {kContentDbUnreadablePrefix, "Trace 正文库无法读取："},
    {kContentHashInvalid, "Trace 正文哈希无效"},
    {kContentRefPositionInvalid, "Trace 正文引用位置无效"},
    {kSummariesUnreadable, "Trace 用量摘要无法读取，索引未保存"},
    {kCorruptIndexBlocking, "Trace 索引损坏，原文件已保留；可在设置中手动修复索引"},
    {kIndexChangedOutside, "Trace 索引已被外部修改，未覆盖历史；请停止 Trace 后重新检查索引"},
    {kSessionNotFound, "session not found"},
    {kSessionLogGone, "会话日志文件已不存在"},
    {kWriterLockNotRegular, "Trace 写入锁不是普通文件，原记录保留"},
    {kWriterLeaseTooLarge, "Trace 写入租约超过上限，未替换"},
    {kWriterLeaseUnreadable, "Trace 写入租约正在初始化或损坏，原记录已保留"},
    {kWriterLeasePidInvalid, "Trace 写入租约 PID 无效，已保留"},
    {kWriterLeaseIdentityInvalid, "Trace 写入租约版本或身份无效，已保留"},
    {kWriterLeaseChangedOutside, "Trace 写入租约发生外部变化，未替换"},
    {kWriterLeaseRandomUnavailable, "Trace 租约随机数不可用"},
    {kWriterLeaseTaken, "Trace 写入租约已被另一进程创建，未覆盖"},
    {kWriterDirThroughLink, "Trace 写入目录经过符号链接，未写入"},
    {kNativeWriterPresent, "Trace 数据目录已有原生写入者，原记录保持不变"},
    {kWriterLeaseModified, "Trace 写入租约已被外部修改，停止写入并保留所有历史；请停止 Trace 后检查原写入者"},
    {kCleanupIncompletePrefix, "详细记录清理未完成："},
    {kCleanupIncompleteEnd, "；请重新应用存储设置"},
    {kSettingsSavedCleanupIncompletePrefix, "设置已保存，详细记录清理未完成："},
    {kCleanupWaitsForRunning, "已清理结束的记录，正在生成的记录将在结束后清理"},
    {kMigratedResultNotWrittenPrefix, "数据已迁移，但结果文件未能写入："},
    {kContentBlockChecksumFailed, "Trace 正文块校验失败，原文件已保留"},
    {kRecordBodyTruncated, "记录正文超过 32 MB，已截断；网络转发保持完整"},
    {kUpstreamStreamUnfinished, "上游正文或协议流未完整结束，未将 HTTP 成功视为模型请求成功"},
    {kRecordUnfinished, "客户端断开或上游流中断，记录为未完成"},
    {kUpstreamAnswerUnfinished, "上游响应未完成"},
    {kClientAnswerTruncated, "客户端响应记录超过 32 MB，已截断；网络转发保持完整"},
    {kClientAnswerUnfinished, "客户端响应未读取到结束；已保留 Gateway 输出的前缀"},
};

// The comparison is of exact text, so punctuation counts too: swapping a full-width comma for an
// ASCII one is a change.
TEST(TraceMessages, EveryTextIsUnchanged) { tessary::testing::expect_texts_unchanged(kTraceMessagePins); }

// Works on the same table, because a program that tells errors apart by their text could not
// separate two constants with equal wording. One text may still contain another: the
// kSettingsSavedCleanupIncompletePrefix text ends with the whole of kCleanupIncompletePrefix, so a
// search for the shorter one finds both.
TEST(TraceMessages, NoTextHasTwoNames) { tessary::testing::expect_one_name_per_text(kTraceMessagePins); }

}  // namespace
}  // namespace tessary::trace
