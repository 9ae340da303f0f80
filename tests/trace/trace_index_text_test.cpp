#include "trace/trace_index_text.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// Prompts of a few lengths: a long history of entries each as long as its number
// would be hundreds of megabytes of text to serialise and compare.
json entry(int n) {
  return {{"id", "session-" + std::to_string(n)},
          {"firstPrompt", "line one\nline \"two\"\t\u00e9" + std::string(static_cast<std::size_t>(n % 61), 'x')},
          {"traceCount", n},
          {"usageByModel", {{"gpt-5", {{"capturedCost", {{"complete", true}, {"cost", 0.25 * n}}}}}}},
          {"hidden", false},
          {"auxiliaryCounts", json::object()},
          {"tags", json::array()}};
}

json index_of(int sessions) {
  json index = {{"sessions", json::array()}, {"version", 1}, {"usageResetAt", 5}};
  for (int i = 0; i < sessions; ++i) index["sessions"].push_back(entry(i));
  return index;
}

// Each step edits the index the way some part of the store might, and the text built
// with the cache of the steps before must still be the whole serialisation.
TEST(TraceIndexText, MatchesAWholeSerialisationAfterEveryKindOfEdit) {
  struct Step {
    const char *name;
    std::function<void(json &)> edit;
  };
  const std::vector<Step> steps = {
      {"unchanged", [](json &) {}},
      {"a count grows", [](json &i) { i["sessions"][1]["traceCount"] = 2; }},
      {"an integer becomes the same float", [](json &i) { i["sessions"][1]["traceCount"] = 2.0; }},
      {"zero becomes negative zero",
       [](json &i) { i["sessions"][0]["usageByModel"]["gpt-5"]["capturedCost"]["cost"] = -0.0; }},
      {"signed becomes unsigned", [](json &i) { i["sessions"][2]["traceCount"] = 2u; }},
      {"a member is added", [](json &i) { i["sessions"][2]["title"] = "t"; }},
      {"a member is removed", [](json &i) { i["sessions"][2].erase("hidden"); }},
      {"a nested member is renamed",
       [](json &i) {
         auto &models = i["sessions"][0]["usageByModel"];
         models["gpt-5-mini"] = models["gpt-5"];
         models.erase("gpt-5");
       }},
      {"a session is appended", [](json &i) { i["sessions"].push_back(entry(7)); }},
      {"the first session is deleted", [](json &i) { i["sessions"].erase(0); }},
      {"a session that is not an object", [](json &i) { i["sessions"].push_back(nullptr); }},
      {"invalid UTF-8 in a prompt",
       [](json &i) {
         i["sessions"][0]["firstPrompt"] = std::string(
             "a\xff"
             "b");
       }},
      {"a top-level member changes",
       [](json &i) {
         i["usageOnly"] = {{"summaries", json::array({1, 2})}};
       }},
      {"every session is deleted", [](json &i) { i["sessions"] = json::array(); }},
      {"sessions come back", [](json &i) { i["sessions"] = index_of(3)["sessions"]; }},
      {"sessions is no longer an array", [](json &i) { i["sessions"] = json::object(); }},
      {"sessions again", [](json &i) { i["sessions"] = index_of(4)["sessions"]; }},
  };
  json index = index_of(4);
  IndexTextCache cache;
  ASSERT_EQ(trace_index_text(index, cache), base::stored_json(index));
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    step.edit(index);
    EXPECT_EQ(trace_index_text(index, cache), base::stored_json(index));
  }
}

TEST(TraceIndexText, IdenticalMeansTheSameText) {
  const std::vector<std::pair<json, json>> different = {
      {1, 1.0},
      {0.0, -0.0},
      {json::object({{"a", 1}}), json::object({{"b", 1}})},
      {json::array({1, 2}), json::array({2, 1})},
      {"a", "b"},
      {nullptr, false},
      {json::array(), json::object()},
  };
  for (const auto &[a, b] : different) {
    EXPECT_FALSE(identical_json(a, b)) << a.dump() << " " << b.dump();
    EXPECT_TRUE(identical_json(a, a)) << a.dump();
    EXPECT_NE(json_fingerprint(a), json_fingerprint(b)) << a.dump() << " " << b.dump();
    EXPECT_EQ(json_fingerprint(a), json_fingerprint(json(a))) << a.dump();
  }
  EXPECT_TRUE(identical_json(index_of(3), index_of(3)));
  EXPECT_EQ(json_fingerprint(index_of(3)), json_fingerprint(index_of(3)));
  // Where a value ends is part of it: ["ab", ""] and ["a", "b"] are different lists.
  EXPECT_NE(json_fingerprint(json::array({"ab", ""})), json_fingerprint(json::array({"a", "b"})));
  EXPECT_NE(json_fingerprint(json::array({json::array({1}), 2})), json_fingerprint(json::array({json::array({1, 2})})));
}

// However long the history, a save after one session changed serialises that session
// alone, and the cache holds each entry's text and fingerprint, not a copy of it.
TEST(TraceIndexText, OneChangedSessionIsSerialisedAloneInALongHistory) {
  json index = index_of(20000);
  IndexTextCache cache;
  ASSERT_EQ(trace_index_text(index, cache), base::stored_json(index));
  EXPECT_EQ(cache.last_serialised, 20000u);
  index["sessions"][12345]["traceCount"] = 99;
  EXPECT_EQ(trace_index_text(index, cache), base::stored_json(index));
  EXPECT_EQ(cache.last_serialised, 1u);
  index["sessions"].push_back(entry(3));
  EXPECT_EQ(trace_index_text(index, cache), base::stored_json(index));
  EXPECT_EQ(cache.last_serialised, 1u);
  static_assert(sizeof(IndexTextCache::Entry) == sizeof(JsonFingerprint) + sizeof(std::string));
}

}  // namespace
}  // namespace tessary::trace
