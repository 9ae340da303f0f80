#pragma once
// Normalised token usage: every dialect's "usage" spelling turned into one object.
//
// Normalised usage object (a record's "usage"): the count members "inputTokens",
// "inputUncachedTokens", "inputTotalTokens", "outputTokens", "cacheReadTokens",
// "cacheCreationTokens", "cacheCreation5mTokens", "cacheCreation1hTokens",
// "reasoningTokens", "totalTokens" (integers below 2^53, null when unknown), the
// boolean "inputIncludesCache", the array "incompleteFields" (always present) and the
// arrays "optionalDefaults", "derivedFields", "invalidFields" (present when not
// empty). Group names: "input", "cacheRead", "cacheWrite", "output", "total",
// plus "cacheWriteTtl" in the derived and invalid lists.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::dialects {

// Token counts are exact integers strictly below this bound (2^53).
inline constexpr std::uint64_t kTokenCountLimit = 9007199254740992ULL;

// A usage figure: a non-negative integral JSON number, or a string of ASCII digits
// (white space around it allowed), below 2^53. Anything else is not a count.
std::optional<std::uint64_t> token_count(const nlohmann::json &value);
// True when `value` is a JSON integer (not a fraction, not a string) from 0 to 2^53 - 1.
bool is_unsigned_count(const nlohmann::json &value);

// The first candidate that is a non-zero count; 0 when every count among them is 0;
// nothing when none is a count. Null pointers stand for absent members.
std::optional<std::uint64_t> first_token_count(std::initializer_list<const nlohmann::json *> candidates);

// True when value."cache_control"."ttl" is "1h" anywhere inside `value`.
bool requests_one_hour_cache(const nlohmann::json &value);

// The normalised usage of an upstream answer. `dialect` names the upstream exchange's
// API form; `request_body` (the JSON sent upstream) only tells whether one-hour cache
// lifetimes were asked for.
nlohmann::json extract_usage(const nlohmann::json &answer, std::string_view dialect,
                             const nlohmann::json &request_body);
nlohmann::json extract_usage_default(const nlohmann::json &answer, std::string_view dialect);

// The counts `extract_usage_default` gives, without building the object: each holds
// what the member of the same name would (nothing where it would be null or absent).
struct UsageFigures {
  std::optional<std::uint64_t> input_tokens, input_uncached_tokens, input_total_tokens, output_tokens,
      cache_read_tokens, cache_creation_tokens, cache_creation_5m_tokens, cache_creation_1h_tokens, reasoning_tokens,
      total_tokens;
};
UsageFigures extract_usage_figures(const nlohmann::json &answer, std::string_view dialect);

bool has_incomplete_field(const nlohmann::json &usage, std::string_view group);
bool has_invalid_field(const nlohmann::json &usage, std::string_view group);
// The group is neither incomplete nor invalid and usage[member] is a count.
bool usage_group_known(const nlohmann::json &usage, std::string_view group, std::string_view member);

}  // namespace tessary::dialects
