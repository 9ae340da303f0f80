#pragma once
// The trace history's statistics, the index repair and the deletion of the whole
// history, as core branches with the application state locked by the caller. The two
// writing branches refuse while tracing runs and work under the trace write lease.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"

namespace tessary::core {

inline constexpr const char *kRepairWhileTracing = "请先关闭 Trace 再手动修复索引";
inline constexpr const char *kClearWhileTracing = "请先停止 Trace 再手动删除记录";
inline constexpr const char *kRepairContentDamaged =
    "Trace 正文库缺失或损坏，未修改索引；请保留会话日志与正文库一起检查";
inline constexpr const char *kIndexChangedRecheck = "索引已被外部修改，请重新检查";
inline constexpr const char *kInvalidRepairPath = "无效修复路径";
inline constexpr const char *kRepairPathOutside = "修复路径越界";
inline constexpr const char *kRepairLeaseMissing = "缺少 Trace 修复租约";
inline constexpr const char *kIndexChangedBeforeRepair = "Trace 索引在修复前发生外部变化，原历史和备份已保留";

// "getTraceStats": {total, today, week, series}. Each accumulator is {tokens, costUsd,
// costComplete, knownCostRequests}; series holds the newest 1000 {at, tokens} points.
Result<nlohmann::json> get_trace_stats(Dadod &state);
// "inspectTraceIndexRepair": the repair report of the trace root. Changes nothing.
Result<nlohmann::json> inspect_trace_index_repair(Dadod &state);
// "applyTraceIndexRepair" with [indexSha256 the user saw?]: the index's session list
// rebuilt from the session logs; the old index is kept as index-backup-<ms>.json.
Result<nlohmann::json> apply_trace_index_repair(Dadod &state, const nlohmann::json &args);
// "clearHistory": every recorded session deleted with its usage; the status snapshot.
Result<nlohmann::json> clear_trace_history(Dadod &state);

}  // namespace tessary::core
