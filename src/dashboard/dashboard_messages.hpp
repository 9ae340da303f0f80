#pragma once
// The user-facing texts of the dashboard layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator. Texts the trace layer already names
// are used under the trace's names.

#include "trace/record/trace_messages.hpp"

namespace tessary::dashboard {

// dashboard_api
// The trace folder's path is not valid UTF-8 and cannot be shown.
inline constexpr const char *kTraceDirNotUtf8 = "Trace 目录路径不是有效的 UTF-8";
// The built-in dashboard page lacks its one place for the theme.
inline constexpr const char *kThemeInjectionPointMissing = "内置仪表盘缺少唯一主题注入点";
// The dashboard is asked for a path it does not serve.
inline constexpr const char *kPathNotServed = "not found";
// The dashboard is sent a method it does not accept.
inline constexpr const char *kMethodNotAllowed = "method not allowed";

// session_actions
// Deleting a session with an unknown usage cleanup option.
inline constexpr const char *kUsageCleanupOptionInvalid = "无效的用量清理选项";

// session_log
// The trace index names a log outside the trace folder.
inline constexpr const char *kIndexPathOutsideRoot = "索引路径越界，已拒绝读取";
// A session log changes while the dashboard reads it.
inline constexpr const char *kSessionLogChanged = "会话日志已变化，请重新加载";

}  // namespace tessary::dashboard
