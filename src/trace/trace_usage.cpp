#include "store/trace_usage.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "store/trace_pricing.hpp"

namespace tessary::store {

using nlohmann::json;

namespace {

using Count = std::optional<std::uint64_t>;

constexpr std::array<const char *, 5> kAllGroups = {"input", "cacheRead", "cacheWrite",
                                                     "output", "total"};

// The member `name` of `object`, or null when `object` is not an object or lacks it.
const json *member(const json *object, const char *name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

bool holds_value(const json *value) { return value != nullptr && !value->is_null(); }

const json *first_object(const json *object, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    const json *value = member(object, name);
    if (value != nullptr && value->is_object()) return value;
  }
  return nullptr;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

Count count_from_text(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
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

bool list_contains(const json &list, std::string_view name) {
  if (!list.is_array()) return false;
  for (const auto &item : list) {
    if (item.is_string() && item.get_ref<const std::string &>() == name) return true;
  }
  return false;
}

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
  const json *details = member(&usage, "x_details");
  if (details == nullptr || !details->is_array() || details->empty()) return false;
  Count sum_input = 0, sum_output = 0, sum_cached = 0;
  for (const auto &element : *details) {
    if (!element.is_object()) return false;
    const json *billing = member(&element, "x_billing_type");
    if (billing == nullptr || *billing != "response_api") return false;
    const json *prompt_details = member(&element, "prompt_tokens_details");
    const json *in = member(&element, "input_tokens");
    const json *out = member(&element, "output_tokens");
    const json *cached = member(prompt_details, "cached_tokens");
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

void push_name(json &list, std::string_view name) {
  if (!list_contains(list, name)) list.push_back(name);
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
      const json *ttl = member(member(node, "cache_control"), "ttl");
      if (ttl != nullptr && *ttl == "1h") return true;
      for (const auto &item : node->items()) pending.push_back(&item.value());
    }
  }
  return false;
}

json extract_usage(const json &answer, std::string_view dialect, const json &request_body) {
  const json *u = member(&answer, "usage");
  if (u == nullptr || !u->is_object()) {
    return json{{"incompleteFields", kAllGroups}};
  }
  const json *id = first_object(u, {"prompt_tokens_details", "input_tokens_details",
                                    "input_token_details"});
  const json *od = first_object(u, {"completion_tokens_details", "output_tokens_details",
                                    "output_token_details"});
  const json *cc = member(u, "cache_creation");

  const auto input_spellings = {member(u, "input_tokens"), member(u, "prompt_tokens"),
                                member(u, "input"), member(u, "prompt")};
  const auto output_spellings = {member(u, "output_tokens"), member(u, "completion_tokens"),
                                 member(u, "output"), member(u, "completion")};
  const auto read_usage_spellings = {
      member(u, "cache_read_input_tokens"), member(u, "cache_read_tokens"),
      member(u, "cacheReadTokens"), member(u, "prompt_cache_hit_tokens"),
      member(u, "cached_tokens")};
  const auto read_detail_spellings = {member(id, "cached_tokens"),
                                      member(id, "cache_read_tokens"),
                                      member(id, "cache_read_input_tokens")};
  const auto write_usage_spellings = {
      member(u, "cache_creation_input_tokens"), member(u, "cache_creation_tokens"),
      member(u, "cacheCreationTokens"), member(cc, "input_tokens"), member(cc, "tokens")};
  const auto write_detail_spellings = {member(id, "cache_creation_tokens"),
                                       member(id, "cache_creation_input_tokens"),
                                       member(id, "cache_write_tokens")};
  const auto write_5m_spellings = {member(cc, "ephemeral_5m_input_tokens"),
                                   member(id, "cache_write_5m_tokens"),
                                   member(u, "claude_cache_creation_5_m_tokens")};
  const auto write_1h_spellings = {member(cc, "ephemeral_1h_input_tokens"),
                                   member(id, "cache_write_1h_tokens"),
                                   member(u, "claude_cache_creation_1_h_tokens")};

  Count input = first_token_count(input_spellings);
  Count output = first_token_count(output_spellings);
  Count write_5m = first_token_count(write_5m_spellings);
  Count write_1h = first_token_count(write_1h_spellings);
  Count read_usage = first_token_count(read_usage_spellings);
  Count read_detail = first_token_count(read_detail_spellings);
  Count write_usage = first_token_count(write_usage_spellings);
  Count write_detail = first_token_count(write_detail_spellings);
  Count reasoning = first_token_count(
      {member(u, "reasoning_tokens"), member(od, "reasoning_tokens"), member(od, "reasoning"),
       member(od, "thinking_tokens"), member(u, "thinking_tokens")});
  Count total = first_token_count({member(u, "total_tokens"), member(u, "total")});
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
  const json *list = member(&usage, "incompleteFields");
  return list != nullptr && list_contains(*list, group);
}

bool has_invalid_field(const json &usage, std::string_view group) {
  const json *list = member(&usage, "invalidFields");
  return list != nullptr && list_contains(*list, group);
}

bool usage_group_known(const json &usage, std::string_view group, std::string_view member_name) {
  if (has_incomplete_field(usage, group) || has_invalid_field(usage, group)) return false;
  if (!usage.is_object()) return false;
  auto it = usage.find(member_name);
  return it != usage.end() && is_unsigned_count(*it);
}

std::optional<double> number_with_override(const json *override_object, const json &base,
                                           std::string_view key) {
  if (override_object != nullptr && override_object->is_object()) {
    auto it = override_object->find(key);
    if (it != override_object->end() && it->is_number()) return it->get<double>();
  }
  if (base.is_object()) {
    auto it = base.find(key);
    if (it != base.end() && it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

namespace {

struct GroupMember {
  const char *group;
  const char *usage_member;  // in the normalised usage
  const char *sum_member;    // in UsageTotals
};

constexpr std::array<GroupMember, 5> kGroupMembers = {{
    {"input", "inputUncachedTokens", "input"},
    {"cacheRead", "cacheReadTokens", "cacheRead"},
    {"cacheWrite", "cacheCreationTokens", "cacheCreation"},
    {"output", "outputTokens", "output"},
    {"total", "totalTokens", "total"},
}};

// A value as an integer to add, 0 when it is not a count.
std::uint64_t addend(const json &object, const char *name) {
  const json *value = member(&object, name);
  return value != nullptr && is_unsigned_count(*value) ? value->get<std::uint64_t>() : 0;
}

void add_to(json &entry, const char *sum_name, std::uint64_t amount) {
  entry[sum_name] = addend(entry, sum_name) + amount;
}

// Counts for an entry written before "knownFieldCounts" existed: a stored non-zero sum
// proves the group was known at least once; a zero proves it only when the group was
// never reported incomplete or invalid.
json counts_for_older_entry(const json &entry) {
  json counts = json::object();
  const json incomplete = entry.value("incompleteFields", json::array());
  const json invalid = entry.value("invalidFields", json::array());
  for (const auto &g : kGroupMembers) {
    const json *sum = member(&entry, g.sum_member);
    int known = 0;
    if (sum != nullptr && is_unsigned_count(*sum)) {
      if (sum->get<std::uint64_t>() != 0) {
        known = 1;
      } else if (!list_contains(incomplete, g.group) && !list_contains(invalid, g.group)) {
        known = 1;
      }
    }
    counts[g.group] = known;
  }
  return counts;
}

void update_captured_cost(json &entry, const json &record) {
  const json *previous = member(&entry, "capturedCost");
  const json *previous_cost = member(previous, "cost");
  const json *snapshot = member(&record, "costSnapshot");
  const json *known_cost = member(snapshot, "knownCostUsd");
  const bool have_previous = previous_cost != nullptr && previous_cost->is_number();
  const bool have_known = known_cost != nullptr && known_cost->is_number();
  json cost = nullptr;
  if (have_previous || have_known) {
    cost = (have_previous ? previous_cost->get<double>() : 0.0) +
           (have_known ? known_cost->get<double>() : 0.0);
  }
  const json *previous_complete = member(previous, "complete");
  const json *record_complete = member(snapshot, "costComplete");
  const bool complete =
      (previous == nullptr || (previous_complete != nullptr && *previous_complete == true)) &&
      record_complete != nullptr && *record_complete == true;
  entry["capturedCost"] = {{"cost", std::move(cost)}, {"complete", complete}};
}

}  // namespace

void add_usage_totals(json &usage_by_model, const json &record) {
  if (!usage_by_model.is_object()) usage_by_model = json::object();
  static const json kNoUsage = json::object();
  const json *usage_member = member(&record, "usage");
  const json &u = usage_member != nullptr ? *usage_member : kNoUsage;
  const json *request = member(&record, "request");
  const json *model = member(request, "model");
  const std::string model_name = model != nullptr && model->is_string() ? model->get<std::string>() : "";

  json &entry = usage_by_model[model_name];
  const bool created = !entry.is_object();
  if (created) {
    const json *api_type = member(request, "apiType");
    entry = {{"version", 2},      {"input", 0},        {"inputTotal", 0},
             {"output", 0},       {"cacheRead", 0},    {"cacheCreation", 0},
             {"total", 0},        {"inputTotalComplete", true},
             {"apiType", api_type != nullptr ? *api_type : json(nullptr)}};
  }

  update_captured_cost(entry, record);
  if (!entry.contains("inputTotal")) entry["inputTotalComplete"] = false;

  if (!entry.contains("knownFieldCounts") || !entry["knownFieldCounts"].is_object()) {
    if (created) {
      entry["knownFieldCounts"] = json::object();
      for (const auto &g : kGroupMembers) entry["knownFieldCounts"][g.group] = 0;
    } else {
      entry["knownFieldCounts"] = counts_for_older_entry(entry);
    }
  }
  json &counts = entry["knownFieldCounts"];
  for (const auto &g : kGroupMembers) {
    const json *figure = member(&u, g.usage_member);
    if (figure != nullptr && is_unsigned_count(*figure) && !has_invalid_field(u, g.group)) {
      add_to(counts, g.group, 1);
    }
  }

  add_to(entry, "input", addend(u, "inputUncachedTokens"));
  add_to(entry, "inputTotal", addend(u, "inputTotalTokens"));
  add_to(entry, "output", addend(u, "outputTokens"));
  add_to(entry, "cacheRead", addend(u, "cacheReadTokens"));
  add_to(entry, "cacheCreation", addend(u, "cacheCreationTokens"));
  add_to(entry, "total", addend(u, "totalTokens"));

  const json *reasoning_complete = member(&entry, "reasoningComplete");
  if (reasoning_complete != nullptr && *reasoning_complete != true) {
    entry["reasoningComplete"] = false;
  } else {
    const json *reasoning = member(&u, "reasoningTokens");
    const json *output = member(&u, "outputTokens");
    entry["reasoningComplete"] = (reasoning != nullptr && reasoning->is_number()) ||
                                 (output != nullptr && output->is_number() && *output == 0);
  }

  json incomplete = entry.value("incompleteFields", json::array());
  if (!incomplete.is_array()) incomplete = json::array();
  if (const json *listed = member(&u, "incompleteFields"); listed && listed->is_array()) {
    for (const auto &name : *listed) {
      if (name.is_string()) push_name(incomplete, name.get_ref<const std::string &>());
    }
  }
  for (const auto &g : kGroupMembers) {
    const json *figure = member(&u, g.usage_member);
    if (figure == nullptr || !figure->is_number_integer()) push_name(incomplete, g.group);
  }
  json invalid = entry.value("invalidFields", json::array());
  if (!invalid.is_array()) invalid = json::array();
  if (const json *listed = member(&u, "invalidFields"); listed && listed->is_array()) {
    for (const auto &name : *listed) {
      if (name.is_string()) push_name(invalid, name.get_ref<const std::string &>());
    }
  }

  const json *input_total = member(&u, "inputTotalTokens");
  const json *includes_cache = member(&u, "inputIncludesCache");
  const bool cache_exclusive = includes_cache == nullptr || *includes_cache != true;
  if (input_total == nullptr || !input_total->is_number_integer() ||
      (cache_exclusive &&
       (list_contains(incomplete, "cacheRead") || list_contains(incomplete, "cacheWrite")))) {
    entry["inputTotalComplete"] = false;
  } else if (!entry.contains("inputTotalComplete")) {
    entry["inputTotalComplete"] = true;
  }
  entry["incompleteFields"] = std::move(incomplete);
  entry["invalidFields"] = std::move(invalid);

  const std::array<std::pair<const char *, const char *>, 3> optional_sums = {{
      {"cacheCreation5m", "cacheCreation5mTokens"},
      {"cacheCreation1h", "cacheCreation1hTokens"},
      {"reasoning", "reasoningTokens"},
  }};
  for (const auto &[sum_name, usage_name] : optional_sums) {
    const json *figure = member(&u, usage_name);
    const json *sum = member(&entry, sum_name);
    const bool usage_has = figure != nullptr && figure->is_number_integer();
    const bool entry_has = sum != nullptr && sum->is_number_integer();
    if (usage_has || entry_has) add_to(entry, sum_name, addend(u, usage_name));
  }
}

void add_cache_hit_usage(json &cache_hit, const json &usage) {
  if (!cache_hit.is_object()) {
    cache_hit = {{"inputTokens", 0}, {"cacheReadTokens", 0}, {"knownRequests", 0},
                 {"excludedRequests", 0}};
  }
  const json *input_total = member(&usage, "inputTotalTokens");
  const json *cache_read = member(&usage, "cacheReadTokens");
  const json *includes_cache = member(&usage, "inputIncludesCache");
  const bool inclusive = includes_cache != nullptr && *includes_cache == true;
  bool known = input_total != nullptr && cache_read != nullptr && is_unsigned_count(*input_total) &&
               is_unsigned_count(*cache_read) &&
               (inclusive || (!has_incomplete_field(usage, "cacheRead") &&
                              !has_incomplete_field(usage, "cacheWrite"))) &&
               !has_invalid_field(usage, "input") && !has_invalid_field(usage, "cacheRead") &&
               !has_incomplete_field(usage, "cacheRead");
  if (known) known = input_total->get<std::uint64_t>() >= cache_read->get<std::uint64_t>();
  if (known) {
    add_to(cache_hit, "inputTokens", input_total->get<std::uint64_t>());
    add_to(cache_hit, "cacheReadTokens", cache_read->get<std::uint64_t>());
    add_to(cache_hit, "knownRequests", 1);
  } else {
    add_to(cache_hit, "excludedRequests", 1);
  }
}

std::optional<json> last_stream_usage(const json &events) {
  if (!events.is_array()) return std::nullopt;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const json *payload = member(&*it, "json");
    const json *response = member(payload, "response");
    const json *usage = response != nullptr && response->is_object() && response->contains("usage")
                            ? member(response, "usage")
                            : member(payload, "usage");
    if (usage != nullptr && usage->is_object()) return *usage;
  }
  return std::nullopt;
}

namespace {

bool number_equals(const json &object, const char *name, int expected) {
  const json *value = member(&object, name);
  return value != nullptr && value->is_number() && value->get<double>() == expected;
}

// Usage caches built before the current normalisation or snapshot format, or priced by
// a rule now known to be wrong, must be rebuilt from the session log.
bool summary_is_stale(const json &summary) {
  if (!number_equals(summary, "usageNormalizationVersion", 2)) return true;
  if (!number_equals(summary, "costSnapshotVersion", 1)) return true;
  const json *rows = member(&summary, "nativeUsage");
  if (rows == nullptr || !rows->is_array()) return false;
  for (const auto &row : *rows) {
    if (has_stale_price(row) || !row.is_object() || !row.contains("costComplete")) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> next_stale_summary(const json &summaries, std::size_t &position) {
  if (!summaries.is_array()) return std::nullopt;
  while (position < summaries.size()) {
    const json &summary = summaries[position++];
    const json *path = member(&summary, "jsonlPath");
    if (path != nullptr && path->is_string() && summary_is_stale(summary)) return path->get<std::string>();
  }
  return std::nullopt;
}

bool is_lower_hex_string(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tessary::store
