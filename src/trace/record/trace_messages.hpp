#pragma once
// The user-facing texts of the trace layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

namespace tessary::trace {

// Shared by the trace modules
// An allocation fails inside a content operation.
inline constexpr const char *kOutOfMemory = "out of memory";
// A trace log line is not a JSON object.
inline constexpr const char *kTraceRecordNotObject = "Trace 记录不是对象";
// The trace index names a log path that is not usable.
inline constexpr const char *kIndexPathInvalid = "索引路径无效";
// The trace index names a log outside the trace folder.
inline constexpr const char *kIndexPathEscapesRoot = "索引路径越界";
// A write needs the trace write lease, which this store does not hold.
inline constexpr const char *kWriteLeaseMissing = "缺少 Trace 写入租约";

// data_storage
// The running program has no valid install location, so no data is moved.
inline constexpr const char *kNoInstallLocation = "当前程序没有有效的安装位置，未移动数据";
// A data migration is asked for while tracing runs.
inline constexpr const char *kStopTraceBeforeMigration = "请先停止 Trace，再迁移数据";

// session_log_lines
// A session log gets shorter while it is read.
inline constexpr const char *kSessionLogShrank = "会话日志在读取时变短";

// storage_writer
// A record to write carries the field the store reserves for itself.
inline constexpr const char *kRecordHasReservedField = "Trace 记录含保留的存储字段";
// The content database is missing; no replacement is created.
inline constexpr const char *kContentDbMissingNoReplacement =
    "Trace 正文库缺失，未创建替代文件；请保留会话日志一起检查";
// A finished response is not saved; the cause and then the end below follow.
inline constexpr const char *kRecordNotSaved = "Trace 最终响应未能保存：";
// The end of the text above.
inline constexpr const char *kRecordNotSavedEnd = "；请检查历史目录并手动修复索引";
// A record came after the trace writer had stopped (or its thread could not start).
inline constexpr const char *kRecordWriterStopped = "Trace 写入已停止";

// trace_content
// A content block is missing or damaged; the detail follows.
inline constexpr const char *kContentBlockMissingPrefix = "Trace 正文块缺失或损坏：";
// A content block's stored size is not valid.
inline constexpr const char *kContentBlockSizeInvalid = "Trace 正文块大小无效";
// The content database is not a regular file.
inline constexpr const char *kContentDbNotRegular = "Trace 正文库不是普通文件，原内容已保留";
// The content database's version is not valid.
inline constexpr const char *kContentDbVersionInvalid = "Trace 正文库版本无效，原内容已保留";
// One content block is larger than the limit kept.
inline constexpr const char *kContentBlockTooLarge = "Trace 单块正文超过保存上限";
// A record's content references have a version that is not valid.
inline constexpr const char *kContentRefVersionInvalid = "Trace 正文引用版本无效";
// A record's content references are not valid.
inline constexpr const char *kContentRefsInvalid = "Trace 正文引用无效";
// The content database cannot be read; the detail follows.
inline constexpr const char *kContentDbUnreadablePrefix = "Trace 正文库无法读取：";
// A content hash is not valid.
inline constexpr const char *kContentHashInvalid = "Trace 正文哈希无效";
// A content reference points at a place in the record that is not valid.
inline constexpr const char *kContentRefPositionInvalid = "Trace 正文引用位置无效";

// trace_index
// The usage-only summaries held for the index cannot be read back; the index is not
// saved rather than saved with fewer summaries.
inline constexpr const char *kSummariesUnreadable = "Trace 用量摘要无法读取，索引未保存";
// The trace index is damaged; it blocks tracing until it is repaired.
inline constexpr const char *kCorruptIndexBlocking = "Trace 索引损坏，原文件已保留；可在设置中手动修复索引";
// The trace index changed from outside; history is not overwritten.
inline constexpr const char *kIndexChangedOutside = "Trace 索引已被外部修改，未覆盖历史；请停止 Trace 后重新检查索引";
// A session is asked for that the index does not hold.
inline constexpr const char *kSessionNotFound = "session not found";
// The session's log file no longer exists.
inline constexpr const char *kSessionLogGone = "会话日志文件已不存在";

// trace_writer
// The trace writer lock is not a regular file.
inline constexpr const char *kWriterLockNotRegular = "Trace 写入锁不是普通文件，原记录保留";
// The trace write lease is larger than the limit.
inline constexpr const char *kWriterLeaseTooLarge = "Trace 写入租约超过上限，未替换";
// The trace write lease is being set up or is damaged.
inline constexpr const char *kWriterLeaseUnreadable = "Trace 写入租约正在初始化或损坏，原记录已保留";
// The trace write lease names a process id that is not valid.
inline constexpr const char *kWriterLeasePidInvalid = "Trace 写入租约 PID 无效，已保留";
// The trace write lease's version or identity is not valid.
inline constexpr const char *kWriterLeaseIdentityInvalid = "Trace 写入租约版本或身份无效，已保留";
// The trace write lease changed from outside while it was checked.
inline constexpr const char *kWriterLeaseChangedOutside = "Trace 写入租约发生外部变化，未替换";
// No random value is available for a new trace write lease.
inline constexpr const char *kWriterLeaseRandomUnavailable = "Trace 租约随机数不可用";
// Another process created the trace write lease first.
inline constexpr const char *kWriterLeaseTaken = "Trace 写入租约已被另一进程创建，未覆盖";
// The trace folder passes through a symbolic link.
inline constexpr const char *kWriterDirThroughLink = "Trace 写入目录经过符号链接，未写入";
// Another native writer already writes to the trace folder.
inline constexpr const char *kNativeWriterPresent = "Trace 数据目录已有原生写入者，原记录保持不变";
// The trace write lease was changed from outside; writing stops.
inline constexpr const char *kWriterLeaseModified =
    "Trace 写入租约已被外部修改，停止写入并保留所有历史；请停止 Trace 后检查原写入者";

// Other texts shown to the user

// trace_commit, trace_index_budget
// The detail-record cleanup did not finish; its error and the end below follow.
inline constexpr const char *kCleanupIncompletePrefix = "详细记录清理未完成：";
// The end of the two cleanup texts: apply the storage settings again.
inline constexpr const char *kCleanupIncompleteEnd = "；请重新应用存储设置";
// The settings are saved but the detail-record cleanup did not finish; the error follows.
inline constexpr const char *kSettingsSavedCleanupIncompletePrefix = "设置已保存，详细记录清理未完成：";
// Finished records are cleaned; records still being written are cleaned when they end.
inline constexpr const char *kCleanupWaitsForRunning = "已清理结束的记录，正在生成的记录将在结束后清理";

// data_storage
// The data moved but its result file was not written; the error follows.
inline constexpr const char *kMigratedResultNotWrittenPrefix = "数据已迁移，但结果文件未能写入：";

// session_entry_list
// An entry of the session list could not be read back from the list's own file; the
// index on disk is left as it was (reopening reads it again).
inline constexpr const char *kSessionListUnreadable = "Trace 会话列表无法读回，索引未保存；磁盘上的索引保持不变";

// trace_content
// A content block does not match its hash.
inline constexpr const char *kContentBlockChecksumFailed = "Trace 正文块校验失败，原文件已保留";

// trace_record_capture
// A record's body passed the size limit and was cut; forwarding was not affected.
inline constexpr const char *kRecordBodyTruncated = "记录正文超过 32 MB，已截断；网络转发保持完整";
// The upstream answer ended early although its HTTP status said success.
inline constexpr const char *kUpstreamStreamUnfinished = "上游正文或协议流未完整结束，未将 HTTP 成功视为模型请求成功";
// The client left or the upstream stream broke: the record is unfinished.
inline constexpr const char *kRecordUnfinished = "客户端断开或上游流中断，记录为未完成";
// The upstream answer says it failed or is incomplete.
inline constexpr const char *kUpstreamAnswerUnfinished = "上游响应未完成";
// The record of the client's answer passed the size limit and was cut.
inline constexpr const char *kClientAnswerTruncated = "客户端响应记录超过 32 MB，已截断；网络转发保持完整";
// The client's answer was not read to its end; the gateway's output so far is kept.
inline constexpr const char *kClientAnswerUnfinished = "客户端响应未读取到结束；已保留 Gateway 输出的前缀";

}  // namespace tessary::trace
