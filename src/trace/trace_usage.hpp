#pragma once
// Normalised token usage: every dialect's "usage" spelling turned into one object, and
// the two accumulators the usage summaries are built from.
//
// Normalised usage object (a record's "usage"): the count members "inputTokens",
// "inputUncachedTokens", "inputTotalTokens", "outputTokens", "cacheReadTokens",
// "cacheCreationTokens", "cacheCreation5mTokens", "cacheCreation1hTokens",
// "reasoningTokens", "totalTokens" (integers below 2^53, null when unknown), the
// boolean "inputIncludesCache", the array "incompleteFields" (always present) and the
// arrays "optionalDefaults", "derivedFields", "invalidFields" (present when not
// empty). Group names: "input", "cacheRead", "cacheWrite", "output", "total",
// plus "cacheWriteTtl" in the derived and invalid lists.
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
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::store {

// Token counts are exact integers strictly below this bound (2^53).
inline constexpr std::uint64_t kTokenCountLimit = 9007199254740992ULL;

// A usage figure: a non-negative integral JSON number, or a string of ASCII digits
// (white space around it allowed), below 2^53. Anything else is not a count.
std::optional<std::uint64_t> token_count(const nlohmann::json &value);
// True when `value` is a JSON integer (not a fraction, not a string) from 0 to 2^53 - 1.
bool is_unsigned_count(const nlohmann::json &value);

// The first candidate that is a non-zero count; 0 when every count among them is 0;
// nothing when none is a count. Null pointers stand for absent members.
std::optional<std::uint64_t> first_token_count(
    std::initializer_list<const nlohmann::json *> candidates);

// True when value."cache_control"."ttl" is "1h" anywhere inside `value`.
bool requests_one_hour_cache(const nlohmann::json &value);

// The normalised usage of an upstream answer. `dialect` names the upstream exchange's
// API form; `request_body` (the JSON sent upstream) only tells whether one-hour cache
// lifetimes were asked for.
nlohmann::json extract_usage(const nlohmann::json &answer, std::string_view dialect,
                             const nlohmann::json &request_body);
nlohmann::json extract_usage_default(const nlohmann::json &answer, std::string_view dialect);

// Folds one trace record into the UsageTotals entry of its "request"."model".
void add_usage_totals(nlohmann::json &usage_by_model, const nlohmann::json &record);
// Folds one record's normalised usage into the cache-hit counters.
void add_cache_hit_usage(nlohmann::json &cache_hit, const nlohmann::json &usage);

bool has_incomplete_field(const nlohmann::json &usage, std::string_view group);
bool has_invalid_field(const nlohmann::json &usage, std::string_view group);
// The group is neither incomplete nor invalid and usage[member] is a count.
bool usage_group_known(const nlohmann::json &usage, std::string_view group,
                       std::string_view member);

// override[key] when an override object is given and that member is numeric, else
// base[key] when numeric, else nothing.
std::optional<double> number_with_override(const nlohmann::json *override_object,
                                           const nlohmann::json &base, std::string_view key);

// Walking stored stream events backwards, a copy of the first object found at
// "json"."response"."usage" (or "json"."usage" when that member is absent).
std::optional<nlohmann::json> last_stream_usage(const nlohmann::json &events);

// Walks `summaries` (the index's session entries) from `position` and returns the
// "jsonlPath" of the next entry whose cached usage must be rebuilt, leaving `position`
// just after it; nothing when no stale entry with a path remains.
std::optional<std::string> next_stale_summary(const nlohmann::json &summaries, std::size_t &position);

// Exactly `length` bytes, each 0-9 or a-f.
bool is_lower_hex_string(std::string_view text, std::size_t length);

}  // namespace tessary::store
