/*
 * Checks how token usage becomes a dollar cost, from one tiered price up to a stored snapshot and
 * the summary built from it. Small builders make a price rule, a usage object and a record, which
 * then go through compute_tiered_cost, compute_cost_snapshot or price_record. Prices are per
 * million tokens, so a million tokens at price 2 cost 2.0. A cost that cannot be fully known is
 * expected as nullopt or null rather than zero, and a snapshot can still hold the known part with
 * the reasons for the gap. The tests share no mutable state and can run in any order.
 */
#include "trace/record/trace_pricing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "catalog/catalog_label.hpp"
#include "trace/record/trace_price_table.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/record/trace_record_cost.hpp"
#include "trace/record/trace_usage.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// 2026-12-09 (a Wednesday) at the given UTC hour.
std::int64_t wednesday_at(int hour) { return 1'796'774'400'000LL + hour * 3'600'000LL; }

// The given prices are merged over a rule that matches model "m" exactly. The merge replaces
// members at the top level, so callers also use it to add providerId, protocol, tiers or a peak
// block.
json rule(json prices) {
  json r = {{"modelId", "m"}, {"canonicalModelId", "vendor/m"}, {"tokens", {"m"}}, {"match", "exact"}};
  r.update(prices);
  return r;
}

// Starts from zero input, zero output and nothing incomplete, so a test names just the figures it
// is about. A figure given as null replaces the zero and means an unknown count, which is priced
// differently from a known zero.
json usage(json figures) {
  json u = {{"inputUncachedTokens", 0}, {"outputTokens", 0}, {"incompleteFields", json::array()}};
  u.update(figures);
  return u;
}

// Prices one usage against a list holding one rule, asking for model "m". The rules in the case
// table have no peak windows, so that test leaves the billing time at its default of 0.
std::optional<double> cost(const json &r, const json &u, std::int64_t at = 0) {
  const json rules = json::array({r});
  return compute_tiered_cost(PricingContext{rules, "m", at}, u);
}

// Presence is compared first, because a missing cost and a cost of 0.0 are different answers. When
// they differ, the ASSERT returns from this helper alone, so an empty actual is not dereferenced
// and the caller goes on to its next check. The tolerance absorbs rounding in sums of doubles.
void expect_cost(std::optional<double> actual, std::optional<double> expected, const char *name) {
  ASSERT_EQ(actual.has_value(), expected.has_value()) << name;
  if (expected) {
    EXPECT_NEAR(*actual, *expected, 1e-12) << name;
  }
}

// Reasoning tokens are part of the output count, so their price adds just the difference: 100
// output tokens at 8, with 40 of them reasoning at 12, give 100 * 8 + 40 * 4 = 960 millionths.
// More reasoning than output contradicts this and is refused. Without a reasoning price, a missing
// reasoning count does no harm. The short output price holds up to and including its limit and
// then gives way for the whole output: 100 tokens at 2 give 200, 101 tokens at 10 give 1010.
TEST(ComputeTieredCost, CaseTable) {
  // The input total picks one tier, and that tier's price applies to all the input, not just to
  // the excess. 200000 tokens stay in the first tier and cost 0.2, while 200001 tokens are all
  // billed at 2 and cost 0.400002. Without inputTotalTokens no tier can be picked, so there is no
  // cost.
  const json tiered =
      rule({{"output", 1},
            {"tiers", {{{"fromInputTokens", 0}, {"input", 1}}, {{"fromInputTokens", 200001}, {"input", 2}}}}});
  struct Case {
    const char *name;
    // Cache writes can have a cost without a cacheWrite price when the provider or policy settles
    // it: 1000 tokens for deepseek at the input price of 0.5 give 0.0005, and a free policy gives
    // 0.0. A rule that settles nothing, or that bills the cache by storage hours, gives no cost
    // even for a single written token.
    json rule;
    // A field listed as incomplete blocks the cost unless the gap cannot change it. Cache reads
    // left inside an input count that includes the cache are harmless when both prices are 1, but
    // not when reads cost 0.1. Writes billed at the input price follow the same reasoning; when
    // input excludes the cache, the missing writes would be billed nowhere, so the cost is
    // refused.
    json usage;
    // nullopt means that the cost must be refused, which is a stricter claim than a cost of 0.0.
    std::optional<double> expected;
  };
  // Cache writes are split by lifetime. For anthropic the parts must add up to the total, so 60 +
  // 30 against 100 is refused, and a one-hour write without its own price costs twice the input
  // price: 100 * 2 * 3 = 600 millionths. For openai the 10 tokens in neither part join the shorter
  // lifetime, giving 70 * 2 + 30 * 4 = 260 millionths, but one-hour tokens without a one-hour
  // price leave the cost unknown.
  const Case cases[] = {
      {"plain input and output", rule({{"input", 2}, {"output", 8}}),
       usage({{"inputUncachedTokens", 1000000}, {"outputTokens", 500000}}), 6.0},
      {"reasoning price", rule({{"input", 2}, {"output", 8}, {"reasoning", 12}}),
       usage({{"outputTokens", 100}, {"reasoningTokens", 40}}), (100 * 8 + 40 * 4) / 1e6},
      {"reasoning above output", rule({{"input", 2}, {"output", 8}, {"reasoning", 12}}),
       usage({{"outputTokens", 100}, {"reasoningTokens", 120}}), std::nullopt},
      {"reasoning incomplete", rule({{"input", 2}, {"output", 8}, {"reasoning", 12}}),
       usage({{"outputTokens", 100}, {"reasoningTokens", 40}, {"reasoningComplete", false}}), std::nullopt},
      {"reasoning missing but priced like output", rule({{"input", 2}, {"output", 8}}), usage({{"outputTokens", 100}}),
       800 / 1e6},
      {"tier at 200000", tiered, usage({{"inputUncachedTokens", 200000}, {"inputTotalTokens", 200000}}), 0.2},
      {"tier at 200001", tiered, usage({{"inputUncachedTokens", 200001}, {"inputTotalTokens", 200001}}), 0.400002},
      {"tiers without input total", tiered, usage({{"inputUncachedTokens", 10}}), std::nullopt},
      {"anthropic write without lifetimes",
       rule({{"input", 3}, {"output", 15}, {"cacheWrite", 3.75}, {"protocol", "anthropic"}}),
       usage({{"cacheCreationTokens", 100}}), std::nullopt},
      {"anthropic one hour at twice input",
       rule({{"input", 3}, {"output", 15}, {"cacheWrite", 3.75}, {"protocol", "anthropic"}}),
       usage({{"cacheCreationTokens", 100}, {"cacheCreation1hTokens", 100}}), 100 * 2 * 3 / 1e6},
      {"anthropic 40 is not 100", rule({{"input", 3}, {"output", 15}, {"cacheWrite", 3.75}, {"protocol", "anthropic"}}),
       usage({{"cacheCreationTokens", 100}, {"cacheCreation1hTokens", 40}}), std::nullopt},
      {"anthropic 60 + 30 is not 100",
       rule({{"input", 3}, {"output", 15}, {"cacheWrite", 3.75}, {"protocol", "anthropic"}}),
       usage({{"cacheCreationTokens", 100}, {"cacheCreation5mTokens", 60}, {"cacheCreation1hTokens", 30}}),
       std::nullopt},
      {"openai split with one-hour price",
       rule({{"input", 1}, {"output", 1}, {"cacheWrite", 2}, {"cacheWrite1h", 4}, {"protocol", "openai"}}),
       usage({{"cacheCreationTokens", 100}, {"cacheCreation5mTokens", 60}, {"cacheCreation1hTokens", 30}}),
       (70 * 2 + 30 * 4) / 1e6},
      {"openai split without one-hour price",
       rule({{"input", 1}, {"output", 1}, {"cacheWrite", 2}, {"protocol", "openai"}}),
       usage({{"cacheCreationTokens", 100}, {"cacheCreation5mTokens", 60}, {"cacheCreation1hTokens", 30}}),
       std::nullopt},
      {"deepseek writes at input price", rule({{"input", 0.5}, {"output", 1}, {"providerId", "deepseek"}}),
       usage({{"cacheCreationTokens", 1000}}), 0.0005},
      {"free policy writes cost nothing", rule({{"input", 0.5}, {"output", 1}, {"cacheWritePolicy", "free"}}),
       usage({{"cacheCreationTokens", 1000}}), 0.0},
      {"write without any price", rule({{"input", 0.5}, {"output", 1}}), usage({{"cacheCreationTokens", 1}}),
       std::nullopt},
      {"storage-billed cache", rule({{"input", 1}, {"output", 1}, {"cacheStoragePerHour", 1}}),
       usage({{"cacheCreationTokens", 1}}), std::nullopt},
      {"cache read price", rule({{"input", 1}, {"output", 1}, {"cacheRead", 0.1}}), usage({{"cacheReadTokens", 1000}}),
       0.0001},
      {"cache read without price", rule({{"input", 1}, {"output", 1}}), usage({{"cacheReadTokens", 1000}}),
       std::nullopt},
      {"no rule for the model", json{{"modelId", "other"}, {"input", 1}, {"output", 1}}, usage(json::object()),
       std::nullopt},
      {"invalid fields", rule({{"input", 1}, {"output", 1}}), usage({{"invalidFields", {"cacheWriteTtl"}}}),
       std::nullopt},
      {"unknown output", rule({{"input", 1}, {"output", 1}}), usage({{"outputTokens", nullptr}}), std::nullopt},
      {"incomplete total ignored", rule({{"input", 1}, {"output", 1}}), usage({{"incompleteFields", {"total"}}}), 0.0},
      {"incomplete cache write tolerated when writes cost input",
       rule({{"input", 1}, {"output", 1}, {"cacheWritePolicy", "input"}}),
       usage({{"incompleteFields", {"cacheWrite"}}, {"inputIncludesCache", true}}), 0.0},
      {"incomplete cache write refused when cache-exclusive",
       rule({{"input", 1}, {"output", 1}, {"cacheWritePolicy", "input"}}),
       usage({{"incompleteFields", {"cacheWrite"}}, {"inputIncludesCache", false}}), std::nullopt},
      {"incomplete cache write with official free policy",
       rule({{"input", 1}, {"output", 1}, {"cacheWritePolicy", "free"}, {"cacheWritePolicySource", "official"}}),
       usage({{"incompleteFields", {"cacheWrite"}}}), 0.0},
      {"incomplete cache read priced like input", rule({{"input", 1}, {"output", 1}, {"cacheRead", 1}}),
       usage({{"incompleteFields", {"cacheRead"}}, {"inputIncludesCache", true}}), 0.0},
      {"incomplete cache read cheaper than input", rule({{"input", 1}, {"output", 1}, {"cacheRead", 0.1}}),
       usage({{"incompleteFields", {"cacheRead"}}, {"inputIncludesCache", true}}), std::nullopt},
      {"incomplete input", rule({{"input", 1}, {"output", 1}}), usage({{"incompleteFields", {"input"}}}), std::nullopt},
      {"short output price",
       rule({{"input", 1},
             {"output", 10},
             {"tiers", {{{"fromInputTokens", 0}, {"shortOutput", {{"atMostTokens", 100}, {"output", 2}}}}}}}),
       usage({{"outputTokens", 100}, {"inputTotalTokens", 0}}), 200 / 1e6},
      {"long output price",
       rule({{"input", 1},
             {"output", 10},
             {"tiers", {{{"fromInputTokens", 0}, {"shortOutput", {{"atMostTokens", 100}, {"output", 2}}}}}}}),
       usage({{"outputTokens", 101}, {"inputTotalTokens", 0}}), 1010 / 1e6},
  };
  // The name travels with the case because failures are reported from inside expect_cost, at the
  // same place whichever case failed.
  for (const auto &c : cases) expect_cost(cost(c.rule, c.usage), c.expected, c.name);
}

TEST(ComputeTieredCost, PeakWindowsAndOffPeakDates) {
  // Peak runs from 0 to 8 UTC at the full price, and other hours are multiplied by 0.5. The
  // numeric pair in the date ranges is no usable date range and must not disturb the real one
  // beside it.
  const json peak_rule = rule({{"input", 1},
                               {"output", 1},
                               {"peak",
                                {{"peakWindowsUtc", {{0, 8}}},
                                 {"offPeakMultiplier", 0.5},
                                 {"offPeakDateRanges", {{"2026-12-24", "2026-12-26"}, {1, 2}}}}}});
  // A million tokens at price 1 make the full cost 1.0, so the results below show the multiplier
  // directly.
  const json u = usage({{"inputUncachedTokens", 1000000}});
  expect_cost(cost(peak_rule, u, wednesday_at(9)), 0.5, "09:00 is off-peak");
  expect_cost(cost(peak_rule, u, wednesday_at(7)), 1.0, "07:00 is peak");
  expect_cost(cost(peak_rule, u, wednesday_at(8)), 0.5, "window end is exclusive");
  // Sixteen days after the 9th is the 25th. 03:00 lies inside the peak window, so the 0.5 can come
  // only from the date range, which therefore outranks the hour.
  const std::int64_t christmas_at_3 = wednesday_at(3) + 16 * 86'400'000LL;
  expect_cost(cost(peak_rule, u, christmas_at_3), 0.5, "off-peak date at a peak hour");

  // 07:00 is a peak hour in both checks, so the day list alone decides: leaving out day 3 halves
  // the price, and naming it restores the full one.
  json weekdays = peak_rule;
  weekdays["peak"]["peakDaysUtc"] = {1, 2, 4, 5};  // not Wednesday
  expect_cost(cost(weekdays, u, wednesday_at(7)), 0.5, "Wednesday is not a peak day");
  weekdays["peak"]["peakDaysUtc"] = {3};
  expect_cost(cost(weekdays, u, wednesday_at(7)), 1.0, "Wednesday is a peak day");

  json shifted = peak_rule;  // 23:00 UTC on the 23rd is the 24th at UTC+8
  shifted["peak"]["calendarUtcOffsetHours"] = 8;
  // Fourteen days after the 9th is the 23rd, so the offset moves this moment to 07:00 on the first
  // day of the range.
  const std::int64_t eve_late = wednesday_at(23) + 14 * 86'400'000LL;
  expect_cost(cost(shifted, u, eve_late), 0.5, "local date inside the range");
  json open_window = peak_rule;
  open_window["peak"]["peakWindowsUtc"] = {{"x", "y"}};
  expect_cost(cost(open_window, u, wednesday_at(23)), 1.0, "window without usable ends covers the day");

  // A time too large to turn into a date has no known peak state, so the cost is refused instead
  // of falling back to the full price.
  expect_cost(cost(peak_rule, u, INT64_MAX), std::nullopt, "billing time outside the calendar");
}

// Wraps a usage in a record for model "m" that started at 10:00. The merge is shallow: an extra
// "request" replaces the whole default one, so a test that passes its own must name the model
// again to be priced.
json record(json usage_value, json extra = json::object()) {
  json r = {{"request", {{"model", "m"}}}, {"usage", std::move(usage_value)}, {"startedAtMs", wednesday_at(10)}};
  r.update(extra);
  return r;
}

TEST(ComputeCostSnapshot, CompleteCost) {
  // One million input tokens at 2 and half a million output tokens at 8 make 2 + 4 = 6. With
  // nothing missing, costUsd and knownCostUsd must agree.
  const json rules = json::array({rule({{"input", 2}, {"output", 8}})});
  json snapshot = compute_cost_snapshot(
      rules, record(usage({{"inputUncachedTokens", 1000000}, {"outputTokens", 500000}, {"totalTokens", 1500000}})));
  EXPECT_EQ(snapshot["version"], 1);
  EXPECT_EQ(snapshot["modelId"], "m");
  EXPECT_EQ(snapshot["atMs"], wednesday_at(10));
  EXPECT_EQ(snapshot["billingAtMs"], wednesday_at(10));
  EXPECT_EQ(snapshot["tokens"], 1500000);
  EXPECT_EQ(snapshot["costUsd"], 6.0);
  EXPECT_EQ(snapshot["knownCostUsd"], 6.0);
  EXPECT_EQ(snapshot["costComplete"], true);
  EXPECT_EQ(snapshot["tokenCostComplete"], true);
  EXPECT_EQ(snapshot["storageUnpriced"], false);
  EXPECT_EQ(snapshot["unpricedReasons"], json::array());
  // The snapshot holds the whole rule, which is what allows a record to be repriced later at the
  // prices it was first billed with.
  EXPECT_EQ(snapshot["priceRule"], rules[0]);
}

TEST(ComputeCostSnapshot, UnknownOutputKeepsTheKnownParts) {
  const json rules = json::array({rule({{"input", 2}, {"output", 8}, {"cacheRead", 1}})});
  // Input gives 2 and cache reads give 1, so 3.0 is known even though the output count is null.
  // The total stays null, because showing 3.0 there would pass a lower bound off as the full cost.
  json snapshot = compute_cost_snapshot(rules, record(usage({{"inputUncachedTokens", 1000000},
                                                             {"outputTokens", nullptr},
                                                             {"cacheReadTokens", 1000000},
                                                             {"incompleteFields", {"output"}}})));
  EXPECT_TRUE(snapshot["costUsd"].is_null());
  EXPECT_EQ(snapshot["knownCostUsd"], 3.0);
  EXPECT_EQ(snapshot["unpricedReasons"], json({"incomplete_usage"}));
}

TEST(ComputeCostSnapshot, PartsArePricedAloneWhenTheRestCannotBe) {
  // Cache read has no price, so the input-only path fails; input, output and the
  // cache-write lifetimes are priced one by one.
  const json rules = json::array(
      {rule({{"input", 1}, {"output", 2}, {"cacheWrite", 3}, {"cacheWrite1h", 4}, {"protocol", "anthropic"}})});
  // The lifetimes cover 30 + 40 of the 100 written tokens, and cacheWriteTtl marks that split as
  // invalid.
  json u = usage({{"inputUncachedTokens", 1000000},
                  {"outputTokens", 1000000},
                  {"cacheReadTokens", 5},
                  {"cacheCreationTokens", 100},
                  {"cacheCreation5mTokens", 30},
                  {"cacheCreation1hTokens", 40},
                  {"invalidFields", {"cacheWriteTtl"}}});
  json snapshot = compute_cost_snapshot(rules, record(u));
  EXPECT_EQ(snapshot["tokenCostComplete"], false);
  // Only the stated lifetimes are billed: 30 * 3 + 40 * 4 = 250 millionths on top of 1 + 2. The 30
  // tokens without a lifetime and the 5 cache reads add nothing.
  EXPECT_NEAR(snapshot["knownCostUsd"].get<double>(), 1 + 2 + (30 * 3 + 40 * 4) / 1e6, 1e-12);
  EXPECT_EQ(snapshot["unpricedReasons"], json({"invalid_usage"}));

  json unknown_invalid = u;
  // An invalid field that the pricing does not recognise could affect any figure, so even the
  // partial cost is withheld.
  unknown_invalid["invalidFields"] = {"somethingElse"};
  EXPECT_TRUE(compute_cost_snapshot(rules, record(unknown_invalid))["knownCostUsd"].is_null());
}

TEST(ComputeCostSnapshot, ExplicitCacheStorageIsUnpriced) {
  // Explicit scope means that storage is billed when the request itself turns caching on, which is
  // why the body below carries an enabled caching block.
  const json rules = json::array({rule({{"input", 1},
                                        {"output", 1},
                                        {"cacheStorageScope", "explicit"},
                                        {"cacheStoragePerHour", 0.5},
                                        {"cacheWrite", 1}})});
  json u = usage({{"inputUncachedTokens", 1000000}, {"cacheCreationTokens", 1000000}});
  json snapshot = compute_cost_snapshot(
      rules, record(u, {{"request", {{"model", "m"}, {"body", {{"caching", {{"type", "enabled"}}}}}}}}));
  EXPECT_EQ(snapshot["storageUnpriced"], true);
  EXPECT_EQ(snapshot["tokenCostComplete"], true);  // storage price removed for the token cost
  EXPECT_TRUE(snapshot["costUsd"].is_null());
  // Input and cache writes, a million tokens each at 1, make 2.0. The hours of storage are
  // unknown, so this is the known part and not the total.
  EXPECT_EQ(snapshot["knownCostUsd"], 2.0);
  EXPECT_EQ(snapshot["unpricedReasons"], json({"missing_storage_duration"}));

  // The upstream body decides when it is an object.
  json upstream_off = record(u, {{"request", {{"model", "m"}, {"body", {{"caching", {{"type", "enabled"}}}}}}},
                                 {"upstream", {{"requestBody", {{"caching", {{"type", "disabled"}}}}}}}});
  // The client asked for caching but the body sent upstream disabled it, so no storage charge is
  // pending.
  EXPECT_EQ(compute_cost_snapshot(rules, upstream_off)["storageUnpriced"], false);
}

TEST(ComputeCostSnapshot, MissingPriceAndProviderPriceFallback) {
  json snapshot = compute_cost_snapshot(json::array(), record(usage(json::object())));
  EXPECT_EQ(snapshot["unpricedReasons"], json({"missing_price"}));
  EXPECT_TRUE(snapshot["priceRule"].is_null());
  EXPECT_TRUE(snapshot["knownCostUsd"].is_null());

  // A price carried by the record itself steps in when the rule list has no match: a million
  // output tokens at 4 cost 4.0.
  json provider = {{"source", "provider"}, {"currency", "USD"}, {"unit", "per_million_tokens"},
                   {"modelId", "m"},       {"tokens", {"m"}},   {"match", "exact"},
                   {"input", 4},           {"output", 4}};
  json priced =
      compute_cost_snapshot(json::array(), record(usage({{"outputTokens", 1000000}}), {{"providerPrice", provider}}));
  EXPECT_EQ(priced["costUsd"], 4.0);
  // The amounts are reported in US dollars, so a provider price in another currency is not used
  // and the record ends up without a rule.
  provider["currency"] = "EUR";
  EXPECT_TRUE(
      compute_cost_snapshot(json::array(), record(usage(json::object()), {{"providerPrice", provider}}))["priceRule"]
          .is_null());
}

TEST(ComputeCostSnapshot, AuthoritativeReferencePriceWins) {
  // Both rules match model "m". A result of 1.0 rather than 100.0 shows that the versioned
  // reference price in the record is taken before the current list.
  const json current = json::array({rule({{"input", 100}, {"output", 100}})});
  json snapshot = compute_cost_snapshot(
      current, record(usage({{"inputUncachedTokens", 1000000}}),
                      {{"referencePrice", rule({{"input", 1}, {"output", 1}})}, {"referencePriceVersion", 1}}));
  EXPECT_EQ(snapshot["costUsd"], 1.0);
}

TEST(CostCompleteness, FallsBackToIncompletePricing) {
  // Neither the usage nor the snapshot names a cause here, so the general reason is given; an
  // incomplete cost must not come back without any reason.
  json snapshot = {{"costComplete", false}, {"tokenCostComplete", false}, {"priceRule", json::object()}};
  EXPECT_EQ(cost_completeness(snapshot, usage(json::object())), json({"incomplete_pricing"}));
  snapshot["costComplete"] = true;
  // A complete cost has no reasons to list, even if the usage still carries an invalid field.
  EXPECT_EQ(cost_completeness(snapshot, usage({{"invalidFields", {"x"}}})), json::array());
}

TEST(HasStalePrice, FlagsRulesKnownToBillCacheWritesWrongly) {
  // This rule is stale because it says nothing about cache writes. The checks below change one
  // thing at a time, and a newer version, a write price or an input policy is each enough to clear
  // it.
  json catalog_rule = {
      {"providerId", "bytedance-seed"}, {"source", catalog::kPublicCatalogLabel}, {"referenceOnly", true}};
  EXPECT_TRUE(has_stale_price({{"version", 1}, {"priceRule", catalog_rule}}));
  EXPECT_FALSE(has_stale_price({{"version", 2}, {"priceRule", catalog_rule}}));
  json with_write = catalog_rule;
  with_write["cacheWrite"] = 1;
  EXPECT_FALSE(has_stale_price({{"version", 1}, {"priceRule", with_write}}));
  json input_policy = catalog_rule;
  input_policy["cacheWritePolicy"] = "input";
  EXPECT_FALSE(has_stale_price({{"version", 1}, {"priceRule", input_policy}}));
  // The second stale form is an official rule for this model that bills cache writes as storage,
  // so an official source alone does not exempt a rule.
  json official = {{"providerId", "volcengine"},
                   {"modelId", "deepseek-v4-1-flash-260910"},
                   {"source", "official"},
                   {"cacheWritePolicy", "storage"}};
  EXPECT_TRUE(has_stale_price({{"version", 1}, {"priceRule", official}}));
}

TEST(PriceRecord, FrozenSnapshotIsKeptAndStaleOneIsRepriced) {
  const json today = json::array({rule({{"input", 100}, {"output", 100}})});
  // Today's price of 100 makes any accidental repricing of this snapshot visible.
  json frozen = {
      {"version", 1}, {"costComplete", true}, {"costUsd", 1.5}, {"priceRule", json::object()}, {"modelId", "old"}};
  json kept = price_record(today, record(usage(json::object()), {{"costSnapshot", frozen}}));
  EXPECT_EQ(kept["costUsd"], 1.5);
  // The frozen amount stands, but the model name is taken from the record, replacing the "old" one
  // in the snapshot.
  EXPECT_EQ(kept["modelId"], "m");

  // A version 0 snapshot does not count as frozen, so the record is priced from today's list: a
  // million tokens at 100.
  json legacy =
      price_record(today, record(usage({{"inputUncachedTokens", 1000000}}), {{"costSnapshot", {{"version", 0}}}}));
  EXPECT_EQ(legacy["costUsd"], 100.0);

  json stale_rule = rule({{"providerId", "volcengine"},
                          {"source", catalog::kPublicCatalogLabel},
                          {"referenceOnly", true},
                          {"input", 1},
                          {"output", 1}});
  // A stale snapshot is repriced with its own rule after correction, not with today's. Input and
  // writes at 1 each make 2.0, where today's list could not give less than 100.
  json stale = {{"version", 1}, {"priceRule", stale_rule}, {"costComplete", false}};
  json u = usage({{"inputUncachedTokens", 1000000}, {"cacheCreationTokens", 1000000}});
  json repriced = price_record(today, record(u, {{"costSnapshot", stale}}));
  EXPECT_EQ(repriced["priceRule"]["cacheWritePolicy"], "input");
  EXPECT_EQ(repriced["priceRule"]["cacheStorageScope"], "explicit");
  EXPECT_EQ(repriced["costUsd"], 2.0);  // writes now billed at the input price
}

TEST(PriceRecord, DefaultedUsageIsRepricedWithTheFrozenRule) {
  const json today = json::array({rule({{"input", 100}, {"output", 100}})});
  json frozen_rule = rule({{"input", 1}, {"output", 1}});
  json snapshot = {{"version", 1}, {"costComplete", false}, {"priceRule", frozen_rule}};
  // optionalDefaults says that the cache write count was filled in by default. That makes the
  // incomplete snapshot worth pricing again, and the frozen price of 1 must be used rather than
  // today's 100.
  json u = usage({{"inputUncachedTokens", 1000000}, {"optionalDefaults", {"cacheWrite"}}});
  json result = price_record(today, record(u, {{"costSnapshot", snapshot}}));
  EXPECT_EQ(result["costUsd"], 1.0);
  EXPECT_EQ(result["unpricedReasons"], json::array());
}

TEST(PricingView, CarriesOnlyWhatPricingReads) {
  // The record has bulky members beside the ones that pricing needs. Of the upstream body just the
  // caching block may survive, since it decides whether storage is billed, and completedAt must
  // stay for rules that bill by completion time.
  json full = record(usage(json::object()),
                     {{"upstream", {{"requestBody", {{"caching", {{"type", "enabled"}}}, {"messages", 1}}}}},
                      {"response", "big"},
                      {"completedAt", "2026-12-09T10:00:00Z"}});
  json view = pricing_view_of_record(full);
  EXPECT_FALSE(view.contains("response"));
  EXPECT_EQ(view["upstream"], json::parse(R"({"requestBody":{"caching":{"type":"enabled"}}})"));
  EXPECT_EQ(view["completedAt"], "2026-12-09T10:00:00Z");
  // A record without an upstream must not gain an empty one in its view.
  EXPECT_FALSE(pricing_view_of_record(record(usage(json::object()))).contains("upstream"));
}

// The summary priced from the table is the one priced from the record's own rule,
// whether the frozen snapshot stands or the record is priced afresh, and the record is
// left as it was.
TEST(RecordCostSummary, TableGivesWhatTheModelsRuleGives) {
  const TracePriceTable table(json::array({rule({{"input", 2}, {"output", 8}})}));
  // At the table's prices the plain record would cost 10 * 2 + 3 * 8 = 44 millionths, so the
  // frozen 1.5 cannot be mistaken for a fresh price.
  const json frozen = {{"version", 1},   {"costComplete", true}, {"costUsd", 1.5}, {"priceRule", json::object()},
                       {"modelId", "m"}, {"knownCostUsd", 1.5}};
  json stale = frozen;
  stale["priceRule"] = {
      {"providerId", "bytedance-seed"}, {"source", catalog::kPublicCatalogLabel}, {"referenceOnly", true}};
  json incomplete = frozen;
  incomplete["costComplete"] = false;
  const json raw = {
      {"upstream", {{"protocol", "openai-responses"}, {"raw", {{"input_tokens", 10}, {"output_tokens", 3}}}}}};
  const json plain = {{"id", "t1"},
                      {"startedAtMs", 1767225600000},
                      {"request", {{"model", "m"}, {"path", "/v1/responses"}, {"body", {{"input", "hi"}}}}},
                      {"usage", usage({{"inputUncachedTokens", 10}, {"outputTokens", 3}})},
                      {"usageEvidence", raw}};
  // Replaces whole top-level members on a copy, so a case that changes the request has to give the
  // model and path again.
  auto with = [&](json changes) {
    json r = plain;
    r.update(changes);
    return r;
  };
  auto without = [](json r, const char *name) {
    r.erase(name);
    return r;
  };
  // This text asks for a conversation summary, so the case covers a request whose body, and not
  // its path, marks it as a compaction.
  const json compaction_body = {
      {"input", json::array({{{"role", "user"},
                              {"content", "Your task is to create a detailed summary of the conversation so far"}}})}};
  // The cases cover kept, stale, incomplete and old snapshots, a start time given as text, another
  // model, missing usage or start time, and a record that is not an object at all.
  const json cases[] = {
      with({{"costSnapshot", frozen}}),
      with({{"costSnapshot", stale}}),
      with({{"costSnapshot", incomplete}}),
      with({{"costSnapshot", {{"version", 0}}}}),
      with(json::object()),
      with({{"costSnapshot", frozen}, {"startedAtMs", nullptr}, {"startedAt", "2026-01-01T00:00:00.000Z"}}),
      with({{"costSnapshot", frozen},
            {"request", {{"model", "m"}, {"path", "/v1/responses"}, {"body", compaction_body}}}}),
      with({{"costSnapshot", frozen}, {"request", {{"model", "other"}, {"path", "/v1/responses/compact"}}}}),
      without(with({{"costSnapshot", incomplete}}), "usage"),
      without(with({{"costSnapshot", {{"version", 0}}}, {"costViewBasis", "old"}}), "startedAtMs"),
      json::array(),
  };
  int shown_as_is = 0;
  for (const json &c : cases) {
    json by_table = c;
    json by_rule = c;
    // Narrows the table to the requested model. The member helpers are used because the array case
    // has no "request" to index.
    const json narrowed = table.narrowed_to(base::json_text_member(base::json_member_or_null(c, "request"), "model"));
    const json summary = record_cost_summary(table, by_table);
    EXPECT_EQ(summary, record_cost_summary(narrowed, by_rule)) << c;
    // The slower route, which builds the whole priced view first and summarises it afterwards,
    // serves as the reference for the direct one.
    EXPECT_EQ(summary, trace_record_summary(record_cost_view(narrowed, c))) << c;
    EXPECT_EQ(by_table, c) << "the record is left as it was";
    EXPECT_EQ(by_rule, c) << "the record is left as it was";
    // Said to show the record as it stands exactly when it is the record's own summary.
    const bool as_is = cost_summary_shows_record(summary, c);
    EXPECT_EQ(as_is, summary == trace_record_summary(c)) << c;
    shown_as_is += as_is ? 1 : 0;
  }
  // Both outcomes must occur among the cases; otherwise a cost_summary_shows_record that gave one
  // constant answer might go unnoticed.
  EXPECT_GT(shown_as_is, 0);
  EXPECT_LT(shown_as_is, static_cast<int>(std::size(cases)));
}

TEST(BillingTime, CompletionTimeWhenTheRuleSaysSo) {
  json peak_rule = rule({{"input", 1},
                         {"output", 1},
                         {"billingTime", "completedAt"},
                         {"peak", {{"peakWindowsUtc", {{0, 8}}}, {"offPeakMultiplier", 0.5}}}});
  // The request starts at 07:00, inside the peak window, and completes at 09:00, outside it.
  // Billing by completion therefore halves the cost of 1.0.
  json r = record(usage({{"inputUncachedTokens", 1000000}}),
                  {{"startedAtMs", wednesday_at(7)}, {"completedAt", "2026-12-09T09:00:00Z"}});
  json snapshot = compute_cost_snapshot(json::array({peak_rule}), r);
  EXPECT_EQ(snapshot["billingAtMs"], wednesday_at(9));
  EXPECT_EQ(snapshot["costUsd"], 0.5);
}

TEST(NextStaleSummary, YieldsPathsOfOutdatedCaches) {
  json current_row = {{"version", 1}, {"costComplete", true}, {"priceRule", nullptr}};
  // Row "a" is current. "b" has an older usage version, and "c" has current versions but a native
  // usage row without cost members. The last row is outdated too, but it has no path to yield.
  json summaries = json::array({
      {{"jsonlPath", "a"},
       {"usageNormalizationVersion", 2},
       {"costSnapshotVersion", 1},
       {"nativeUsage", {current_row}}},
      {{"jsonlPath", "b"}, {"usageNormalizationVersion", 1}, {"costSnapshotVersion", 1}},
      {{"jsonlPath", "c"},
       {"usageNormalizationVersion", 2},
       {"costSnapshotVersion", 1},
       {"nativeUsage", {{{"version", 1}}}}},
      {{"usageNormalizationVersion", 1}},
  });
  // The position is carried from call to call, so each search resumes after the last hit;
  // resetting it would yield "b" again.
  std::size_t position = 0;
  EXPECT_EQ(next_stale_summary(summaries, position), "b");
  EXPECT_EQ(next_stale_summary(summaries, position), "c");
  EXPECT_EQ(next_stale_summary(summaries, position), std::nullopt);
}

}  // namespace
}  // namespace tessary::trace
