/*
 * Checks how usage and cost figures from single trace records are summed into one JSON entry per
 * model, and how a few smaller helpers treat odd input. Raw usage goes through `usage_of` into its
 * normalised form, `record_with` wraps that as a trace record, and `add_usage_totals` adds the
 * record to the entry named by its model. Each accumulating test owns the JSON it fills, and
 * within a test the order of the adds matters, because gaps seen earlier stay marked in the entry.
 * The remaining tests cover cache-hit sums, the usage of a stream, price overrides and hex
 * strings.
 */
#include "trace/record/trace_usage.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dialects/normalised_usage.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// The normalised form of an answer's usage object.
json usage_of(const json &usage, const char *dialect, const json &request_body = json::object()) {
  // The extractor takes a whole answer, so the bare usage object is put back under "usage" first.
  return dialects::extract_usage(json{{"usage", usage}}, dialect, request_body);
}

// With a null `cost` the record gets no "costSnapshot" member at all, which makes it a record
// without a price rather than one priced at zero.
json record_with(const json &usage, const char *model = "m", json cost = nullptr) {
  json record = {{"request", {{"model", model}, {"apiType", "responses"}}}, {"usage", usage}};
  if (!cost.is_null()) record["costSnapshot"] = std::move(cost);
  return record;
}

TEST(AddUsageTotals, SumsFiguresAndCountsKnownGroups) {
  json by_model;
  json first = usage_of({{"prompt_tokens", 100},
                         {"completion_tokens", 20},
                         {"total_tokens", 120},
                         {"prompt_tokens_details", {{"cached_tokens", 30}}}},
                        "chat-completions");
  add_usage_totals(by_model, record_with(first, "m", {{"knownCostUsd", 0.5}, {"costComplete", true}}));
  add_usage_totals(by_model, record_with(first, "m", {{"knownCostUsd", 0.25}, {"costComplete", true}}));
  const json &e = by_model["m"];
  EXPECT_EQ(e["version"], 2);
  EXPECT_EQ(e["apiType"], "responses");
  // The 100 prompt tokens include the 30 cached ones, so each record adds 70 here and the full 100
  // to "inputTotal".
  EXPECT_EQ(e["input"], 140);
  EXPECT_EQ(e["inputTotal"], 200);
  EXPECT_EQ(e["output"], 40);
  EXPECT_EQ(e["cacheRead"], 60);
  EXPECT_EQ(e["cacheCreation"], 0);
  EXPECT_EQ(e["total"], 240);
  EXPECT_EQ(e["inputTotalComplete"], true);
  // "cacheWrite" counts as known twice although the usage never mentions it: in this dialect a
  // missing cache write is a known 0, whereas in "responses" it is a gap.
  EXPECT_EQ(e["knownFieldCounts"],
            json({{"input", 2}, {"cacheRead", 2}, {"cacheWrite", 2}, {"output", 2}, {"total", 2}}));
  EXPECT_DOUBLE_EQ(e["capturedCost"]["cost"].get<double>(), 0.75);
  EXPECT_EQ(e["capturedCost"]["complete"], true);
  EXPECT_EQ(e["reasoningComplete"], false);  // output 20 without a reasoning figure
  EXPECT_FALSE(e.contains("reasoning"));
  EXPECT_EQ(e["incompleteFields"], json::array());
}

TEST(AddUsageTotals, CapturedCostKeepsOnlyItsTwoMembers) {
  // Whatever a model's "capturedCost" held, it ends as {"complete", "cost"}: the sum so
  // far (none counts as nothing) and whether every record was priced completely.
  const json priced = {{"knownCostUsd", 0.25}, {"costComplete", true}};
  struct Case {
    // Null stands for an entry without any "capturedCost", not for one that holds null.
    json held;
    json snapshot;
    json expected;
  };
  // An absent "capturedCost" starts out complete, but one that is present without a "complete"
  // member, or is no object, counts as incomplete. An unpriced part leaves the sum alone: 1.0 with
  // a snapshot lacking "knownCostUsd" stays 1.0, and with no cost on either side the sum stays
  // null instead of becoming 0.
  const std::vector<Case> cases = {
      {json(nullptr), priced, {{"complete", true}, {"cost", 0.25}}},
      {{{"cost", 1.0}, {"complete", true}}, priced, {{"complete", true}, {"cost", 1.25}}},
      {{{"cost", 1.0}, {"complete", false}}, priced, {{"complete", false}, {"cost", 1.25}}},
      {{{"cost", nullptr}, {"complete", true}}, {{"costComplete", true}}, {{"complete", true}, {"cost", nullptr}}},
      {{{"cost", 1.0}, {"complete", true}}, {{"costComplete", false}}, {{"complete", false}, {"cost", 1.0}}},
      {{{"cost", 1.0}, {"complete", true}, {"note", "kept?"}}, priced, {{"complete", true}, {"cost", 1.25}}},
      {{{"cost", 1.0}}, priced, {{"complete", false}, {"cost", 1.25}}},
      {{{"complete", true}, {"costUsd", 3}}, priced, {{"complete", true}, {"cost", 0.25}}},
      {"odd", priced, {{"complete", false}, {"cost", 0.25}}},
      {json::array({1, 2}), nullptr, {{"complete", false}, {"cost", nullptr}}},
  };
  for (const Case &c : cases) {
    // The model already has an entry, so the held cost is merged into it instead of a new entry
    // being started.
    json by_model = {{"m", {{"input", 0}}}};
    if (!c.held.is_null()) by_model["m"]["capturedCost"] = c.held;
    add_usage_totals(by_model, record_with(json::object(), "m", c.snapshot));
    EXPECT_EQ(by_model["m"]["capturedCost"], c.expected) << c.held.dump();
  }
}

TEST(AddUsageTotals, GapsAreRecordedForGood) {
  json by_model;
  // An empty answer yields a usage in which all five figures are unknown.
  json gap = dialects::extract_usage_default(json::object(), "responses");
  add_usage_totals(by_model, record_with(gap));
  json full = usage_of({{"input_tokens", 5}, {"output_tokens", 0}}, "chat-completions");
  add_usage_totals(by_model, record_with(full, "m", {{"costComplete", true}, {"knownCostUsd", 1}}));
  const json &e = by_model["m"];
  EXPECT_EQ(e["incompleteFields"], json({"input", "cacheRead", "cacheWrite", "output", "total"}));
  EXPECT_EQ(e["inputTotalComplete"], false);
  EXPECT_EQ(e["knownFieldCounts"]["input"], 1);
  // The first record had no snapshot, so completeness is lost, yet the sum still carries the 1
  // known from the second.
  EXPECT_EQ(e["capturedCost"]["complete"], false);
  EXPECT_EQ(e["capturedCost"]["cost"], 1.0);
  // Output 0 without a reasoning figure counts as complete, but an earlier false stays.
  EXPECT_EQ(e["reasoningComplete"], false);

  // The same full record alone gives true, which shows that the false above comes from the earlier
  // gap.
  json fresh;
  add_usage_totals(fresh, record_with(full));
  EXPECT_EQ(fresh["m"]["reasoningComplete"], true);
  EXPECT_TRUE(fresh["m"]["capturedCost"]["cost"].is_null());
}

TEST(AddUsageTotals, InputTotalIsIncompleteOnlyWhenACacheExclusiveRecordHasCacheGaps) {
  // Both records know their total input; only the cache-exclusive one misses a cache
  // figure that its total input would include.
  json inclusive_gap = usage_of(
      {{"input_tokens", 100}, {"output_tokens", 10}, {"input_tokens_details", {{"cached_tokens", 40}}}}, "responses");
  ASSERT_EQ(inclusive_gap["incompleteFields"], json({"cacheWrite"}));
  ASSERT_EQ(inclusive_gap["inputTotalTokens"], 100);
  // The separate cache read figure makes this usage cache-exclusive even in the "responses"
  // dialect, so the total is 100 + 5. The text "n/a" is no number and leaves the cache write
  // unknown.
  json exclusive_gap = usage_of({{"input_tokens", 100},
                                 {"output_tokens", 10},
                                 {"cache_read_input_tokens", 5},
                                 {"cache_creation_input_tokens", "n/a"}},
                                "responses");
  ASSERT_EQ(exclusive_gap["incompleteFields"], json({"cacheWrite"}));
  ASSERT_EQ(exclusive_gap["inputIncludesCache"], false);
  ASSERT_EQ(exclusive_gap["inputTotalTokens"], 105);
  json complete_exclusive = usage_of(
      {{"input_tokens", 7}, {"output_tokens", 1}, {"cache_read_input_tokens", 0}, {"cache_creation_input_tokens", 0}},
      "messages");
  ASSERT_EQ(complete_exclusive["incompleteFields"], json::array());

  json by_model;
  add_usage_totals(by_model, record_with(inclusive_gap, "inclusive"));
  EXPECT_EQ(by_model["inclusive"]["inputTotalComplete"], true);
  // A complete cache-exclusive record after it: the entry still lists the cache gap.
  add_usage_totals(by_model, record_with(complete_exclusive, "inclusive"));
  // The new record has no gap of its own; the flag falls because its kind is judged together with
  // the "cacheWrite" gap left by the record before it.
  EXPECT_EQ(by_model["inclusive"]["inputTotalComplete"], false);

  add_usage_totals(by_model, record_with(exclusive_gap, "exclusive"));
  EXPECT_EQ(by_model["exclusive"]["inputTotalComplete"], false);
  EXPECT_EQ(by_model["exclusive"]["inputTotal"], 105);
  // Once incomplete, always incomplete.
  add_usage_totals(by_model, record_with(inclusive_gap, "exclusive"));
  EXPECT_EQ(by_model["exclusive"]["inputTotalComplete"], false);
}

TEST(AddUsageTotals, OlderEntryGetsCountsFromItsSums) {
  json by_model = {
      {"m", {{"input", 10}, {"output", 0}, {"cacheRead", 0}, {"total", 3}, {"incompleteFields", {"cacheRead"}}}}};
  json usage = usage_of({{"input_tokens", 1}, {"output_tokens", 1}, {"cache_creation_input_tokens", 2}}, "messages");
  add_usage_totals(by_model, record_with(usage));
  const json &e = by_model["m"];
  EXPECT_EQ(e["inputTotalComplete"], false);  // older entry without "inputTotal"
  // A sum that is present counts as a known record even at 0, so "output" reaches 2. The older
  // entry has no cache write sum, so there only the new record counts.
  EXPECT_EQ(e["knownFieldCounts"],
            json({{"input", 2}, {"cacheRead", 1}, {"cacheWrite", 1}, {"output", 2}, {"total", 2}}));
  EXPECT_EQ(e["cacheCreation5m"], 2);
}

TEST(AddUsageTotals, LifetimeAndReasoningSumsAppearOnlyOnceReported) {
  json by_model;
  json plain = usage_of({{"input_tokens", 1}, {"output_tokens", 1}}, "chat-completions");
  add_usage_totals(by_model, record_with(plain));
  EXPECT_FALSE(by_model["m"].contains("cacheCreation5m"));
  json with_ttl = usage_of({{"input_tokens", 1},
                            {"output_tokens", 4},
                            {"cache_creation_input_tokens", 7},
                            {"output_tokens_details", {{"thinking_tokens", 2}}}},
                           "messages", json::object());
  add_usage_totals(by_model, record_with(with_ttl));
  add_usage_totals(by_model, record_with(plain));
  // Without a split by lifetime, and with an empty request body, all 7 written tokens go to the
  // five-minute sum. The plain record added afterwards leaves these sums as they are.
  EXPECT_EQ(by_model["m"]["cacheCreation5m"], 7);
  EXPECT_EQ(by_model["m"]["cacheCreation1h"], 0);
  EXPECT_EQ(by_model["m"]["reasoning"], 2);
}

TEST(AddUsageTotals, InvalidLifetimeSplitIsListed) {
  json by_model;
  // The split adds up to 50 + 60 = 110 against 100 written, so it is listed as invalid, while the
  // cache write figure itself still counts as known.
  json usage = usage_of({{"input_tokens", 1},
                         {"output_tokens", 1},
                         {"cache_creation_input_tokens", 100},
                         {"cache_creation", {{"ephemeral_5m_input_tokens", 50}, {"ephemeral_1h_input_tokens", 60}}}},
                        "messages");
  add_usage_totals(by_model, record_with(usage));
  EXPECT_EQ(by_model["m"]["invalidFields"], json({"cacheWriteTtl"}));
  EXPECT_EQ(by_model["m"]["knownFieldCounts"]["cacheWrite"], 1);
}

TEST(AddCacheHitUsage, CountsTrustworthyRequestsOnly) {
  json hits;
  json inclusive =
      usage_of({{"prompt_tokens", 100}, {"completion_tokens", 1}, {"prompt_tokens_details", {{"cached_tokens", 30}}}},
               "responses");  // cache write unknown, but inclusive
  add_cache_hit_usage(hits, inclusive);
  json exclusive_gap = usage_of({{"input_tokens", 10}, {"cache_read_input_tokens", 5}}, "responses");
  // Set by hand so that the missing cache write leaves the total input uncertain, which excludes
  // the request.
  exclusive_gap["inputIncludesCache"] = false;
  add_cache_hit_usage(hits, exclusive_gap);
  add_cache_hit_usage(hits, dialects::extract_usage_default(json::object(), "responses"));
  // Excluded requests are counted but add no tokens: the 10 and 5 of the second one appear in
  // neither sum.
  EXPECT_EQ(hits, json({{"inputTokens", 100}, {"cacheReadTokens", 30}, {"knownRequests", 1}, {"excludedRequests", 2}}));
}

TEST(LastStreamUsage, TakesTheLastEventWithUsage) {
  // Seen from the end, the fourth event has no usage, and the third has a "response" whose usage
  // is null, which hides the usage beside it. The second event therefore supplies the result.
  json events = json::array({
      {{"json", {{"usage", {{"a", 1}}}}}},
      {{"json", {{"response", {{"usage", {{"b", 2}}}}}}}},
      {{"json", {{"response", {{"usage", nullptr}}}, {"usage", {{"c", 3}}}}}},
      {{"json", {{"type", "x"}}}},
  });
  EXPECT_EQ(last_stream_usage(events), json({{"b", 2}}));
  EXPECT_EQ(last_stream_usage(json::array()), std::nullopt);
  EXPECT_EQ(last_stream_usage(json("x")), std::nullopt);
}

TEST(NumberWithOverride, NumericTierMemberWinsOverTheRule) {
  json rule = {{"input", 2}, {"output", "x"}};
  json tier = {{"input", 1.5}, {"output", 3}};
  EXPECT_EQ(number_with_override(&tier, rule, "input"), 1.5);
  EXPECT_EQ(number_with_override(nullptr, rule, "input"), 2.0);
  // A rule member that is not a number gives no value, rather than a price of 0.
  EXPECT_EQ(number_with_override(nullptr, rule, "output"), std::nullopt);
  json bad_tier = {{"input", "cheap"}};
  // A tier member that is not a number is passed over, and the rule's 2 applies.
  EXPECT_EQ(number_with_override(&bad_tier, rule, "input"), 2.0);
}

TEST(IsLowerHexString, ChecksLengthAndAlphabet) {
  EXPECT_TRUE(is_lower_hex_string("0123456789abcdef", 16));
  EXPECT_FALSE(is_lower_hex_string("0123456789ABCDEF", 16));
  // The letters are valid, but the length must match exactly: three characters are not four.
  EXPECT_FALSE(is_lower_hex_string("abc", 4));
  EXPECT_FALSE(is_lower_hex_string("abg", 3));
}

}  // namespace
}  // namespace tessary::trace
