#include "trace/record/trace_usage.hpp"

#include <array>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "dialects/normalised_usage.hpp"
#include "trace/record/trace_pricing.hpp"

namespace tessary::trace {

using nlohmann::json;

namespace {

void push_name(json &list, std::string_view name) {
  if (!base::json_array_contains(list, name)) list.push_back(name);
}

}  // namespace

std::optional<double> number_with_override(const json *override_object, const json &base, std::string_view key) {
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

// Whether a usage's list of groups (its "incompleteFields" or "invalidFields", none when
// it has none) names `group`.
bool lists_group(const json *list, std::string_view group) {
  return list != nullptr && base::json_array_contains(*list, group);
}

// A value as an integer to add, 0 when it is not a count.
std::uint64_t count_or_zero(const json *value) {
  return value != nullptr && dialects::is_unsigned_count(*value) ? value->get<std::uint64_t>() : 0;
}

// The members of a normalised usage the totals read, found in one pass over it rather
// than by a search of the whole object for each figure; any other name is looked up.
class UsageFigures {
 public:
  explicit UsageFigures(const json &usage) : usage_(usage) { base::json_members_named(usage, kNames, values_); }
  const json *get(std::string_view name) const {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) return values_[i];
    }
    return base::json_member(&usage_, name);
  }
  std::uint64_t addend(std::string_view name) const { return count_or_zero(get(name)); }

 private:
  static constexpr std::array<std::string_view, 12> kNames = {
      "inputUncachedTokens",   "inputTotalTokens", "outputTokens",    "cacheReadTokens",
      "cacheCreationTokens",   "totalTokens",      "reasoningTokens", "cacheCreation5mTokens",
      "cacheCreation1hTokens", "incompleteFields", "invalidFields",   "inputIncludesCache"};
  const json &usage_;
  std::array<const json *, kNames.size()> values_{};
};

// Adds `amount` to the count `sum`; a value that is not a count (or a member just made,
// null) starts from 0.
void add_count(json &sum, std::uint64_t amount) {
  sum = (dialects::is_unsigned_count(sum) ? sum.get<std::uint64_t>() : 0) + amount;
}

// Adds `amount` to the count `sum_name` of `entry` (an object, or null made one); a
// member that is not a count starts from 0. One look-up of the member.
void add_to(json &entry, const char *sum_name, std::uint64_t amount) {
  if (entry.is_object()) {
    auto sum = entry.find(sum_name);
    if (sum != entry.end()) {
      add_count(*sum, amount);
      return;
    }
  }
  entry[sum_name] = amount;
}

// The members of a model's totals the count reads and changes (in the order of
// `kTotalsNames`).
namespace totals_member {
enum Name : std::size_t {
  kInput,
  kInputTotal,
  kOutput,
  kCacheRead,
  kCacheCreation,
  kTotal,
  kReasoningComplete,
  kIncompleteFields,
  kInvalidFields,
  kCacheCreation5m,
  kCacheCreation1h,
  kReasoning,
  kCapturedCost,
  kKnownFieldCounts,
  kInputTotalComplete,
};
}  // namespace totals_member
constexpr std::array<std::string_view, 15> kTotalsNames = {
    "input",           "inputTotal",        "output",           "cacheRead",        "cacheCreation",
    "total",           "reasoningComplete", "incompleteFields", "invalidFields",    "cacheCreation5m",
    "cacheCreation1h", "reasoning",         "capturedCost",     "knownFieldCounts", "inputTotalComplete"};
using TotalsMembers = base::JsonObjectMembers<kTotalsNames.size()>;

// Counts for an entry written before "knownFieldCounts" existed: a stored non-zero sum
// proves the group was known at least once; a zero proves it only when the group was
// never reported incomplete or invalid.
json counts_for_older_entry(const json &entry) {
  json counts = json::object();
  const json incomplete = entry.value("incompleteFields", json::array());
  const json invalid = entry.value("invalidFields", json::array());
  for (const auto &g : kGroupMembers) {
    const json *sum = base::json_member(&entry, g.sum_member);
    int known = 0;
    if (sum != nullptr && dialects::is_unsigned_count(*sum)) {
      if (sum->get<std::uint64_t>() != 0) {
        known = 1;
      } else if (!base::json_array_contains(incomplete, g.group) && !base::json_array_contains(invalid, g.group)) {
        known = 1;
      }
    }
    counts[g.group] = known;
  }
  return counts;
}

// Sets the totals' "capturedCost" to the cost so far plus the record's snapshot's:
// {"cost", "complete"}. A member of that very shape is changed where it is; any other is
// replaced by one.
void update_captured_cost(TotalsMembers &totals, const json *snapshot) {
  json *captured = totals.found_to_change(totals_member::kCapturedCost);
  const json *previous_cost = base::json_member(captured, "cost");
  const json *known_cost = base::json_member(snapshot, "knownCostUsd");
  const bool have_previous = previous_cost != nullptr && previous_cost->is_number();
  const bool have_known = known_cost != nullptr && known_cost->is_number();
  json cost = nullptr;
  if (have_previous || have_known) {
    cost = (have_previous ? previous_cost->get<double>() : 0.0) + (have_known ? known_cost->get<double>() : 0.0);
  }
  const json *previous_complete = base::json_member(captured, "complete");
  const json *record_complete = base::json_member(snapshot, "costComplete");
  const bool complete = (captured == nullptr || (previous_complete != nullptr && *previous_complete == true)) &&
                        record_complete != nullptr && *record_complete == true;
  if (previous_cost != nullptr && previous_complete != nullptr && captured->size() == 2) {
    // Both were found in `captured`, which is ours to change.
    *const_cast<json *>(previous_cost) = std::move(cost);
    *const_cast<json *>(previous_complete) = complete;
    return;
  }
  json fresh(json::value_t::object);
  fresh.emplace("cost", std::move(cost));
  fresh.emplace("complete", complete);
  totals.member(totals_member::kCapturedCost) = std::move(fresh);
}

// The record's usage folded into the totals of its model; `figures` are the usage's.
void add_figures_to_totals(json &usage_by_model, const UsageFigures &figures, const json *request,
                           const json *snapshot) {
  if (!usage_by_model.is_object()) usage_by_model = json::object();
  const json *model = base::json_member(request, "model");
  static const std::string kNoModel;
  const std::string &model_name =
      model != nullptr && model->is_string() ? model->get_ref<const std::string &>() : kNoModel;

  json &entry = usage_by_model[model_name];
  const bool created = !entry.is_object();
  if (created) {
    const json *api_type = base::json_member(request, "apiType");
    entry = {{"version", 2},
             {"input", 0},
             {"inputTotal", 0},
             {"output", 0},
             {"cacheRead", 0},
             {"cacheCreation", 0},
             {"total", 0},
             {"inputTotalComplete", true},
             {"apiType", api_type != nullptr ? *api_type : json(nullptr)}};
  }

  // The totals' members, found in one pass over them rather than by a search of the
  // whole object for each (a missing one is made where it is changed).
  TotalsMembers totals(entry, kTotalsNames);
  update_captured_cost(totals, snapshot);
  if (totals.found(totals_member::kInputTotal) == nullptr) totals.member(totals_member::kInputTotalComplete) = false;

  // The usage's own lists, looked up once for every group.
  const json *usage_incomplete = figures.get("incompleteFields");
  const json *usage_invalid = figures.get("invalidFields");
  json *counts_member = totals.found_to_change(totals_member::kKnownFieldCounts);
  if (counts_member == nullptr || !counts_member->is_object()) {
    json fresh = json::object();
    if (created) {
      for (const auto &g : kGroupMembers) fresh[g.group] = 0;
    } else {
      fresh = counts_for_older_entry(entry);
    }
    counts_member = &(totals.member(totals_member::kKnownFieldCounts) = std::move(fresh));
  }
  json &counts = *counts_member;
  for (const auto &g : kGroupMembers) {
    const json *figure = figures.get(g.usage_member);
    if (figure != nullptr && dialects::is_unsigned_count(*figure) && !lists_group(usage_invalid, g.group)) {
      add_to(counts, g.group, 1);
    }
  }

  add_count(totals.member(totals_member::kInput), figures.addend("inputUncachedTokens"));
  add_count(totals.member(totals_member::kInputTotal), figures.addend("inputTotalTokens"));
  add_count(totals.member(totals_member::kOutput), figures.addend("outputTokens"));
  add_count(totals.member(totals_member::kCacheRead), figures.addend("cacheReadTokens"));
  add_count(totals.member(totals_member::kCacheCreation), figures.addend("cacheCreationTokens"));
  add_count(totals.member(totals_member::kTotal), figures.addend("totalTokens"));

  const json *reasoning_complete = totals.found(totals_member::kReasoningComplete);
  if (reasoning_complete != nullptr && *reasoning_complete != true) {
    totals.member(totals_member::kReasoningComplete) = false;
  } else {
    const json *reasoning = figures.get("reasoningTokens");
    const json *output = figures.get("outputTokens");
    totals.member(totals_member::kReasoningComplete) =
        (reasoning != nullptr && reasoning->is_number()) || (output != nullptr && output->is_number() && *output == 0);
  }

  // Both lists are kept as arrays in place (anything else there starts them afresh).
  json &incomplete = totals.member(totals_member::kIncompleteFields);
  if (!incomplete.is_array()) incomplete = json::array();
  if (usage_incomplete != nullptr && usage_incomplete->is_array()) {
    for (const auto &name : *usage_incomplete) {
      if (name.is_string()) push_name(incomplete, name.get_ref<const std::string &>());
    }
  }
  for (const auto &g : kGroupMembers) {
    const json *figure = figures.get(g.usage_member);
    if (figure == nullptr || !figure->is_number_integer()) push_name(incomplete, g.group);
  }
  json &invalid = totals.member(totals_member::kInvalidFields);
  if (!invalid.is_array()) invalid = json::array();
  if (usage_invalid != nullptr && usage_invalid->is_array()) {
    for (const auto &name : *usage_invalid) {
      if (name.is_string()) push_name(invalid, name.get_ref<const std::string &>());
    }
  }

  const json *input_total = figures.get("inputTotalTokens");
  const json *includes_cache = figures.get("inputIncludesCache");
  const bool cache_exclusive = includes_cache == nullptr || *includes_cache != true;
  if (input_total == nullptr || !input_total->is_number_integer() ||
      (cache_exclusive &&
       (base::json_array_contains(incomplete, "cacheRead") || base::json_array_contains(incomplete, "cacheWrite")))) {
    totals.member(totals_member::kInputTotalComplete) = false;
  } else if (totals.found(totals_member::kInputTotalComplete) == nullptr) {
    totals.member(totals_member::kInputTotalComplete) = true;
  }

  const std::array<std::pair<totals_member::Name, const char *>, 3> optional_sums = {{
      {totals_member::kCacheCreation5m, "cacheCreation5mTokens"},
      {totals_member::kCacheCreation1h, "cacheCreation1hTokens"},
      {totals_member::kReasoning, "reasoningTokens"},
  }};
  for (const auto &[sum_name, usage_name] : optional_sums) {
    const json *figure = figures.get(usage_name);
    const json *sum = totals.found(sum_name);
    const bool usage_has = figure != nullptr && figure->is_number_integer();
    const bool entry_has = sum != nullptr && sum->is_number_integer();
    if (usage_has || entry_has) add_count(totals.member(sum_name), figures.addend(usage_name));
  }
}

// The record's usage folded into the cache-hit counters; `figures` are the usage's.
void add_figures_to_cache_hit(json &cache_hit, const UsageFigures &figures) {
  if (!cache_hit.is_object()) {
    cache_hit = {{"inputTokens", 0}, {"cacheReadTokens", 0}, {"knownRequests", 0}, {"excludedRequests", 0}};
  }
  const json *input_total = figures.get("inputTotalTokens");
  const json *cache_read = figures.get("cacheReadTokens");
  const json *includes_cache = figures.get("inputIncludesCache");
  const json *incomplete = figures.get("incompleteFields");
  const json *invalid = figures.get("invalidFields");
  const bool inclusive = includes_cache != nullptr && *includes_cache == true;
  bool known = input_total != nullptr && cache_read != nullptr && dialects::is_unsigned_count(*input_total) &&
               dialects::is_unsigned_count(*cache_read) &&
               (inclusive || (!lists_group(incomplete, "cacheRead") && !lists_group(incomplete, "cacheWrite"))) &&
               !lists_group(invalid, "input") && !lists_group(invalid, "cacheRead") &&
               !lists_group(incomplete, "cacheRead");
  if (known) known = input_total->get<std::uint64_t>() >= cache_read->get<std::uint64_t>();
  if (known) {
    add_to(cache_hit, "inputTokens", input_total->get<std::uint64_t>());
    add_to(cache_hit, "cacheReadTokens", cache_read->get<std::uint64_t>());
    add_to(cache_hit, "knownRequests", 1);
  } else {
    add_to(cache_hit, "excludedRequests", 1);
  }
}

}  // namespace

void add_usage_totals(json &usage_by_model, const json &record) {
  const json *request = base::json_member(&record, "request");
  add_figures_to_totals(usage_by_model, UsageFigures(base::json_member_or_null(record, "usage")), request,
                        base::json_member(&record, "costSnapshot"));
}

void add_cache_hit_usage(json &cache_hit, const json &usage) {
  add_figures_to_cache_hit(cache_hit, UsageFigures(usage));
}

void add_record_usage(json &usage_by_model, json &cache_hit, const RecordUsageMembers &record) {
  const UsageFigures figures(base::json_or_null(record.usage));
  add_figures_to_totals(usage_by_model, figures, record.request, record.cost_snapshot);
  add_figures_to_cache_hit(cache_hit, figures);
}

std::optional<json> last_stream_usage(const json &events) {
  if (!events.is_array()) return std::nullopt;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const json *payload = base::json_member(&*it, "json");
    const json *response = base::json_member(payload, "response");
    const json *usage = response != nullptr && response->is_object() && response->contains("usage")
                            ? base::json_member(response, "usage")
                            : base::json_member(payload, "usage");
    if (usage != nullptr && usage->is_object()) return *usage;
  }
  return std::nullopt;
}

namespace {

bool number_equals(const json &object, const char *name, int expected) {
  const json *value = base::json_member(&object, name);
  return value != nullptr && value->is_number() && value->get<double>() == expected;
}

// Usage caches built before the current normalisation or snapshot format, or priced by
// a rule now known to be wrong, must be rebuilt from the session log.
bool summary_is_stale(const json &summary) {
  if (!number_equals(summary, "usageNormalizationVersion", 2)) return true;
  if (!number_equals(summary, "costSnapshotVersion", 1)) return true;
  const json *rows = base::json_member(&summary, "nativeUsage");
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
    const json *path = base::json_member(&summary, "jsonlPath");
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

}  // namespace tessary::trace
