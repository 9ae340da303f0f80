#include "trace/files/trace_index_text.hpp"

#include <functional>
#include <string>
#include <string_view>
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

// Each step edits the index the way some part of the store might: an edit that changes
// the text is never taken for identical, nor given the same fingerprint.
TEST(TraceIndexText, EveryKindOfEditIsTold) {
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
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    const json before = index;
    step.edit(index);
    const bool same_text = base::stored_json(before) == base::stored_json(index);
    const bool identical = identical_json(before, index);
    // Identical values always give the same text; a different text is never identical.
    EXPECT_TRUE(!identical || same_text);
    if (!same_text) {
      EXPECT_NE(json_fingerprint(before), json_fingerprint(index));
    }
    if (!same_text) {
      EXPECT_FALSE(identical);
    }
    if (std::string_view(step.name) == "unchanged") {
      EXPECT_TRUE(identical);
    }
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

}  // namespace
}  // namespace tessary::trace
