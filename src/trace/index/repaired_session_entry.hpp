#pragma once
// The index entry the repair rebuilds from one session log, when index.json lost or
// miscounts the session. The log is the truth: every line that parses and, with its
// bodies restored from the content store, is a whole record (a text "id", objects
// "request" and "response") counts; torn or foreign lines are passed over.
//
// Entry members: "cacheHitUsage", "id", "startedAt" (first record), "updatedAt" (last
// record's "completedAt"), "source", "clientConversationKey", "firstPrompt" (the first
// record's "request"."body"."input" when a text, else ""), "firstModel", "jsonlPath",
// "traceCount", "totalTokens", "totalDurationMs", "usageByModel",
// "usageNormalizationVersion" 2 and "nativeUsage" (the records' cost snapshots, priced
// with the store's rules, in line order).
#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::trace {

// The entry for the log at `log` under the id `session_id`; nothing when the log holds
// no usable record (a missing log holds none). A content store that cannot give a
// line's bodies back fails the whole rebuild with its message.
Result<std::optional<nlohmann::json>> rebuild_session_entry(const std::filesystem::path &log,
                                                            const nlohmann::json &session_id,
                                                            const nlohmann::json &price_rules);

}  // namespace tessary::trace
