#include "trace/trace_usage.hpp"

#include <array>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "dialects/normalised_usage.hpp"
#include "trace/trace_pricing.hpp"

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

// The members of a model's totals the count changes after its field counts, found in
// one pass over the totals; a member that is missing is made when it is first changed.
class TotalsMembers {
 public:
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
  };
  explicit TotalsMembers(json &totals) : totals_(totals) { base::json_members_named(totals, kNames, found_); }
  // The member, or none when the totals lack it (and it was not made since).
  const json *found(Name name) const { return found_[name]; }
  // The member, made (null) when the totals lack it.
  json &member(Name name) {
    if (found_[name] == nullptr) found_[name] = &totals_[std::string(kNames[name])];
    // The totals are ours to change: the member was found in them.
    return const_cast<json &>(*found_[name]);
  }

 private:
  // In the order of `Name`.
  static constexpr std::array<std::string_view, 12> kNames = {
      "input",           "inputTotal",        "output",           "cacheRead",     "cacheCreation",
      "total",           "reasoningComplete", "incompleteFields", "invalidFields", "cacheCreation5m",
      "cacheCreation1h", "reasoning"};
  json &totals_;
  std::array<const json *, kNames.size()> found_{};
};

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

void update_captured_cost(json &entry, const json &record) {
  const json *previous = base::json_member(&entry, "capturedCost");
  const json *previous_cost = base::json_member(previous, "cost");
  const json *snapshot = base::json_member(&record, "costSnapshot");
  const json *known_cost = base::json_member(snapshot, "knownCostUsd");
  const bool have_previous = previous_cost != nullptr && previous_cost->is_number();
  const bool have_known = known_cost != nullptr && known_cost->is_number();
  json cost = nullptr;
  if (have_previous || have_known) {
    cost = (have_previous ? previous_cost->get<double>() : 0.0) + (have_known ? known_cost->get<double>() : 0.0);
  }
  const json *previous_complete = base::json_member(previous, "complete");
  const json *record_complete = base::json_member(snapshot, "costComplete");
  const bool complete = (previous == nullptr || (previous_complete != nullptr && *previous_complete == true)) &&
                        record_complete != nullptr && *record_complete == true;
  json captured(json::value_t::object);
  captured.emplace("cost", std::move(cost));
  captured.emplace("complete", complete);
  entry["capturedCost"] = std::move(captured);
}

}  // namespace

void add_usage_totals(json &usage_by_model, const json &record) {
  if (!usage_by_model.is_object()) usage_by_model = json::object();
  static const json kNoUsage = json::object();
  const json *usage_member = base::json_member(&record, "usage");
  const json &u = usage_member != nullptr ? *usage_member : kNoUsage;
  const json *request = base::json_member(&record, "request");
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

  update_captured_cost(entry, record);
  if (!entry.contains("inputTotal")) entry["inputTotalComplete"] = false;

  // The usage's own lists, looked up once for every group.
  const UsageFigures figures(u);
  const json *usage_incomplete = figures.get("incompleteFields");
  const json *usage_invalid = figures.get("invalidFields");
  auto usage_lists = [](const json *list, std::string_view group) {
    return list != nullptr && base::json_array_contains(*list, group);
  };
  json *counts_member = nullptr;
  if (auto known = entry.find("knownFieldCounts"); known != entry.end() && known->is_object()) {
    counts_member = &*known;
  } else if (created) {
    json fresh = json::object();
    for (const auto &g : kGroupMembers) fresh[g.group] = 0;
    counts_member = &(entry["knownFieldCounts"] = std::move(fresh));
  } else {
    counts_member = &(entry["knownFieldCounts"] = counts_for_older_entry(entry));
  }
  json &counts = *counts_member;
  for (const auto &g : kGroupMembers) {
    const json *figure = figures.get(g.usage_member);
    if (figure != nullptr && dialects::is_unsigned_count(*figure) && !usage_lists(usage_invalid, g.group)) {
      add_to(counts, g.group, 1);
    }
  }

  // The totals' members changed from here on, found in one pass over them rather than by
  // a search of the whole object for each (a missing one is made where it is changed).
  TotalsMembers totals(entry);
  add_count(totals.member(TotalsMembers::kInput), figures.addend("inputUncachedTokens"));
  add_count(totals.member(TotalsMembers::kInputTotal), figures.addend("inputTotalTokens"));
  add_count(totals.member(TotalsMembers::kOutput), figures.addend("outputTokens"));
  add_count(totals.member(TotalsMembers::kCacheRead), figures.addend("cacheReadTokens"));
  add_count(totals.member(TotalsMembers::kCacheCreation), figures.addend("cacheCreationTokens"));
  add_count(totals.member(TotalsMembers::kTotal), figures.addend("totalTokens"));

  const json *reasoning_complete = totals.found(TotalsMembers::kReasoningComplete);
  if (reasoning_complete != nullptr && *reasoning_complete != true) {
    totals.member(TotalsMembers::kReasoningComplete) = false;
  } else {
    const json *reasoning = figures.get("reasoningTokens");
    const json *output = figures.get("outputTokens");
    totals.member(TotalsMembers::kReasoningComplete) =
        (reasoning != nullptr && reasoning->is_number()) || (output != nullptr && output->is_number() && *output == 0);
  }

  // Both lists are kept as arrays in place (anything else there starts them afresh).
  json &incomplete = totals.member(TotalsMembers::kIncompleteFields);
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
  json &invalid = totals.member(TotalsMembers::kInvalidFields);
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
    entry["inputTotalComplete"] = false;
  } else if (!entry.contains("inputTotalComplete")) {
    entry["inputTotalComplete"] = true;
  }

  const std::array<std::pair<TotalsMembers::Name, const char *>, 3> optional_sums = {{
      {TotalsMembers::kCacheCreation5m, "cacheCreation5mTokens"},
      {TotalsMembers::kCacheCreation1h, "cacheCreation1hTokens"},
      {TotalsMembers::kReasoning, "reasoningTokens"},
  }};
  for (const auto &[sum_name, usage_name] : optional_sums) {
    const json *figure = figures.get(usage_name);
    const json *sum = totals.found(sum_name);
    const bool usage_has = figure != nullptr && figure->is_number_integer();
    const bool entry_has = sum != nullptr && sum->is_number_integer();
    if (usage_has || entry_has) add_count(totals.member(sum_name), figures.addend(usage_name));
  }
}

void add_cache_hit_usage(json &cache_hit, const json &usage) {
  if (!cache_hit.is_object()) {
    cache_hit = {{"inputTokens", 0}, {"cacheReadTokens", 0}, {"knownRequests", 0}, {"excludedRequests", 0}};
  }
  const json *input_total = base::json_member(&usage, "inputTotalTokens");
  const json *cache_read = base::json_member(&usage, "cacheReadTokens");
  const json *includes_cache = base::json_member(&usage, "inputIncludesCache");
  const bool inclusive = includes_cache != nullptr && *includes_cache == true;
  bool known = input_total != nullptr && cache_read != nullptr && dialects::is_unsigned_count(*input_total) &&
               dialects::is_unsigned_count(*cache_read) &&
               (inclusive || (!dialects::has_incomplete_field(usage, "cacheRead") &&
                              !dialects::has_incomplete_field(usage, "cacheWrite"))) &&
               !dialects::has_invalid_field(usage, "input") && !dialects::has_invalid_field(usage, "cacheRead") &&
               !dialects::has_incomplete_field(usage, "cacheRead");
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
