#pragma once
// The two accumulators the usage summaries are built from, over the normalised usage
// of dialects/normalised_usage.hpp.
//
// UsageTotals (one value of a summary's "usageByModel", keyed by model):
//   {"version": 2, "apiType", "input", "inputTotal", "inputTotalComplete", "output",
//    "cacheRead", "cacheCreation", "total", ["cacheCreation5m", "cacheCreation1h",
//    "reasoning"], "knownFieldCounts": {group: n}, "reasoningComplete",
//    "incompleteFields", "invalidFields", "capturedCost": {"cost", "complete"}}
// CacheHitUsage (a summary's "cacheHitUsage"):
//   {"inputTokens", "cacheReadTokens", "knownRequests", "excludedRequests"}
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::trace {

// Folds one trace record into the UsageTotals entry of its "request"."model".
void add_usage_totals(nlohmann::json &usage_by_model, const nlohmann::json &record);
// Folds one record's normalised usage into the cache-hit counters.
void add_cache_hit_usage(nlohmann::json &cache_hit, const nlohmann::json &usage);
// The members of a record the two read (each none when the record lacks it), for a
// caller that found them already.
struct RecordUsageMembers {
  const nlohmann::json *usage = nullptr;
  const nlohmann::json *request = nullptr;
  const nlohmann::json *cost_snapshot = nullptr;
};
// Both of the above for one record, its usage's figures read once for the two.
void add_record_usage(nlohmann::json &usage_by_model, nlohmann::json &cache_hit, const RecordUsageMembers &record);

// override[key] when an override object is given and that member is numeric, else
// base[key] when numeric, else nothing.
std::optional<double> number_with_override(const nlohmann::json *override_object, const nlohmann::json &base,
                                           std::string_view key);

// Walking stored stream events backwards, a copy of the first object found at
// "json"."response"."usage" (or "json"."usage" when that member is absent).
std::optional<nlohmann::json> last_stream_usage(const nlohmann::json &events);

// Walks `summaries` (the index's session entries) from `position` and returns the
// "jsonlPath" of the next entry whose cached usage must be rebuilt, leaving `position`
// just after it; nothing when no stale entry with a path remains.
std::optional<std::string> next_stale_summary(const nlohmann::json &summaries, std::size_t &position);

// Exactly `length` bytes, each 0-9 or a-f.
bool is_lower_hex_string(std::string_view text, std::size_t length);

}  // namespace tessary::trace
