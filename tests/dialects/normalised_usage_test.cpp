/*
 * Checks how the token usage of an upstream answer is brought to one set of figures, whatever
 * protocol and spelling it came in. Single values are read by token_count, first_token_count
 * chooses between spellings, and extract_usage combines them by the habits of the dialect and the
 * request body. Besides the figures, the result lists which fields are incomplete, derived,
 * invalid or filled with a default, and most tests check those lists together with the numbers. A
 * figure that cannot be proven stays null, because zero would claim that nothing was used. The
 * last tests cover the typed form of the same figures and the query for known groups.
 */
#include "dialects/normalised_usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Wraps a bare usage object into an answer. The body is the request body and matters for the cache
// lifetime test; the other callers leave it as an empty object.
json usage_of(const json &usage, const char *dialect, const json &body = json::object()) {
  return extract_usage(json{{"usage", usage}}, dialect, body);
}

// Doubles hold integers exactly below 2^53, so 9007199254740991 is the largest accepted value and
// 9007199254740992 is refused, both as number and as text.
TEST(TokenCount, AcceptsOnlyExactNonNegativeIntegersBelowTwoToThe53) {
  struct Case {
    json value;
    std::optional<std::uint64_t> expected;
  };
  // Text may have surrounding blanks but must otherwise be digits alone, which rules out signs and
  // 1e3. A floating value passes when it is whole, such as 3.0. The 26-digit text would not fit 64
  // bits and must be refused rather than wrap around. Booleans and null are no counts.
  const Case cases[] = {
      {42, 42},
      {json(" 42 "), 42},
      {json("\t7\n"), 7},
      {0, 0},
      {json(3.0), 3},
      {-1, std::nullopt},
      {4.5, std::nullopt},
      {9007199254740992ULL, std::nullopt},
      {9007199254740991ULL, 9007199254740991ULL},
      {json("9007199254740992"), std::nullopt},
      {json("99999999999999999999999999"), std::nullopt},
      {json(""), std::nullopt},
      {json("  "), std::nullopt},
      {json("+5"), std::nullopt},
      {json("-5"), std::nullopt},
      {json("1e3"), std::nullopt},
      {json("12a"), std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(token_count(c.value), c.expected) << c.value.dump();
  }
}

// Upstreams may fill an unused spelling with 0, so a zero is kept as a fallback while the search
// goes on for a non-zero value. Null pointers and unreadable values are skipped, and without a
// single readable value the result is empty, not 0.
TEST(FirstTokenCount, LaterNonZeroSpellingWinsOverEarlierZero) {
  json zero = 0, fifteen = 15, text = "x";
  EXPECT_EQ(first_token_count({&zero, &fifteen}), 15u);
  EXPECT_EQ(first_token_count({&text, &zero, nullptr}), 0u);
  EXPECT_EQ(first_token_count({&text, nullptr}), std::nullopt);
  EXPECT_EQ(first_token_count({}), std::nullopt);
}

// Chat counts cached tokens inside prompt_tokens, so the uncached part is 100 - 30 = 70 and the
// input total remains 100. The absent cache write becomes 0 and is listed in optionalDefaults,
// which tells an assumed zero from a reported one.
TEST(ExtractUsage, ChatUsageWithCachedDetailsDefaultsCacheWritesToZero) {
  json u = usage_of({{"prompt_tokens", 100},
                     {"completion_tokens", 20},
                     {"total_tokens", 120},
                     {"prompt_tokens_details", {{"cached_tokens", 30}}}},
                    "chat-completions");
  EXPECT_EQ(u["inputTokens"], 100);
  EXPECT_EQ(u["inputUncachedTokens"], 70);
  EXPECT_EQ(u["inputTotalTokens"], 100);
  EXPECT_EQ(u["cacheReadTokens"], 30);
  EXPECT_EQ(u["cacheCreationTokens"], 0);
  EXPECT_EQ(u["optionalDefaults"], json({"cacheWrite"}));
  EXPECT_EQ(u["inputIncludesCache"], true);
  EXPECT_EQ(u["incompleteFields"], json::array());
  EXPECT_EQ(u["totalTokens"], 120);
  EXPECT_FALSE(u.contains("derivedFields"));
  EXPECT_FALSE(u.contains("invalidFields"));
}

// In Messages the cache figures come on top of input_tokens: 10 + 5 + 7 = 22 input, and with 3
// output tokens 25 in total. The upstream gave no lifetimes, so all 7 written tokens count as
// five-minute ones, marked as derived from the request.
TEST(ExtractUsage, MessagesCacheWritesAreFiveMinuteUnlessOneHourWasRequested) {
  json usage = {
      {"input_tokens", 10}, {"cache_read_input_tokens", 5}, {"cache_creation_input_tokens", 7}, {"output_tokens", 3}};
  json plain_body = {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  json u = usage_of(usage, "messages", plain_body);
  EXPECT_EQ(u["inputUncachedTokens"], 10);
  EXPECT_EQ(u["inputTotalTokens"], 22);
  EXPECT_EQ(u["totalTokens"], 25);
  EXPECT_EQ(u["cacheCreation5mTokens"], 7);
  EXPECT_EQ(u["cacheCreation1hTokens"], 0);
  EXPECT_EQ(u["derivedFields"], json({"cacheWriteTtl"}));
  EXPECT_EQ(u["inputIncludesCache"], false);

  // Without the request body there is no evidence for a lifetime, so both shares stay unknown
  // although the sum of 7 is reported.
  json without_body = extract_usage_default(json{{"usage", usage}}, "messages");
  EXPECT_TRUE(without_body["cacheCreation5mTokens"].is_null());
  EXPECT_TRUE(without_body["cacheCreation1hTokens"].is_null());
  EXPECT_FALSE(without_body.contains("derivedFields"));

  json hour_body = {
      {"system",
       json::array({{{"type", "text"}, {"text", "s"}, {"cache_control", {{"type", "ephemeral"}, {"ttl", "1h"}}}}})}};
  // One request for a one-hour cache is enough to make the split uncertain, since the same body
  // could also write five-minute entries.
  json hour = usage_of(usage, "messages", hour_body);
  EXPECT_TRUE(hour["cacheCreation5mTokens"].is_null());
  EXPECT_FALSE(hour.contains("derivedFields"));
}

// Whole objects are compared, so no figure may appear, not even as null. A null usage, an absent
// one and an answer that is plain text all lead to the same result without an exception.
TEST(ExtractUsage, MissingOrNonObjectUsageYieldsOnlyTheFiveGaps) {
  const json expected = {{"incompleteFields", {"input", "cacheRead", "cacheWrite", "output", "total"}}};
  EXPECT_EQ(extract_usage_default(json{{"usage", nullptr}}, "responses"), expected);
  EXPECT_EQ(extract_usage_default(json::object(), "chat-completions"), expected);
  EXPECT_EQ(extract_usage_default(json("text"), "messages"), expected);
}

// Applies the reading rules to a full usage object: padded text is accepted, and prompt_tokens 15
// wins over input_tokens 0.
TEST(ExtractUsage, StringAndZeroSpellings) {
  json u = usage_of({{"input_tokens", " 42 "}, {"output_tokens", 1}}, "chat-completions");
  EXPECT_EQ(u["inputTokens"], 42);
  json v = usage_of({{"input_tokens", 0}, {"prompt_tokens", 15}, {"output_tokens", 1}}, "chat-completions");
  EXPECT_EQ(v["inputTokens"], 15);
  // Input is listed first among the incomplete fields, which is why index 0 is checked. is_null
  // also holds for an absent key, because operator[] on a non-const object inserts null for it.
  for (json bad : {json(-1), json(4.5), json(9007199254740992ULL), json("-3"), json("1e2")}) {
    json w = usage_of({{"input_tokens", bad}, {"output_tokens", 1}}, "chat-completions");
    EXPECT_TRUE(w["inputTokens"].is_null()) << bad.dump();
    EXPECT_EQ(w["incompleteFields"][0], "input") << bad.dump();
  }
}

// The mere presence of this member, even as null, marks a usage that counts cache tokens apart
// from the input. Without it the Responses dialect is read as including them.
TEST(ExtractUsage, NullCacheCreationMemberMakesUsageCacheExclusive) {
  json u = usage_of({{"input_tokens", 10}, {"output_tokens", 2}, {"cache_creation_tokens", nullptr}}, "responses");
  EXPECT_EQ(u["inputIncludesCache"], false);
}

// One known share completes the other: 100 written minus 40 one-hour tokens leaves 60 five-minute
// ones. This follows from reported numbers alone, so it is not marked as derived.
TEST(ExtractUsage, LifetimeSplitIsCompletedOrFlaggedInvalid) {
  json u = usage_of({{"input_tokens", 1},
                     {"output_tokens", 1},
                     {"cache_creation_input_tokens", 100},
                     {"cache_creation", {{"ephemeral_1h_input_tokens", 40}}}},
                    "messages");
  EXPECT_EQ(u["cacheCreation5mTokens"], 60);
  EXPECT_EQ(u["cacheCreation1hTokens"], 40);
  EXPECT_FALSE(u.contains("derivedFields"));
  EXPECT_FALSE(u.contains("invalidFields"));

  json v = usage_of({{"input_tokens", 1},
                     {"output_tokens", 1},
                     {"cache_creation_input_tokens", 100},
                     {"cache_creation", {{"ephemeral_5m_input_tokens", 50}, {"ephemeral_1h_input_tokens", 60}}}},
                    "messages");
  // Here the shares add up to 110 while 100 were reported. The contradiction is flagged instead of
  // trimming a share to fit.
  EXPECT_EQ(v["invalidFields"], json({"cacheWriteTtl"}));
}

// With no overall write figure, the two lifetimes supply it: 3 + 4 = 7, and the input total is 1 +
// 7 = 8.
TEST(ExtractUsage, CacheWriteFallsBackToSumOfLifetimes) {
  json u = usage_of({{"input_tokens", 1},
                     {"output_tokens", 1},
                     {"cache_creation", {{"ephemeral_5m_input_tokens", 3}, {"ephemeral_1h_input_tokens", 4}}}},
                    "messages");
  EXPECT_EQ(u["cacheCreationTokens"], 7);
  EXPECT_EQ(u["inputTotalTokens"], 8);
}

// Unlike Chat, the Responses dialect does not treat an absent write figure as zero, so it remains
// a gap. The uncached input is still worked out from the known read figure, 100 - 40 = 60.
TEST(ExtractUsage, ResponsesWithoutCacheWriteFigureLeavesCacheWriteUnknown) {
  json u = usage_of({{"input_tokens", 100},
                     {"output_tokens", 10},
                     {"total_tokens", 110},
                     {"input_tokens_details", {{"cached_tokens", 40}}}},
                    "responses");
  EXPECT_TRUE(u["cacheCreationTokens"].is_null());
  EXPECT_EQ(u["incompleteFields"], json({"cacheWrite"}));
  EXPECT_EQ(u["inputUncachedTokens"], 60);
  EXPECT_EQ(u["inputIncludesCache"], true);
  EXPECT_FALSE(u.contains("optionalDefaults"));
}

// Two equal billing elements add up to the usage above them: 60 + 60 = 120 input, 5 + 5 = 10
// output and 20 + 20 = 40 cached. As the details explain the whole usage and name no cache write,
// an absent write figure can be taken as 0. Each variant below changes one thing and loses that
// proof.
TEST(ExtractUsage, BillingDetailsProveAbsentCacheWritesOnlyWhenTheyAddUp) {
  json element = {{"x_billing_type", "response_api"},
                  {"input_tokens", 60},
                  {"output_tokens", 5},
                  {"prompt_tokens_details", {{"cached_tokens", 20}}}};
  json usage = {{"input_tokens", 120},
                {"output_tokens", 10},
                {"input_tokens_details", {{"cached_tokens", 40}}},
                {"x_details", {element, element}}};
  json u = usage_of(usage, "responses");
  EXPECT_EQ(u["cacheCreationTokens"], 0);
  EXPECT_EQ(u["optionalDefaults"], json({"cacheWrite"}));

  // The output now adds up to 5 + 6 = 11 instead of 10.
  json mismatched = usage;
  mismatched["x_details"][1]["output_tokens"] = 6;
  EXPECT_TRUE(usage_of(mismatched, "responses")["cacheCreationTokens"].is_null());

  // The proof demands real numbers, so "60" is refused here although token_count would read it.
  json string_figure = usage;
  string_figure["x_details"][0]["input_tokens"] = "60";
  EXPECT_TRUE(usage_of(string_figure, "responses")["cacheCreationTokens"].is_null());

  // Naming a write figure spoils the proof even when it is 0, because the argument rests on the
  // figure being absent.
  json named_write = usage;
  named_write["x_details"][0]["prompt_tokens_details"]["cache_write_tokens"] = 0;
  EXPECT_TRUE(usage_of(named_write, "responses")["cacheCreationTokens"].is_null());

  json other_type = usage;
  other_type["x_details"][0]["x_billing_type"] = "chat";
  EXPECT_TRUE(usage_of(other_type, "responses")["cacheCreationTokens"].is_null());

  // The unchanged usage proves nothing under another dialect name.
  EXPECT_TRUE(usage_of(usage, "gemini")["cacheCreationTokens"].is_null());
}

// The same cache read can be reported beside input_tokens and inside the details, with different
// numbers. The uncached column shows the effect of the choice: 100 - 30 = 70 where input includes
// the cache, but a plain 100 for Messages, where nothing is subtracted.
TEST(ExtractUsage, CacheReadLevelsThatDifferFollowTheDialectsHabit) {
  struct Case {
    const char *name;
    const char *dialect;
    json usage;
    std::uint64_t read;
    std::uint64_t uncached;
  };
  const Case cases[] = {
      // Cache-inclusive: the details level wins when known and non-zero.
      {"responses, both levels",
       "responses",
       {{"input_tokens", 100},
        {"output_tokens", 1},
        {"cached_tokens", 50},
        {"input_tokens_details", {{"cached_tokens", 30}}}},
       30,
       70},
      {"chat, both levels",
       "chat-completions",
       {{"prompt_tokens", 100},
        {"completion_tokens", 1},
        {"cache_read_input_tokens", 45},
        {"prompt_tokens_details", {{"cached_tokens", 20}}}},
       20,
       80},
      // A zero details figure gives way to a non-zero usage-level one.
      {"chat, zero details",
       "chat-completions",
       {{"prompt_tokens", 100},
        {"completion_tokens", 1},
        {"cached_tokens", 40},
        {"prompt_tokens_details", {{"cached_tokens", 0}}}},
       40,
       60},
      // Cache-exclusive: the usage level wins.
      {"messages, both levels",
       "messages",
       {{"input_tokens", 100},
        {"output_tokens", 1},
        {"cache_read_input_tokens", 25},
        {"cache_creation_input_tokens", 0},
        {"input_tokens_details", {{"cached_tokens", 9}}}},
       25,
       100},
  };
  for (const auto &c : cases) {
    json u = usage_of(c.usage, c.dialect);
    EXPECT_EQ(u["cacheReadTokens"], c.read) << c.name;
    EXPECT_EQ(u["inputUncachedTokens"], c.uncached) << c.name;
  }
}

TEST(ExtractUsage, NoOptionalDefaultsWithoutInputOrOutput) {
  // Only a total: nothing shows that the answer was read whole, so absent cache figures
  // stay unknown instead of becoming zero.
  json u = usage_of({{"total_tokens", 50}}, "chat-completions");
  EXPECT_TRUE(u["cacheReadTokens"].is_null());
  EXPECT_TRUE(u["cacheCreationTokens"].is_null());
  EXPECT_FALSE(u.contains("optionalDefaults"));
  // The total is absent from this list because it was reported; the other four fields are gaps.
  EXPECT_EQ(u["incompleteFields"], json({"input", "cacheRead", "cacheWrite", "output"}));
  EXPECT_EQ(u["totalTokens"], 50);
  // Output alone is enough.
  json output_only = usage_of({{"completion_tokens", 5}}, "messages");
  EXPECT_EQ(output_only["optionalDefaults"], json({"cacheRead", "cacheWrite"}));
}

// A spelling that is present but unreadable shows that the upstream tried to report a figure, so
// assuming 0 would be wrong. No spelling of the write figure is present, and that one still gets
// its default.
TEST(ExtractUsage, CacheReadDefaultRefusedWhenASpellingHoldsGarbage) {
  json u = usage_of({{"prompt_tokens", 10}, {"completion_tokens", 2}, {"cached_tokens", "n/a"}}, "chat-completions");
  EXPECT_TRUE(u["cacheReadTokens"].is_null());
  EXPECT_EQ(u["incompleteFields"], json({"cacheRead"}));
  EXPECT_EQ(u["optionalDefaults"], json({"cacheWrite"}));
}

// When just one of input and output is absent, the total gives it: 120 - 20 = 100. The result is
// then complete, and derivedFields records where the figure came from.
TEST(ExtractUsage, MissingInputOrOutputIsDerivedFromTotal) {
  json u = usage_of({{"completion_tokens", 20}, {"total_tokens", 120}}, "chat-completions");
  EXPECT_EQ(u["inputTokens"], 100);
  EXPECT_EQ(u["derivedFields"], json({"input"}));
  EXPECT_EQ(u["incompleteFields"], json::array());

  // Where the cache is counted apart, its figures must be subtracted as well: 18 - (10 + 5 + 0) =
  // 3. Leaving them out would give 8.
  json exclusive = usage_of(
      {{"input_tokens", 10}, {"cache_read_input_tokens", 5}, {"cache_creation_input_tokens", 0}, {"total_tokens", 18}},
      "messages");
  EXPECT_EQ(exclusive["outputTokens"], 3);
  EXPECT_EQ(exclusive["derivedFields"], json({"output"}));

  // A total below its parts is not turned into a negative figure.
  json below = usage_of({{"input_tokens", 10}, {"total_tokens", 5}}, "chat-completions");
  EXPECT_TRUE(below["outputTokens"].is_null());
  EXPECT_FALSE(below.contains("derivedFields"));

  // A reported but unreadable input is not replaced by a derived one.
  json reported = usage_of({{"input_tokens", "?"}, {"output_tokens", 2}, {"total_tokens", 9}}, "chat-completions");
  EXPECT_TRUE(reported["inputTokens"].is_null());
}

// Subtracting 30 cached tokens from 10 would give a negative count, or wrap around in unsigned
// arithmetic. The uncached figure is therefore left unknown and input is listed as incomplete,
// while the reported total of 10 is kept.
TEST(ExtractUsage, InclusiveInputSmallerThanCacheLeavesUncachedUnknown) {
  json u =
      usage_of({{"prompt_tokens", 10}, {"completion_tokens", 1}, {"prompt_tokens_details", {{"cached_tokens", 30}}}},
               "chat-completions");
  EXPECT_TRUE(u["inputUncachedTokens"].is_null());
  EXPECT_EQ(u["inputTotalTokens"], 10);
  EXPECT_EQ(u["incompleteFields"], json({"input"}));
}

// Reasoning tokens are read as a part of the output and do not raise the total. The short spelling
// total is accepted like total_tokens.
TEST(ExtractUsage, ReasoningAndTotalSpellings) {
  json u = usage_of(
      {{"input_tokens", 1}, {"output_tokens", 9}, {"output_tokens_details", {{"reasoning_tokens", 4}}}, {"total", 10}},
      "responses");
  EXPECT_EQ(u["reasoningTokens"], 4);
  EXPECT_EQ(u["totalTokens"], 10);
}

// A ttl of 1h counts when it sits directly in a cache_control object, at whatever depth that
// object lies. A ttl elsewhere, a cache_control that is a string and texts that merely mention the
// words do not count.
TEST(RequestsOneHourCache, FindsTtlAnywhereInTheBody) {
  EXPECT_FALSE(requests_one_hour_cache(json{{"cache_control", {{"ttl", "5m"}}}}));
  EXPECT_TRUE(requests_one_hour_cache(json{{"cache_control", {{"ttl", "1h"}}}}));
  EXPECT_TRUE(requests_one_hour_cache(json{{"messages", {{{"content", {{{"cache_control", {{"ttl", "1h"}}}}}}}}}}));
  EXPECT_FALSE(requests_one_hour_cache(json{{"ttl", "1h"}}));
  EXPECT_FALSE(requests_one_hour_cache(json{{"cache_control", "1h"}, {"text", "ttl 1h"}}));
  EXPECT_TRUE(requests_one_hour_cache(json{{"system", {{"x", {{"cache_control", {{"ttl", "1h"}}}}}}}}));
  EXPECT_FALSE(requests_one_hour_cache(json("1h")));
  // Request bodies can be nested deeply, so the search has to get through 10000 levels without
  // exhausting the stack. Moving the value in each round avoids copying the growing structure.
  json deep = json{{"cache_control", {{"ttl", "1h"}}}};
  for (int i = 0; i < 10000; ++i) deep = json::array({std::move(deep)});
  EXPECT_TRUE(requests_one_hour_cache(deep));
}

// The figures hold what the normalised usage holds, member for member.
TEST(ExtractUsageFigures, HoldWhatTheNormalisedUsageHolds) {
  // The answers range from no usage at all to lifetimes, reasoning and numeric text. Each one is
  // read under every listed dialect, since the same members lead to different figures there.
  const json answers[] = {
      json::object(),
      {{"usage", "none"}},
      {{"usage",
        {{"prompt_tokens", 40}, {"completion_tokens", 9}, {"prompt_tokens_details", {{"cached_tokens", 30}}}}}},
      {{"usage",
        {{"input_tokens", 12},
         {"cache_read_input_tokens", 100},
         {"cache_creation", {{"ephemeral_5m_input_tokens", 20}, {"ephemeral_1h_input_tokens", 30}}},
         {"output_tokens", 7},
         {"output_tokens_details", {{"reasoning_tokens", 3}}}}}},
      {{"usage", {{"input_tokens", "5"}, {"total_tokens", 11}}}},
  };
  for (const char *dialect : {"chat-completions", "messages", "responses"}) {
    for (const json &answer : answers) {
      // Both forms are made from the same answer, so a change to one of them that is not carried
      // over to the other shows up as a difference.
      const json usage = extract_usage_default(answer, dialect);
      const UsageFigures figures = extract_usage_figures(answer, dialect);
      const std::pair<const char *, std::optional<std::uint64_t>> members[] = {
          {"inputTokens", figures.input_tokens},
          {"inputUncachedTokens", figures.input_uncached_tokens},
          {"inputTotalTokens", figures.input_total_tokens},
          {"outputTokens", figures.output_tokens},
          {"cacheReadTokens", figures.cache_read_tokens},
          {"cacheCreationTokens", figures.cache_creation_tokens},
          {"cacheCreation5mTokens", figures.cache_creation_5m_tokens},
          {"cacheCreation1hTokens", figures.cache_creation_1h_tokens},
          {"reasoningTokens", figures.reasoning_tokens},
          {"totalTokens", figures.total_tokens},
      };
      for (const auto &[name, figure] : members) {
        // An empty figure matches both an absent key and a null member. The check with contains is
        // required because operator[] on a const object must not be used with an absent key.
        const json expected = usage.contains(name) ? usage[name] : json(nullptr);
        EXPECT_EQ(figure ? json(*figure) : json(nullptr), expected) << dialect << " " << answer << " " << name;
      }
    }
  }
}

// A group is known when its name is in neither list and its figure is a valid count. Input passes,
// output fails because -1 is no count, and cacheRead fails through invalidFields although its
// value 3 is readable.
TEST(UsageGroups, KnownOnlyWhenNeitherIncompleteNorInvalid) {
  json usage = {{"inputUncachedTokens", 5},
                {"outputTokens", -1},
                {"cacheReadTokens", 3},
                {"incompleteFields", {"cacheWrite"}},
                {"invalidFields", {"cacheRead"}}};
  EXPECT_TRUE(usage_group_known(usage, "input", "inputUncachedTokens"));
  EXPECT_FALSE(usage_group_known(usage, "output", "outputTokens"));
  EXPECT_FALSE(usage_group_known(usage, "cacheRead", "cacheReadTokens"));
  EXPECT_TRUE(has_incomplete_field(usage, "cacheWrite"));
  // Without an incompleteFields list, no field counts as incomplete.
  EXPECT_FALSE(has_incomplete_field(json::object(), "cacheWrite"));
}

}  // namespace
}  // namespace tessary::dialects
