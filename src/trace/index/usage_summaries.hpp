#pragma once
// Usage kept in the index without details: one usage summary per session whose
// details were deleted with its usage kept, and one per record written in usage-only
// mode, in "usageOnly"."summaries" (held in memory by `TraceStore::usage_summaries`,
// usage_summary_list.hpp). A usage summary holds, when present in the source
// summary, "source", "totalTokens", "usageByModel", "cacheHitUsage", "nativeUsage",
// "dailyUsage", "recentRatePoints" and "costViewBasis".
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "trace/state/usage_summary_list.hpp"

namespace tessary::trace {

struct TraceStore;

// The index's "usageOnly" in its current form: an earlier form (no "nativeUsage"
// array) is moved into "legacy" first.
nlohmann::json &usage_only_section(TraceStore &store);
// Appends the usage summary of `summary` to the store's summaries (the caller saves).
void summarize_usage(TraceStore &store, const nlohmann::json &summary);
// The same taking the members out of a summary that is not needed afterwards.
void summarize_usage(TraceStore &store, nlohmann::json &&summary);
// Moves "usageOnly"."summaries" of an index just read into the store's summaries. The
// placeholders `read_trace_index_text` left stand for the summaries of `read`, in order.
void take_usage_summaries(TraceStore &store, UsageSummaryList read = {});
// Drops "usageOnly" with its summaries.
void clear_usage_only(TraceStore &store);

// Recomputes the usage-cache and classification overlays of stale sessions. With the
// deferred-refresh flag set it only schedules a refresh of every session.
void rebuild_usage_cache(TraceStore &store);
// Marks one session (or, without an id, every session, superseding a running pass)
// for the background usage refresh.
void schedule_usage_refresh(TraceStore &store, const std::optional<std::string> &session_id);
// When a background refresh is scheduled, supersedes it and recomputes now.
void flush_usage_refresh(TraceStore &store);

// The classification of the session's first record, when the summary's classification
// predates the current rules; nothing on any failure.
std::optional<nlohmann::json> reclassify_session(const std::filesystem::path &log, const nlohmann::json &summary);
// The usage-cache overlay entry of a session whose summary is not current, recomputed
// from its log; nothing when the log cannot be read whole. `keep_going` is asked
// before each line; answering false abandons the session.
std::optional<nlohmann::json> recompute_session_usage(const std::filesystem::path &log, const nlohmann::json &summary,
                                                      const nlohmann::json &price_table,
                                                      bool (*keep_going)(void *) = nullptr, void *context = nullptr);

}  // namespace tessary::trace
