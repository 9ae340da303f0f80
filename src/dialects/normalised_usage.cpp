#include "dialects/normalised_usage.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"

namespace tessary::dialects {

using nlohmann::json;

namespace {

using Count = std::optional<std::uint64_t>;

constexpr std::array<const char *, 5> kAllGroups = {"input", "cacheRead", "cacheWrite",
                                                     "output", "total"};

bool holds_value(const json *value) { return value != nullptr && !value->is_null(); }

const json *first_object(const json *object, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    const json *value = base::json_member(object, name);
    if (value != nullptr && value->is_object()) return value;
  }
  return nullptr;
}

Count count_from_text(std::string_view text) {
  while (!text.empty() && base::is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && base::is_ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value >= kTokenCountLimit) return std::nullopt;  // also stops any overflow
  }
  return value;
}

// Adds two counts when both are known and the sum stays below 2^53.
Count checked_sum(Count a, Count b) {
  if (!a || !b) return std::nullopt;
  if (*a + *b >= kTokenCountLimit) return std::nullopt;
  return *a + *b;
}

json count_json(Count value) { return value ? json(*value) : json(nullptr); }

bool is_label(std::string_view label, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (label == name) return true;
  }
  return false;
}

// Member names whose mere presence in an "x_details" element means cache writes.
constexpr std::array<const char *, 9> kCacheWriteNames = {
    "cache_write_tokens",         "cache_creation_tokens",
    "cache_creation_input_tokens", "cacheCreationTokens",
    "cache_creation",             "cache_write_5m_tokens",
    "cache_write_1h_tokens",      "claude_cache_creation_5_m_tokens",
    "claude_cache_creation_1_h_tokens"};

bool names_cache_write(const json &object) {
  if (!object.is_object()) return false;
  for (const char *name : kCacheWriteNames) {
    if (object.contains(name)) return true;
  }
  return false;
}

// A Responses answer may carry "x_details", a per-call billing breakdown. It proves
// the absence of cache writes when every element is a plain Responses call whose
// integer figures add up exactly to the reported input, output and cache read.
bool billing_details_prove_no_cache_writes(const json &usage, std::uint64_t input,
                                           std::uint64_t output, std::uint64_t cache_read) {
  const json *details = base::json_member(&usage, "x_details");
  if (details == nullptr || !details->is_array() || details->empty()) return false;
  Count sum_input = 0, sum_output = 0, sum_cached = 0;
  for (const auto &element : *details) {
    if (!element.is_object()) return false;
    const json *billing = base::json_member(&element, "x_billing_type");
    if (billing == nullptr || *billing != "response_api") return false;
    const json *prompt_details = base::json_member(&element, "prompt_tokens_details");
    const json *in = base::json_member(&element, "input_tokens");
    const json *out = base::json_member(&element, "output_tokens");
    const json *cached = base::json_member(prompt_details, "cached_tokens");
    if (in == nullptr || out == nullptr || cached == nullptr) return false;
    if (!is_unsigned_count(*in) || !is_unsigned_count(*out) || !is_unsigned_count(*cached)) {
      return false;
    }
    if (names_cache_write(element) || (prompt_details != nullptr && names_cache_write(*prompt_details))) {
      return false;
    }
    sum_input = checked_sum(sum_input, in->get<std::uint64_t>());
    sum_output = checked_sum(sum_output, out->get<std::uint64_t>());
    sum_cached = checked_sum(sum_cached, cached->get<std::uint64_t>());
    if (!sum_input || !sum_output || !sum_cached) return false;
  }
  return *sum_input == input && *sum_output == output && *sum_cached == cache_read;
}

// Picks between the usage-level and the details-level figure of one cache group.
// The level that matches the dialect's habit wins when it is known and non-zero.
Count combine_levels(Count preferred, Count other) {
  if (preferred && *preferred != 0) return preferred;
  if (other) return other;
  return preferred;
}

// a - b - c when no step goes below zero.
Count subtract(std::uint64_t total, std::uint64_t b, std::uint64_t c) {
  if (b > total) return std::nullopt;
  total -= b;
  if (c > total) return std::nullopt;
  return total - c;
}

}  // namespace

bool is_unsigned_count(const json &value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() < kTokenCountLimit;
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) < kTokenCountLimit;
  }
  return false;
}

std::optional<std::uint64_t> token_count(const json &value) {
  if (value.is_number_integer()) {
    if (!is_unsigned_count(value)) return std::nullopt;
    return value.get<std::uint64_t>();
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (!std::isfinite(v) || v < 0 || v != std::floor(v) ||
        v >= static_cast<double>(kTokenCountLimit)) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_string()) return count_from_text(value.get_ref<const std::string &>());
  return std::nullopt;
}

std::optional<std::uint64_t> first_token_count(std::initializer_list<const json *> candidates) {
  Count zero;
  for (const json *candidate : candidates) {
    if (candidate == nullptr) continue;
    Count value = token_count(*candidate);
    if (!value) continue;
    if (*value != 0) return value;
    zero = 0;
  }
  return zero;
}

bool requests_one_hour_cache(const json &value) {
  // Request bodies can nest deeply; walk them with an explicit stack.
  std::vector<const json *> pending{&value};
  while (!pending.empty()) {
    const json *node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (const auto &element : *node) pending.push_back(&element);
    } else if (node->is_object()) {
      const json *ttl = base::json_member(base::json_member(node, "cache_control"), "ttl");
      if (ttl != nullptr && *ttl == "1h") return true;
      for (const auto &item : node->items()) pending.push_back(&item.value());
    }
  }
  return false;
}

json extract_usage(const json &answer, std::string_view dialect, const json &request_body) {
  const json *u = base::json_member(&answer, "usage");
  if (u == nullptr || !u->is_object()) {
    return json{{"incompleteFields", kAllGroups}};
  }
  const json *id = first_object(u, {"prompt_tokens_details", "input_tokens_details",
                                    "input_token_details"});
  const json *od = first_object(u, {"completion_tokens_details", "output_tokens_details",
                                    "output_token_details"});
  const json *cc = base::json_member(u, "cache_creation");

  const auto input_spellings = {base::json_member(u, "input_tokens"), base::json_member(u, "prompt_tokens"),
                                base::json_member(u, "input"), base::json_member(u, "prompt")};
  const auto output_spellings = {base::json_member(u, "output_tokens"), base::json_member(u, "completion_tokens"),
                                 base::json_member(u, "output"), base::json_member(u, "completion")};
  const auto read_usage_spellings = {
      base::json_member(u, "cache_read_input_tokens"), base::json_member(u, "cache_read_tokens"),
      base::json_member(u, "cacheReadTokens"), base::json_member(u, "prompt_cache_hit_tokens"),
      base::json_member(u, "cached_tokens")};
  const auto read_detail_spellings = {base::json_member(id, "cached_tokens"),
                                      base::json_member(id, "cache_read_tokens"),
                                      base::json_member(id, "cache_read_input_tokens")};
  const auto write_usage_spellings = {base::json_member(u, "cache_creation_input_tokens"),
                                      base::json_member(u, "cache_creation_tokens"),
                                      base::json_member(u, "cacheCreationTokens"),
                                      base::json_member(cc, "input_tokens"), base::json_member(cc, "tokens")};
  const auto write_detail_spellings = {base::json_member(id, "cache_creation_tokens"),
                                       base::json_member(id, "cache_creation_input_tokens"),
                                       base::json_member(id, "cache_write_tokens")};
  const auto write_5m_spellings = {base::json_member(cc, "ephemeral_5m_input_tokens"),
                                   base::json_member(id, "cache_write_5m_tokens"),
                                   base::json_member(u, "claude_cache_creation_5_m_tokens")};
  const auto write_1h_spellings = {base::json_member(cc, "ephemeral_1h_input_tokens"),
                                   base::json_member(id, "cache_write_1h_tokens"),
                                   base::json_member(u, "claude_cache_creation_1_h_tokens")};

  Count input = first_token_count(input_spellings);
  Count output = first_token_count(output_spellings);
  Count write_5m = first_token_count(write_5m_spellings);
  Count write_1h = first_token_count(write_1h_spellings);
  Count read_usage = first_token_count(read_usage_spellings);
  Count read_detail = first_token_count(read_detail_spellings);
  Count write_usage = first_token_count(write_usage_spellings);
  Count write_detail = first_token_count(write_detail_spellings);
  Count reasoning =
      first_token_count({base::json_member(u, "reasoning_tokens"), base::json_member(od, "reasoning_tokens"),
                         base::json_member(od, "reasoning"), base::json_member(od, "thinking_tokens"),
                         base::json_member(u, "thinking_tokens")});
  Count total = first_token_count({base::json_member(u, "total_tokens"), base::json_member(u, "total")});
  if (!write_usage) write_usage = checked_sum(write_5m, write_1h);

  const bool exclusive = is_label(dialect, {"messages", "anthropic-messages"}) ||
                         u->contains("cache_creation_input_tokens") ||
                         u->contains("cache_creation_tokens") || (cc && cc->is_object());

  Count cache_read = exclusive ? combine_levels(read_usage, read_detail)
                               : combine_levels(read_detail, read_usage);
  Count cache_write = exclusive ? combine_levels(write_usage, write_detail)
                                : combine_levels(write_detail, write_usage);

  json optional_defaults = json::array();
  json derived = json::array();
  json invalid = json::array();

  const bool defaults_allowed =
      is_label(dialect, {"chat-completions", "openai-chat-completions", "messages",
                         "anthropic-messages"}) &&
      (input || output);
  const bool write_defaults_allowed =
      defaults_allowed ||
      (is_label(dialect, {"responses", "openai-responses"}) && input && output && cache_read &&
       billing_details_prove_no_cache_writes(*u, *input, *output, *cache_read));

  auto none_hold = [](std::initializer_list<std::initializer_list<const json *>> groups) {
    for (const auto &group : groups) {
      for (const json *value : group) {
        if (holds_value(value)) return false;
      }
    }
    return true;
  };
  if (!cache_read && defaults_allowed &&
      none_hold({read_usage_spellings, read_detail_spellings})) {
    cache_read = 0;
    optional_defaults.push_back("cacheRead");
  }
  if (!cache_write && write_defaults_allowed &&
      none_hold({write_usage_spellings, write_detail_spellings, write_5m_spellings,
                 write_1h_spellings})) {
    cache_write = 0;
    optional_defaults.push_back("cacheWrite");
  }

  if (cache_write) {
    if (!write_5m && write_1h && *write_1h <= *cache_write) write_5m = *cache_write - *write_1h;
    if (!write_1h && write_5m && *write_5m <= *cache_write) write_1h = *cache_write - *write_5m;
    if (exclusive && *cache_write != 0 && !write_5m && !write_1h && request_body.is_object() &&
        !requests_one_hour_cache(request_body)) {
      write_5m = cache_write;
      write_1h = 0;
      derived.push_back("cacheWriteTtl");
    }
  }

  Count cache_sum = checked_sum(cache_read.value_or(0), cache_write.value_or(0));

  if (total && cache_read && cache_write && cache_sum) {
    const std::uint64_t exclusive_part = exclusive ? *cache_sum : 0;
    if (output && !input && none_hold({input_spellings})) {
      input = subtract(*total, *output, exclusive_part);
      if (input) derived.push_back("input");
    } else if (input && !output && none_hold({output_spellings})) {
      output = subtract(*total, *input, exclusive_part);
      if (output) derived.push_back("output");
    }
  }

  Count input_uncached, input_total;
  if (exclusive) {
    input_uncached = input;
    if (input && cache_sum) input_total = checked_sum(input, cache_sum);
  } else {
    input_total = input;
    if (input && cache_sum && *input >= *cache_sum) input_uncached = *input - *cache_sum;
  }

  Count total_tokens = total ? total : checked_sum(input_total, output);

  json incomplete = json::array();
  if (!input_uncached) incomplete.push_back("input");
  if (!cache_read) incomplete.push_back("cacheRead");
  if (!cache_write) incomplete.push_back("cacheWrite");
  if (!output) incomplete.push_back("output");
  if (!total_tokens) incomplete.push_back("total");

  if (write_5m && write_1h && cache_write) {
    Count lifetimes = checked_sum(write_5m, write_1h);
    if (!lifetimes || *lifetimes != *cache_write) invalid.push_back("cacheWriteTtl");
  }

  json result = {
      {"inputTokens", count_json(input)},
      {"inputUncachedTokens", count_json(input_uncached)},
      {"inputTotalTokens", count_json(input_total)},
      {"outputTokens", count_json(output)},
      {"cacheReadTokens", count_json(cache_read)},
      {"cacheCreationTokens", count_json(cache_write)},
      {"cacheCreation5mTokens", count_json(write_5m)},
      {"cacheCreation1hTokens", count_json(write_1h)},
      {"reasoningTokens", count_json(reasoning)},
      {"totalTokens", count_json(total_tokens)},
      {"inputIncludesCache", !exclusive},
      {"incompleteFields", std::move(incomplete)},
  };
  if (!optional_defaults.empty()) result["optionalDefaults"] = std::move(optional_defaults);
  if (!derived.empty()) result["derivedFields"] = std::move(derived);
  if (!invalid.empty()) result["invalidFields"] = std::move(invalid);
  return result;
}

json extract_usage_default(const json &answer, std::string_view dialect) {
  return extract_usage(answer, dialect, json(nullptr));
}

bool has_incomplete_field(const json &usage, std::string_view group) {
  const json *list = base::json_member(&usage, "incompleteFields");
  return list != nullptr && base::json_array_contains(*list, group);
}

bool has_invalid_field(const json &usage, std::string_view group) {
  const json *list = base::json_member(&usage, "invalidFields");
  return list != nullptr && base::json_array_contains(*list, group);
}

bool usage_group_known(const json &usage, std::string_view group, std::string_view member_name) {
  if (has_incomplete_field(usage, group) || has_invalid_field(usage, group)) return false;
  if (!usage.is_object()) return false;
  auto it = usage.find(member_name);
  return it != usage.end() && is_unsigned_count(*it);
}

}  // namespace tessary::dialects
