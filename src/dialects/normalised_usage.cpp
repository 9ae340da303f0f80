#include "dialects/normalised_usage.hpp"

#include <array>
#include <cmath>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"

namespace tessary::dialects {

using nlohmann::json;

namespace {

using Count = std::optional<std::uint64_t>;

constexpr std::array<const char *, 5> kAllGroups = {"input", "cacheRead", "cacheWrite", "output", "total"};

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
constexpr std::array<const char *, 9> kCacheWriteNames = {"cache_write_tokens",
                                                          "cache_creation_tokens",
                                                          "cache_creation_input_tokens",
                                                          "cacheCreationTokens",
                                                          "cache_creation",
                                                          "cache_write_5m_tokens",
                                                          "cache_write_1h_tokens",
                                                          "claude_cache_creation_5_m_tokens",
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
bool billing_details_prove_no_cache_writes(const json &usage, std::uint64_t input, std::uint64_t output,
                                           std::uint64_t cache_read) {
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

// The places one figure may stand, most preferred first; unused places stay null. Held
// in place: an answer's usage is read once per record, and ten lists on the heap cost
// more than the lookups that fill them.
constexpr std::size_t kMostSpellings = 5;
using Spellings = std::array<const json *, kMostSpellings>;

Count first_count_of(std::span<const json *const> candidates) {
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
    if (!std::isfinite(v) || v < 0 || v != std::floor(v) || v >= static_cast<double>(kTokenCountLimit)) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_string()) return count_from_text(value.get_ref<const std::string &>());
  return std::nullopt;
}

std::optional<std::uint64_t> first_token_count(std::initializer_list<const json *> candidates) {
  return first_count_of(candidates);
}

bool requests_one_hour_cache(const json &value) {
  // Request bodies can nest deeply; walk them with an explicit stack, which holds only
  // objects and arrays (a request is mostly text).
  if (!value.is_structured()) return false;
  // An object's members are read in the one pass that finds its children, instead of
  // being searched for "cache_control" first.
  std::vector<const json *> pending{&value};
  while (!pending.empty()) {
    const json *node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      for (const auto &[key, element] : node->get_ref<const json::object_t &>()) {
        if (!element.is_structured()) continue;
        if (key == "cache_control" && element.is_object()) {
          auto ttl = element.find("ttl");
          if (ttl != element.end() && *ttl == "1h") return true;
        }
        pending.push_back(&element);
      }
      continue;
    }
    for (const json &element : *node) {
      if (element.is_structured()) pending.push_back(&element);
    }
  }
  return false;
}

namespace {

// Where each figure may stand in an answer's "usage", in the order the spellings are
// preferred (null pointers for absent members).
struct UsageSpellings {
  Spellings input, output, read_usage, read_detail, write_usage, write_detail, write_5m, write_1h;
  Spellings reasoning, total;
};

UsageSpellings find_usage_spellings(const json *u) {
  const json *id = first_object(u, {"prompt_tokens_details", "input_tokens_details", "input_token_details"});
  const json *od = first_object(u, {"completion_tokens_details", "output_tokens_details", "output_token_details"});
  const json *cc = base::json_member(u, "cache_creation");
  auto at = [](const json *object, const char *name) { return base::json_member(object, name); };
  UsageSpellings s;
  s.input = {at(u, "input_tokens"), at(u, "prompt_tokens"), at(u, "input"), at(u, "prompt")};
  s.output = {at(u, "output_tokens"), at(u, "completion_tokens"), at(u, "output"), at(u, "completion")};
  s.read_usage = {at(u, "cache_read_input_tokens"), at(u, "cache_read_tokens"), at(u, "cacheReadTokens"),
                  at(u, "prompt_cache_hit_tokens"), at(u, "cached_tokens")};
  s.read_detail = {at(id, "cached_tokens"), at(id, "cache_read_tokens"), at(id, "cache_read_input_tokens")};
  s.write_usage = {at(u, "cache_creation_input_tokens"), at(u, "cache_creation_tokens"), at(u, "cacheCreationTokens"),
                   at(cc, "input_tokens"), at(cc, "tokens")};
  s.write_detail = {at(id, "cache_creation_tokens"), at(id, "cache_creation_input_tokens"),
                    at(id, "cache_write_tokens")};
  s.write_5m = {at(cc, "ephemeral_5m_input_tokens"), at(id, "cache_write_5m_tokens"),
                at(u, "claude_cache_creation_5_m_tokens")};
  s.write_1h = {at(cc, "ephemeral_1h_input_tokens"), at(id, "cache_write_1h_tokens"),
                at(u, "claude_cache_creation_1_h_tokens")};
  s.reasoning = {at(u, "reasoning_tokens"), at(od, "reasoning_tokens"), at(od, "reasoning"), at(od, "thinking_tokens"),
                 at(u, "thinking_tokens")};
  s.total = {at(u, "total_tokens"), at(u, "total")};
  return s;
}

// The group names noted while the figures are completed ("optionalDefaults" and
// "derivedFields"), kept without building JSON for callers that read only the figures.
class UsageNotes {
 public:
  void add(std::string_view name) {
    if (count_ < names_.size()) names_[count_++] = name;
  }
  bool empty() const { return count_ == 0; }
  json to_json() const {
    json out = json::array();
    for (std::size_t i = 0; i < count_; ++i) out.push_back(std::string(names_[i]));
    return out;
  }

 private:
  // At most two defaults (cache reads and writes) and two derived groups (the write
  // lifetimes and the input or the output).
  std::array<std::string_view, 4> names_{};
  std::size_t count_ = 0;
};

// The figures of one answer as they are being completed.
struct UsageCounts {
  Count input, output, write_5m, write_1h, read_usage, read_detail, write_usage, write_detail;
  Count reasoning, total, cache_read, cache_write;
  Count input_uncached, input_total, total_tokens;
};

// Cache figures counted apart from the input (Messages) rather than inside it.
bool cache_counted_apart(const json &u, std::string_view dialect) {
  const json *cc = base::json_member(&u, "cache_creation");
  return is_label(dialect, {"messages", "anthropic-messages"}) || u.contains("cache_creation_input_tokens") ||
         u.contains("cache_creation_tokens") || (cc && cc->is_object());
}

UsageCounts read_usage_counts(const UsageSpellings &s, bool exclusive) {
  UsageCounts c;
  c.input = first_count_of(s.input);
  c.output = first_count_of(s.output);
  c.write_5m = first_count_of(s.write_5m);
  c.write_1h = first_count_of(s.write_1h);
  c.read_usage = first_count_of(s.read_usage);
  c.read_detail = first_count_of(s.read_detail);
  c.write_usage = first_count_of(s.write_usage);
  c.write_detail = first_count_of(s.write_detail);
  c.reasoning = first_count_of(s.reasoning);
  c.total = first_count_of(s.total);
  if (!c.write_usage) c.write_usage = checked_sum(c.write_5m, c.write_1h);
  c.cache_read = exclusive ? combine_levels(c.read_usage, c.read_detail) : combine_levels(c.read_detail, c.read_usage);
  c.cache_write =
      exclusive ? combine_levels(c.write_usage, c.write_detail) : combine_levels(c.write_detail, c.write_usage);
  return c;
}

bool no_spelling_holds(std::initializer_list<const Spellings *> groups) {
  for (const Spellings *group : groups) {
    for (const json *value : *group) {
      if (holds_value(value)) return false;
    }
  }
  return true;
}

// A cache group the answer does not mention at all counts as 0 where the dialect
// reports every cache figure it has; each such default is named in `defaults`.
void default_unmentioned_cache_groups(UsageCounts &c, const UsageSpellings &s, const json &u, std::string_view dialect,
                                      UsageNotes &defaults) {
  const bool defaults_allowed =
      is_label(dialect, {"chat-completions", "openai-chat-completions", "messages", "anthropic-messages"}) &&
      (c.input || c.output);
  const bool write_defaults_allowed =
      defaults_allowed ||
      (is_label(dialect, {"responses", "openai-responses"}) && c.input && c.output && c.cache_read &&
       billing_details_prove_no_cache_writes(u, *c.input, *c.output, *c.cache_read));
  if (!c.cache_read && defaults_allowed && no_spelling_holds({&s.read_usage, &s.read_detail})) {
    c.cache_read = 0;
    defaults.add("cacheRead");
  }
  if (!c.cache_write && write_defaults_allowed &&
      no_spelling_holds({&s.write_usage, &s.write_detail, &s.write_5m, &s.write_1h})) {
    c.cache_write = 0;
    defaults.add("cacheWrite");
  }
}

// The five-minute and one-hour parts of the cache writes: one from the other and the
// whole, or all five-minute when the request asked for no one-hour lifetime.
void split_cache_write_lifetimes(UsageCounts &c, bool exclusive, const json &request_body, UsageNotes &derived) {
  if (!c.cache_write) return;
  if (!c.write_5m && c.write_1h && *c.write_1h <= *c.cache_write) c.write_5m = *c.cache_write - *c.write_1h;
  if (!c.write_1h && c.write_5m && *c.write_5m <= *c.cache_write) c.write_1h = *c.cache_write - *c.write_5m;
  if (exclusive && *c.cache_write != 0 && !c.write_5m && !c.write_1h && request_body.is_object() &&
      !requests_one_hour_cache(request_body)) {
    c.write_5m = c.cache_write;
    c.write_1h = 0;
    derived.add("cacheWriteTtl");
  }
}

// The input or the output the answer left out, from the total and the other figures;
// then the input with and without the cache, and the total.
void derive_input_output_and_total(UsageCounts &c, const UsageSpellings &s, bool exclusive, UsageNotes &derived) {
  Count cache_sum = checked_sum(c.cache_read.value_or(0), c.cache_write.value_or(0));
  if (c.total && c.cache_read && c.cache_write && cache_sum) {
    const std::uint64_t exclusive_part = exclusive ? *cache_sum : 0;
    if (c.output && !c.input && no_spelling_holds({&s.input})) {
      c.input = subtract(*c.total, *c.output, exclusive_part);
      if (c.input) derived.add("input");
    } else if (c.input && !c.output && no_spelling_holds({&s.output})) {
      c.output = subtract(*c.total, *c.input, exclusive_part);
      if (c.output) derived.add("output");
    }
  }
  if (exclusive) {
    c.input_uncached = c.input;
    if (c.input && cache_sum) c.input_total = checked_sum(c.input, cache_sum);
  } else {
    c.input_total = c.input;
    if (c.input && cache_sum && *c.input >= *cache_sum) c.input_uncached = *c.input - *cache_sum;
  }
  c.total_tokens = c.total ? c.total : checked_sum(c.input_total, c.output);
}

json normalised_usage_object(const UsageCounts &c, bool exclusive, const UsageNotes &optional_defaults,
                             const UsageNotes &derived) {
  json incomplete = json::array();
  if (!c.input_uncached) incomplete.push_back("input");
  if (!c.cache_read) incomplete.push_back("cacheRead");
  if (!c.cache_write) incomplete.push_back("cacheWrite");
  if (!c.output) incomplete.push_back("output");
  if (!c.total_tokens) incomplete.push_back("total");

  json invalid = json::array();
  if (c.write_5m && c.write_1h && c.cache_write) {
    Count lifetimes = checked_sum(c.write_5m, c.write_1h);
    if (!lifetimes || *lifetimes != *c.cache_write) invalid.push_back("cacheWriteTtl");
  }

  json result = json::object();
  const auto put = [&result](const char *name, json value) { base::put_json_member(result, name, std::move(value)); };
  put("inputTokens", count_json(c.input));
  put("inputUncachedTokens", count_json(c.input_uncached));
  put("inputTotalTokens", count_json(c.input_total));
  put("outputTokens", count_json(c.output));
  put("cacheReadTokens", count_json(c.cache_read));
  put("cacheCreationTokens", count_json(c.cache_write));
  put("cacheCreation5mTokens", count_json(c.write_5m));
  put("cacheCreation1hTokens", count_json(c.write_1h));
  put("reasoningTokens", count_json(c.reasoning));
  put("totalTokens", count_json(c.total_tokens));
  put("inputIncludesCache", !exclusive);
  put("incompleteFields", std::move(incomplete));
  if (!optional_defaults.empty()) result["optionalDefaults"] = optional_defaults.to_json();
  if (!derived.empty()) result["derivedFields"] = derived.to_json();
  if (!invalid.empty()) result["invalidFields"] = std::move(invalid);
  return result;
}

}  // namespace

namespace {

// The counts of an answer's usage, completed, with the groups that were defaulted or
// derived; nothing when the answer has no usage object.
struct CompletedUsage {
  UsageCounts counts;
  bool exclusive = false;
  UsageNotes optional_defaults;
  UsageNotes derived;
};

std::optional<CompletedUsage> complete_usage(const json &answer, std::string_view dialect, const json &request_body) {
  const json *u = base::json_member(&answer, "usage");
  if (u == nullptr || !u->is_object()) return std::nullopt;
  const UsageSpellings spellings = find_usage_spellings(u);
  CompletedUsage out;
  out.exclusive = cache_counted_apart(*u, dialect);
  out.counts = read_usage_counts(spellings, out.exclusive);
  default_unmentioned_cache_groups(out.counts, spellings, *u, dialect, out.optional_defaults);
  split_cache_write_lifetimes(out.counts, out.exclusive, request_body, out.derived);
  derive_input_output_and_total(out.counts, spellings, out.exclusive, out.derived);
  return out;
}

}  // namespace

json extract_usage(const json &answer, std::string_view dialect, const json &request_body) {
  std::optional<CompletedUsage> usage = complete_usage(answer, dialect, request_body);
  if (!usage) return json{{"incompleteFields", kAllGroups}};
  return normalised_usage_object(usage->counts, usage->exclusive, usage->optional_defaults, usage->derived);
}

UsageFigures extract_usage_figures(const json &answer, std::string_view dialect) {
  std::optional<CompletedUsage> usage = complete_usage(answer, dialect, json(nullptr));
  if (!usage) return {};
  const UsageCounts &c = usage->counts;
  UsageFigures out;
  out.input_tokens = c.input;
  out.input_uncached_tokens = c.input_uncached;
  out.input_total_tokens = c.input_total;
  out.output_tokens = c.output;
  out.cache_read_tokens = c.cache_read;
  out.cache_creation_tokens = c.cache_write;
  out.cache_creation_5m_tokens = c.write_5m;
  out.cache_creation_1h_tokens = c.write_1h;
  out.reasoning_tokens = c.reasoning;
  out.total_tokens = c.total_tokens;
  return out;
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
