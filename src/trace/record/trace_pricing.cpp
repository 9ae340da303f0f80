/*
 * Turns a trace record into a cost snapshot: a price rule, a billing instant and the token counts
 * become US dollars. Both snapshot functions choose a rule through `rule_for_record` and hand it
 * to `snapshot_for_rule`, which tries `compute_tiered_cost` on the whole usage and falls back to
 * `known_partial_cost` for the parts that can be priced. A cost that cannot be worked out is an
 * empty optional, not zero, and `cost_completeness` names the reasons. `price_record` sits on top
 * and decides whether a stored snapshot is kept or priced again.
 */
#include "trace/record/trace_pricing.hpp"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/time_text.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/model_resolution.hpp"
#include "trace/record/trace_price_table.hpp"
#include "trace/record/trace_usage.hpp"

namespace tessary::trace {

using nlohmann::json;

namespace {

constexpr std::int64_t kMsPerHour = 3'600'000;
constexpr std::int64_t kMsPerDay = 86'400'000;

// A missing member, or one that is not a string, compares as different, so callers can test
// optional fields directly.
bool text_is(const json &object, const char *name, std::string_view expected) {
  const json *value = base::json_member(object, name);
  return value != nullptr && value->is_string() && value->get_ref<const std::string &>() == expected;
}

bool is_non_empty_array(const json *value) { return value != nullptr && value->is_array() && !value->empty(); }

bool list_has(const json &usage, const char *list, std::string_view name) {
  const json *names = base::json_member(usage, list);
  if (names == nullptr || !names->is_array()) return false;
  for (const auto &item : *names) {
    if (item.is_string() && item.get_ref<const std::string &>() == name) return true;
  }
  return false;
}

// A calendar instant broken down in UTC. Years outside 0..9999 are not representable.
struct UtcTime {
  int hour = 0;
  unsigned weekday = 0;  // Sunday = 0
  std::string date;      // %Y-%m-%d
};

std::optional<UtcTime> break_down(std::int64_t ms) {
  using namespace std::chrono;
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  // Division truncates toward zero, so an instant before 1970 has to be moved to the day below.
  // For -1 ms the days are 0 and the rest -1; this makes them day -1 and 86,399,999 ms, which is
  // 23 o'clock on 1969-12-31.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  // The limits keep the year at four digits. The date text is then 10 characters long, fits the
  // buffer below, and sorts as text in calendar order, which `in_date_range` relies on.
  if (days < -719'528 || days > 2'932'896) return std::nullopt;  // 0000-01-01 .. 9999-12-31
  sys_days day{std::chrono::days{days}};
  year_month_day ymd{day};
  UtcTime out;
  out.hour = static_cast<int>(rest / kMsPerHour);
  out.weekday = weekday{day}.c_encoding();
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  out.date = text;
  return out;
}

// The calendar date in the rule's own time zone; an offset that leaves the supported
// calendar counts as no offset.
std::string local_date(std::int64_t ms, const json &peak, const UtcTime &utc) {
  const json *offset = base::json_member(peak, "calendarUtcOffsetHours");
  // A fractional offset such as 5.5 is not an integer and also falls back to the UTC date.
  if (offset == nullptr || !offset->is_number_integer()) return utc.date;
  std::int64_t hours = offset->is_number_unsigned()
                           ? static_cast<std::int64_t>(std::min<std::uint64_t>(offset->get<std::uint64_t>(), INT64_MAX))
                           : offset->get<std::int64_t>();
  // With an offset of 8, 20:00 UTC on May 1 becomes 04:00 on May 2, so the date is May 2. Signed
  // overflow would be undefined behaviour, hence the checked arithmetic; an offset clamped to
  // INT64_MAX above overflows here and gives the UTC date.
  std::int64_t shift = 0, shifted = 0;
  if (__builtin_mul_overflow(hours, kMsPerHour, &shift) || __builtin_add_overflow(ms, shift, &shifted)) {
    return utc.date;
  }
  auto local = break_down(shifted);
  return local ? local->date : utc.date;
}

bool in_date_range(const json &ranges, const std::string &date) {
  if (!ranges.is_array()) return false;
  for (const auto &range : ranges) {
    // A malformed range is skipped and the ones after it still count.
    if (!range.is_array() || range.size() < 2 || !range[0].is_string() || !range[1].is_string()) continue;
    // Both ends belong to the range. Comparing text works because the dates are year first and of
    // fixed width, so the ranges must be written as %Y-%m-%d too.
    if (range[0].get_ref<const std::string &>() <= date && date <= range[1].get_ref<const std::string &>()) {
      return true;
    }
  }
  return false;
}

bool in_peak_window(const json &windows, int hour) {
  for (const auto &window : windows) {
    const json *start = window.is_array() && !window.empty() ? &window[0] : nullptr;
    const json *end = window.is_array() && window.size() > 1 ? &window[1] : nullptr;
    // A window runs from its start hour up to but not including its end: [1, 4] covers hours 1, 2
    // and 3. A missing or unusable start counts as 0, and a missing or unusable end leaves the
    // window open to the end of the day. Hours across midnight take two windows, such as [22, 24]
    // and [0, 2].
    const std::uint64_t from = base::json_unsigned(start).value_or(0);
    const auto to = base::json_unsigned(end);
    if (from <= static_cast<std::uint64_t>(hour) && (!to || static_cast<std::uint64_t>(hour) < *to)) {
      return true;
    }
  }
  return false;
}

// Peak and off-peak hours: outside the peak windows, or on an off-peak day, the
// rule's off-peak multiplier applies.
double price_multiplier(const json &rule, std::int64_t billing_ms, const UtcTime &utc) {
  const json *peak = base::json_member(rule, "peak");
  // Without peak windows there is nothing to tell peak from off-peak, so the plain price holds
  // even if a multiplier is given.
  if (peak == nullptr || !is_non_empty_array(base::json_member(*peak, "peakWindowsUtc"))) return 1.0;
  bool off_peak_day = false;
  if (const json *days = base::json_member(*peak, "peakDaysUtc"); days && days->is_array()) {
    bool listed = false;
    // With the days 1 to 5 listed, Saturday (6) is off-peak for all its hours. An empty list names
    // no day and so makes every day off-peak, while a missing list leaves the decision to the date
    // ranges and windows.
    for (const auto &day : *days) listed = listed || base::json_unsigned(&day) == utc.weekday;
    off_peak_day = !listed;
  }
  // The date ranges are read in the rule's own time zone, whereas the weekday above and the hour
  // below stay in UTC.
  if (const json *ranges = base::json_member(*peak, "offPeakDateRanges");
      !off_peak_day && ranges && in_date_range(*ranges, local_date(billing_ms, *peak, utc))) {
    off_peak_day = true;
  }
  // The dereference relies on the check at the top, which found this member to be a non-empty
  // array.
  if (!off_peak_day && in_peak_window(*base::json_member(*peak, "peakWindowsUtc"), utc.hour)) return 1.0;
  const json *multiplier = base::json_member(*peak, "offPeakMultiplier");
  return multiplier != nullptr && multiplier->is_number() ? multiplier->get<double>() : 1.0;
}

// The tier whose start is the largest one not above the prompt size; scanning from
// the end, a tier without a usable start matches at once.
const json *select_tier(const json &tiers, std::uint64_t input_total) {
  // The match is the last fitting tier in list order, so the tiers must be listed by rising start.
  // With starts 0, 32000 and 128000 and a prompt of 50000, the scan passes over 128000 and takes
  // 32000. If each start is above the prompt size the answer is null.
  for (auto it = tiers.rbegin(); it != tiers.rend(); ++it) {
    auto start = base::json_unsigned(base::json_member(*it, "fromInputTokens"));
    if (!start || *start <= input_total) return &*it;
  }
  return nullptr;
}

// Two missing prices count as equal here. `compute_tiered_cost` still gives no cost in that case,
// because it requires an input price further down.
bool same_price(std::optional<double> a, std::optional<double> b) { return a == b; }

// Counts as given: a null or missing count is zero where the computation says so.
std::uint64_t count_or_zero(const json &usage, const char *name) {
  return base::json_unsigned(base::json_member(usage, name)).value_or(0);
}

}  // namespace

// Prices the whole usage or nothing: a count or price that could change the result and is not
// known gives an empty optional. A count that is zero needs no price of its own, apart from input
// and output, whose prices are required in each case.
std::optional<double> compute_tiered_cost(const PricingContext &context, const json &usage) {
  const auto uncached = base::json_unsigned(base::json_member(usage, "inputUncachedTokens"));
  const auto output = base::json_unsigned(base::json_member(usage, "outputTokens"));
  if (!uncached || !output || is_non_empty_array(base::json_member(usage, "invalidFields"))) return std::nullopt;
  // A rule the caller has already chosen wins, and the rule list is then not looked at.
  // `snapshot_for_rule` depends on this, since it passes an empty list.
  const json *rule_ptr = context.rule ? context.rule : catalog::canonical_model_entry(context.rules, context.model);
  if (rule_ptr == nullptr) return std::nullopt;
  const json &rule = *rule_ptr;

  const json *tier = nullptr;
  const json *tiers = base::json_member(rule, "tiers");
  if (tiers != nullptr && tiers->is_array()) {
    const auto input_total = base::json_unsigned(base::json_member(usage, "inputTotalTokens"));
    // The tier hangs on the total prompt size, so tiered prices cannot be chosen without it. A
    // rule with an empty tier list can do without the total.
    if (!tiers->empty() && !input_total) return std::nullopt;
    tier = select_tier(*tiers, input_total.value_or(0));
  }
  auto price = [&](const char *name) { return number_with_override(tier, rule, name); };

  const auto utc = break_down(context.billing_ms);
  if (!utc) return std::nullopt;
  const double multiplier = price_multiplier(rule, context.billing_ms, *utc);

  const auto input_price = price("input");
  // An explicit write price comes first, then the rule's policy, then the providers whose writes
  // are charged as input. If none applies the price stays empty, which matters only once there are
  // short-lived writes to charge or a gap to judge.
  std::optional<double> write_price = price("cacheWrite");
  if (!write_price) {
    if (text_is(rule, "cacheWritePolicy", "free")) {
      write_price = 0.0;
    } else if (text_is(rule, "cacheWritePolicy", "input") || text_is(rule, "providerId", "deepseek") ||
               text_is(rule, "providerId", "xai")) {
      write_price = input_price;
    }
  }

  const bool includes_cache =
      base::json_member(usage, "inputIncludesCache") && *base::json_member(usage, "inputIncludesCache") == true;
  const bool official_free =
      text_is(rule, "cacheWritePolicy", "free") && text_is(rule, "cacheWritePolicySource", "official");
  // A gap in the counts is tolerated where filling it could not change the cost. A gap with a name
  // not handled here ends the calculation, so a new gap name needs its own case.
  if (const json *gaps = base::json_member(usage, "incompleteFields"); gaps && gaps->is_array()) {
    for (const auto &gap : *gaps) {
      if (!gap.is_string()) continue;
      const auto &name = gap.get_ref<const std::string &>();
      if (name == "total") continue;
      if (name == "cacheWrite") {
        if (official_free) {
          // Free writes cost nothing however many there were, but their missing count could still
          // push the prompt into another tier unless the input count already includes cache
          // tokens.
          if (is_non_empty_array(tiers) && !includes_cache) return std::nullopt;
          continue;
        }
        // When the input count includes the cache tokens and both prices match, the split does not
        // matter: 1000 tokens at one price cost the same whether 0 or 300 of them were cache
        // writes. The cache read case below follows the same reasoning.
        if (includes_cache && same_price(write_price, input_price)) continue;
        return std::nullopt;
      }
      if (name == "cacheRead" && includes_cache && same_price(price("cacheRead"), input_price)) continue;
      return std::nullopt;
    }
  }

  std::optional<double> output_price;
  // A tier may carry a separate output price for short answers, which replaces the usual one up to
  // and including `atMostTokens`. A missing limit counts as 0, so the short price then applies
  // just to an empty output.
  const json *short_output = tier != nullptr ? base::json_member(*tier, "shortOutput") : nullptr;
  if (short_output != nullptr && short_output->is_object()) {
    const json *short_price = base::json_member(*short_output, "output");
    if (*output <= count_or_zero(*short_output, "atMostTokens") && short_price && short_price->is_number()) {
      output_price = short_price->get<double>();
    }
  }
  if (!output_price) output_price = price("output");
  if (!output_price) return std::nullopt;
  // Without a price of their own, reasoning tokens cost the same as other output.
  const double reasoning_price = price("reasoning").value_or(*output_price);

  // Reasoning tokens are a part of the output count, so their number matters only when their price
  // differs. It must then be known, not marked incomplete, and no larger than the output; a
  // missing `reasoningComplete` does not count as incomplete.
  if (*output > 0 && reasoning_price != *output_price) {
    const auto reasoning = base::json_unsigned(base::json_member(usage, "reasoningTokens"));
    const json *complete = base::json_member(usage, "reasoningComplete");
    if (!reasoning || (complete && *complete == false) || *reasoning > *output) return std::nullopt;
  }
  if (!input_price) return std::nullopt;
  // All output is charged at the output price and the reasoning share is then corrected by the
  // difference. For 1000 output tokens, 400 of them reasoning, at prices 10 and 4, that is 10000 -
  // 2400 = 7600, the same as 600 * 10 + 400 * 4.
  double sum = static_cast<double>(*output) * *output_price +
               (reasoning_price - *output_price) * static_cast<double>(count_or_zero(usage, "reasoningTokens")) +
               static_cast<double>(*uncached) * *input_price;

  if (const auto read = base::json_unsigned(base::json_member(usage, "cacheReadTokens")); read && *read > 0) {
    const auto read_price = price("cacheRead");
    if (!read_price) return std::nullopt;
    sum += static_cast<double>(*read) * *read_price;
  }

  if (const auto written = base::json_unsigned(base::json_member(usage, "cacheCreationTokens"));
      written && *written > 0) {
    const json *storage = base::json_member(rule, "cacheStoragePerHour");
    // Storage charged by the hour needs a duration, which the usage counts do not give.
    // `snapshot_for_rule` removes this member from rules with explicit storage so that their token
    // cost can still be computed.
    if (storage != nullptr && storage->is_number()) return std::nullopt;
    const bool anthropic = text_is(rule, "protocol", "anthropic");
    const auto five_minutes = base::json_unsigned(base::json_member(usage, "cacheCreation5mTokens"));
    const auto one_hour_count = base::json_unsigned(base::json_member(usage, "cacheCreation1hTokens"));
    // The two lifetimes have different prices, so under this protocol a split must be given and
    // must add up to the total. Under other protocols the five-minute count is not consulted, and
    // whatever is not one-hour counts as short-lived.
    if (anthropic && !five_minutes && !one_hour_count) return std::nullopt;
    const std::uint64_t one_hour = one_hour_count.value_or(0);
    // This check has to come before the subtraction below, which is unsigned and would wrap around
    // to a huge count.
    if (one_hour > *written) return std::nullopt;
    if (anthropic && five_minutes.value_or(0) + one_hour != *written) return std::nullopt;
    const std::uint64_t short_lived = *written - one_hour;
    if (short_lived > 0) {
      if (!write_price) return std::nullopt;
      sum += static_cast<double>(short_lived) * *write_price;
    }
    if (one_hour > 0) {
      if (const auto hour_price = price("cacheWrite1h")) {
        // A listed one-hour price wins. Without one, the Anthropic protocol charges twice the
        // input price, so an input price of 3 gives 6, and other protocols give no cost.
        sum += static_cast<double>(one_hour) * *hour_price;
      } else if (anthropic) {
        sum += static_cast<double>(one_hour) * 2 * *input_price;
      } else {
        return std::nullopt;
      }
    }
  }
  // Prices are per million tokens: a sum of 7600 with a multiplier of 0.5 comes to 0.0038 dollars.
  return multiplier * sum / 1'000'000.0;
}

std::optional<double> cost_of_usage_groups(const PricingContext &context, const json &usage,
                                           std::initializer_list<const char *> members,
                                           std::optional<std::uint64_t> cache_write_override) {
  // Prices the named counts alone by setting the other groups to zero in a copy. The rest of the
  // usage is kept, above all `inputTotalTokens`, so the tier is the one the full prompt falls into
  // and not that of the reduced counts.
  json reduced = usage.is_object() ? usage : json::object();
  for (const char *name : {"inputUncachedTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens"}) {
    reduced[name] = 0;
  }
  reduced.erase("cacheCreation5mTokens");
  reduced.erase("cacheCreation1hTokens");
  bool names_output = false;
  for (const char *name : members) {
    if (const json *value = base::json_member(usage, name)) reduced[name] = *value;
    names_output = names_output || std::string_view(name) == "outputTokens";
  }
  // When one lifetime of the cache writes is priced alone, the total has to shrink to match it, or
  // the split check in `compute_tiered_cost` would reject the copy.
  if (cache_write_override) reduced["cacheCreationTokens"] = *cache_write_override;
  // The reasoning correction in the sum is applied even when the output is zero, so a leftover
  // reasoning count would shift the cost of an input or cache group.
  if (!names_output) {
    reduced["reasoningComplete"] = true;
    reduced["reasoningTokens"] = 0;
  }
  // A gap in one group must not stop the pricing of another. Whether a group's own count can be
  // used is for `known_partial_cost` to decide before it calls.
  reduced["incompleteFields"] = json::array();
  reduced["invalidFields"] = json::array();
  return compute_tiered_cost(context, reduced);
}

namespace {

bool group_usable(const json &usage, const char *group, const char *member_name) {
  return !list_has(usage, "incompleteFields", group) && !list_has(usage, "invalidFields", group) &&
         base::json_unsigned(base::json_member(usage, member_name)).has_value();
}

// The cost of the parts of a usage that can be priced when the whole cannot.
std::optional<double> known_partial_cost(const PricingContext &context, const json &usage) {
  static constexpr std::string_view kKnownInvalid[] = {"input",      "output",        "cacheRead",
                                                       "cacheWrite", "cacheWriteTtl", "total"};
  if (const json *invalid = base::json_member(usage, "invalidFields"); invalid && invalid->is_array()) {
    for (const auto &name : *invalid) {
      // An invalid field outside the known names could bear on any of the counts, so not even a
      // partial cost is given.
      bool known = false;
      for (auto candidate : kKnownInvalid) known = known || (name.is_string() && name == candidate);
      if (!known) return std::nullopt;
    }
  }
  const bool output_usable = group_usable(usage, "output", "outputTokens");

  // First try everything but output, then add the output alone.
  json without_output = usage.is_object() ? usage : json::object();
  without_output["outputTokens"] = 0;
  without_output["reasoningTokens"] = 0;
  without_output["reasoningComplete"] = true;
  for (const char *list : {"incompleteFields", "invalidFields"}) {
    json kept = json::array();
    if (const json *names = base::json_member(usage, list); names && names->is_array()) {
      for (const auto &name : *names) {
        // Gaps in the output no longer matter once it is set to zero. The other names stay in the
        // lists, so `compute_tiered_cost` still rejects a gap in the input or cache counts.
        if (name != "output" && name != "total") kept.push_back(name);
      }
    }
    without_output[list] = std::move(kept);
  }
  if (auto cost = compute_tiered_cost(context, without_output)) {
    // If the output cannot be priced it adds nothing, and the cost of the rest still stands as the
    // known part.
    if (output_usable) *cost += cost_of_usage_groups(context, usage, {"outputTokens"}).value_or(0.0);
    return cost;
  }

  std::optional<double> total;
  auto add = [&](std::optional<double> part) {
    // The total stays empty until a first part has a price, which keeps "nothing known" apart from
    // a known cost of zero.
    if (part) total = total.value_or(0.0) + *part;
  };
  const bool includes_cache =
      base::json_member(usage, "inputIncludesCache") && *base::json_member(usage, "inputIncludesCache") == true;
  // When the input includes cache tokens and a cache count is incomplete, the uncached count may
  // still hold some of them, so it is not priced as plain input.
  if (group_usable(usage, "input", "inputUncachedTokens") &&
      (!includes_cache ||
       (!list_has(usage, "incompleteFields", "cacheRead") && !list_has(usage, "incompleteFields", "cacheWrite")))) {
    add(cost_of_usage_groups(context, usage, {"inputUncachedTokens"}));
  }
  if (output_usable) add(cost_of_usage_groups(context, usage, {"outputTokens"}));
  if (group_usable(usage, "cacheRead", "cacheReadTokens")) {
    add(cost_of_usage_groups(context, usage, {"cacheReadTokens"}));
  }
  std::optional<double> writes;
  if (group_usable(usage, "cacheWrite", "cacheCreationTokens") && !list_has(usage, "invalidFields", "cacheWriteTtl")) {
    writes =
        cost_of_usage_groups(context, usage, {"cacheCreationTokens", "cacheCreation5mTokens", "cacheCreation1hTokens"});
  }
  if (writes) {
    add(writes);
  } else if (const auto written = base::json_unsigned(base::json_member(usage, "cacheCreationTokens"))) {
    const auto five_minutes = base::json_unsigned(base::json_member(usage, "cacheCreation5mTokens"));
    const auto one_hour = base::json_unsigned(base::json_member(usage, "cacheCreation1hTokens"));
    // Prices the lifetimes one by one when the writes as a whole failed. With 1000 written, 300 of
    // them five-minute and no one-hour count, the Anthropic split does not add up, yet the 300 can
    // be charged alone. Parts that exceed the total contradict it and are left out.
    if (five_minutes.value_or(0) + one_hour.value_or(0) <= *written) {
      if (five_minutes && *five_minutes > 0) {
        add(cost_of_usage_groups(context, usage, {"cacheCreation5mTokens"}, *five_minutes));
      }
      if (one_hour && *one_hour > 0) {
        add(cost_of_usage_groups(context, usage, {"cacheCreation1hTokens"}, *one_hour));
      }
    }
  }
  return total;
}

json model_of(const json &record) {
  const json *request = base::json_member(record, "request");
  const json *model = request ? base::json_member(*request, "model") : nullptr;
  return model != nullptr && model->is_string() ? *model : json("");
}

// The connection's own price, when it is in US dollars per million tokens and names the
// model itself.
const json *provider_price_for(const json &record, const std::string &model) {
  const json *provider = base::json_member(record, "providerPrice");
  if (provider != nullptr && text_is(*provider, "source", "provider") && text_is(*provider, "currency", "USD") &&
      text_is(*provider, "unit", "per_million_tokens") && text_is(*provider, "modelId", model)) {
    return provider;
  }
  return nullptr;
}

// The rule a record is priced with: its own reference rule when that is authoritative,
// else what `table_rule` finds for the model; the connection's own price when neither
// knows the model. `holder` keeps a one-rule list the answer may point into.
template <class TableRule>
const json *rule_for_record(const json &record, const std::string &model, TableRule &&table_rule, json &holder) {
  const json *rule = nullptr;
  // Version 1 makes the record's own rule authoritative: the table is not asked, even if that rule
  // does not match the model.
  if (const json *version = base::json_member(record, "referencePriceVersion"); version && *version == 1) {
    const json *reference = base::json_member(record, "referencePrice");
    holder = json::array({reference ? *reference : json(nullptr)});
    rule = catalog::canonical_model_entry(holder, model);
  } else {
    rule = table_rule();
  }
  if (rule != nullptr) return rule;
  const json *provider = provider_price_for(record, model);
  if (provider == nullptr) return nullptr;
  // Replacing the list is possible because no rule was found, so nothing points into the old one.
  // Going through the catalog lookup again applies the same matching as for the other rules.
  holder = json::array({*provider});
  return catalog::canonical_model_entry(holder, model);
}

std::int64_t billing_time(const json &rule, const json &record) {
  // The completion time counts when the rule asks for it and the text parses; otherwise the start
  // time is used, and 0 if that is missing too.
  if (text_is(rule, "billingTime", "completedAt")) {
    if (const json *completed = base::json_member(record, "completedAt"); completed && completed->is_string()) {
      if (auto ms = base::rfc3339_to_unix_ms(completed->get_ref<const std::string &>())) return *ms;
    }
  }
  const json *started = base::json_member(record, "startedAtMs");
  if (started != nullptr && started->is_number_integer()) {
    if (started->is_number_unsigned()) {
      // A start beyond the signed range is clamped instead of turning negative. `break_down`
      // rejects the clamped value, so such a record gets no cost.
      return static_cast<std::int64_t>(std::min<std::uint64_t>(started->get<std::uint64_t>(), INT64_MAX));
    }
    return started->get<std::int64_t>();
  }
  return 0;
}

bool caching_enabled(const json &record) {
  const json *upstream = base::json_member(record, "upstream");
  const json *body = upstream ? base::json_member(*upstream, "requestBody") : nullptr;
  // The body sent upstream decides whenever it is an object, even if it has no `caching` member;
  // the client's request body is just the fallback.
  if (body == nullptr || !body->is_object()) {
    const json *request = base::json_member(record, "request");
    body = request ? base::json_member(*request, "body") : nullptr;
  }
  const json *caching = body ? base::json_member(*body, "caching") : nullptr;
  return caching != nullptr && text_is(*caching, "type", "enabled");
}

}  // namespace

namespace {

// The snapshot of a record priced by `rule` (null: no price known for its model).
// GCC 12 takes `*known`, read only once it was found set, for a read of an empty optional
// (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
json snapshot_for_rule(const json *rule, const json &record, const std::string &model) {
  static const json kEmpty = json::object();
  static const json kNoRules = json::array();
  const json *usage_member = base::json_member(record, "usage");
  const json &usage = usage_member ? *usage_member : kEmpty;
  const std::int64_t billing_ms = rule ? billing_time(*rule, record) : billing_time(kEmpty, record);

  // With explicit storage scope the hourly storage price is taken out of a copy, so the token cost
  // can be computed. If the record had caching enabled, the storage is reported as unpriced
  // instead, and the snapshot still shows the full rule.
  const bool explicit_storage = rule != nullptr && text_is(*rule, "cacheStorageScope", "explicit");
  json without_storage;
  if (explicit_storage) {
    without_storage = *rule;
    without_storage.erase("cacheStoragePerHour");
  }
  const json *priced = explicit_storage ? &without_storage : rule;
  const PricingContext context{kNoRules, model, billing_ms, priced};
  std::optional<double> cost = priced ? compute_tiered_cost(context, usage) : std::nullopt;
  const bool token_cost_complete = cost.has_value();
  std::optional<double> known = cost ? cost : priced ? known_partial_cost(context, usage) : std::nullopt;
  const bool storage_unpriced = explicit_storage && caching_enabled(record);
  // The token cost can be complete while the snapshot is not. `costUsd` is then null and
  // `knownCostUsd` carries the token cost.
  const bool complete = token_cost_complete && !storage_unpriced;

  const json *started = base::json_member(record, "startedAtMs");
  const json *tokens = base::json_member(usage, "totalTokens");
  // Members put in key order, each at the end: no list of pairs built and turned into
  // an object, no search for each place.
  json snapshot = json::object();
  auto put = [&snapshot](const char *name, json value) { base::put_json_member(snapshot, name, std::move(value)); };
  put("atMs", started && started->is_number_integer() ? *started : json(nullptr));
  put("billingAtMs", billing_ms);
  put("costComplete", complete);
  put("costUsd", complete ? json(*cost) : json(nullptr));
  put("knownCostUsd", known ? json(*known) : json(nullptr));
  put("modelId", model);
  put("priceRule", rule ? *rule : json(nullptr));
  put("storageUnpriced", storage_unpriced);
  put("tokenCostComplete", token_cost_complete);
  put("tokens", tokens ? *tokens : json(nullptr));
  // `cost_completeness` reads `costComplete`, `priceRule`, `storageUnpriced` and
  // `tokenCostComplete` back from the snapshot, so those must be in place by now.
  put("unpricedReasons", cost_completeness(snapshot, usage));
  put("version", 1);
  return snapshot;
}
#pragma GCC diagnostic pop

}  // namespace

json compute_cost_snapshot(const json &rules, const json &record) {
  const std::string model = model_of(record).get<std::string>();
  // The rule found may point into this list, so it has to live until the snapshot has copied the
  // rule.
  json holder;
  const json *rule = rule_for_record(
      record, model, [&] { return rules.is_array() ? catalog::canonical_model_entry(rules, model) : nullptr; }, holder);
  return snapshot_for_rule(rule, record, model);
}

json compute_table_cost_snapshot(const TracePriceTable &table, const json &record) {
  const std::string model = model_of(record).get<std::string>();
  json holder;
  const json *rule = rule_for_record(
      record, model, [&] { return table.rule_for(model); }, holder);
  return snapshot_for_rule(rule, record, model);
}

json cost_completeness(const json &snapshot, const json &usage) {
  json reasons = json::array();
  if (const json *complete = base::json_member(snapshot, "costComplete"); complete && *complete == true) return reasons;
  const json *rule = base::json_member(snapshot, "priceRule");
  if (rule == nullptr || !rule->is_object()) reasons.push_back("missing_price");
  if (is_non_empty_array(base::json_member(usage, "invalidFields"))) reasons.push_back("invalid_usage");
  const json *token_complete = base::json_member(snapshot, "tokenCostComplete");
  // The counts are blamed only when the token cost itself is incomplete; a snapshot held back by
  // storage alone does not get this reason.
  if ((token_complete == nullptr || *token_complete != true) &&
      (!base::json_unsigned(base::json_member(usage, "inputUncachedTokens")) ||
       !base::json_unsigned(base::json_member(usage, "outputTokens")) ||
       is_non_empty_array(base::json_member(usage, "incompleteFields")))) {
    reasons.push_back("incomplete_usage");
  }
  if (const json *storage = base::json_member(snapshot, "storageUnpriced"); storage && *storage == true) {
    reasons.push_back("missing_storage_duration");
  }
  // An incomplete snapshot ends up with at least one reason. This one covers, for example,
  // complete counts with cache reads for which the rule has no price.
  if (reasons.empty()) reasons.push_back("incomplete_pricing");
  return reasons;
}

json price_rule_for(const json &rules, std::string_view model) {
  const json *rule = catalog::canonical_model_entry(rules, model);
  return rule ? *rule : json(nullptr);
}

// Picks out version 1 snapshots whose stored rule `price_record` replaces before pricing again.
// Both patterns exclude the cache write policy "input", which the replacement sets, so a corrected
// rule is not picked out a second time.
bool has_stale_price(const json &snapshot) {
  const json *version = base::json_member(snapshot, "version");
  const json *rule = base::json_member(snapshot, "priceRule");
  if (version == nullptr || *version != 1 || rule == nullptr || !rule->is_object()) return false;
  if (text_is(*rule, "providerId", "volcengine") && text_is(*rule, "modelId", "deepseek-v4-1-flash-260910") &&
      text_is(*rule, "source", "official") && text_is(*rule, "cacheWritePolicy", "storage")) {
    return true;
  }
  const json *reference_only = base::json_member(*rule, "referenceOnly");
  const json *write = base::json_member(*rule, "cacheWrite");
  return (text_is(*rule, "providerId", "volcengine") || text_is(*rule, "providerId", "bytedance-seed")) &&
         text_is(*rule, "source", catalog::kPublicCatalogLabel) && reference_only && *reference_only == true &&
         !(write && write->is_number()) && !text_is(*rule, "cacheWritePolicy", "input");
}

// Copies just the members that pricing reads, leaving out the rest of the bodies and the old
// snapshot. A member that pricing starts to read must be added here too, or repricing through
// `price_record` will not see it.
json pricing_view_of_record(const json &record) {
  json view = json::object();
  const json *request = base::json_member(record, "request");
  const json *body = request ? base::json_member(*request, "body") : nullptr;
  const json *caching = body ? base::json_member(*body, "caching") : nullptr;
  const json *model = request ? base::json_member(*request, "model") : nullptr;
  view["request"] = {{"model", model ? *model : json(nullptr)},
                     {"body", {{"caching", caching ? *caching : json(nullptr)}}}};
  const json *upstream = base::json_member(record, "upstream");
  // The upstream body is kept even without a `caching` member, so `caching_enabled` chooses the
  // same body as it would for the full record.
  if (const json *upstream_body = upstream ? base::json_member(*upstream, "requestBody") : nullptr;
      upstream_body && upstream_body->is_object()) {
    const json *upstream_caching = base::json_member(*upstream_body, "caching");
    view["upstream"] = {{"requestBody", {{"caching", upstream_caching ? *upstream_caching : json(nullptr)}}}};
  }
  for (const char *name :
       {"usage", "providerPrice", "referencePrice", "referencePriceVersion", "startedAtMs", "completedAt"}) {
    if (const json *value = base::json_member(record, name)) view[name] = *value;
  }
  return view;
}

json price_record(const json &rules, const json &record) {
  static const json kEmpty = json::object();
  const json *stored = base::json_member(record, "costSnapshot");
  const json &snapshot = stored ? *stored : kEmpty;
  const json *usage_member = base::json_member(record, "usage");
  const json &usage = usage_member ? *usage_member : kEmpty;
  const json *version = base::json_member(snapshot, "version");
  const bool frozen = version != nullptr && *version == 1;
  const json *rule = base::json_member(snapshot, "priceRule");
  const json *complete = base::json_member(snapshot, "costComplete");

  json result;
  // The order of the cases matters: a stale rule is also in a version 1 snapshot, and would be
  // returned unchanged if the frozen case came first.
  if (has_stale_price(snapshot)) {
    json corrected = *rule;
    corrected["cacheWritePolicy"] = "input";
    corrected["cacheWritePolicySource"] = "official";
    corrected["cacheStorageScope"] = "explicit";
    json view = pricing_view_of_record(record);
    // The rule is copied into the view before it is moved away below. With version 1 set next to
    // it, `rule_for_record` takes this rule and does not ask the table.
    view["referencePrice"] = corrected;
    view["referencePriceVersion"] = 1;
    result = compute_cost_snapshot(json::array({std::move(corrected)}), view);
  } else if (frozen && complete && *complete == false && rule && rule->is_object() &&
             (is_non_empty_array(base::json_member(usage, "optionalDefaults")) ||
              is_non_empty_array(base::json_member(usage, "derivedFields")))) {
    json view = pricing_view_of_record(record);
    // An incomplete snapshot is worked out again from the usage with its stored rule, so later
    // changes to the table do not alter the price it was given.
    view["referencePrice"] = *rule;
    view["referencePriceVersion"] = 1;
    result = compute_cost_snapshot(rules, view);
  } else if (frozen) {
    result = snapshot;
  } else {
    result = compute_cost_snapshot(rules, record);
  }
  // Even a kept snapshot gets its reasons and model from the record as it is now; its costs are
  // left as stored.
  result["unpricedReasons"] = cost_completeness(result, usage);
  result["modelId"] = model_of(record);
  return result;
}

}  // namespace tessary::trace
