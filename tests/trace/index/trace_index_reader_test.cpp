/*
 * Checks the index reader that pulls the usage summaries out as texts while it parses, holding it
 * against the plain way of parsing the whole tree and moving the summaries out afterwards. Both
 * ways end in a Taken value, so the same input can be compared field by field. In the reader's way
 * the parsed index keeps placeholders, and take_usage_summaries later brings that index and the
 * separate list of texts together. A log is replayed between those two steps, and the last test
 * covers that order.
 */
#include "trace/state/trace_index_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "trace/index/trace_index_log.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/state/trace_store_state.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// Copies the texts out, because the callback is handed only a view. The list must also report that
// the walk from element 0 succeeded, so a failed read is not mistaken for a short list.
std::vector<std::string> list_texts(const UsageSummaryList &list) {
  std::vector<std::string> texts;
  EXPECT_TRUE(list.for_each_text(0, [&](std::string_view text) {
    texts.emplace_back(text);
    return true;
  }));
  return texts;
}

// What a store held after reading `text` as a whole tree and then moving the
// summaries out of it: the index without them, their texts, and whether it lists them.
struct Taken {
  json index;
  std::vector<std::string> summaries;
  bool listed = false;
};

// The reference path. The index is read back only after the summaries have been taken out of it,
// so Taken.index shows what is left behind.
Taken taken_from_tree(json index) {
  TraceStore store;
  store.index = std::move(index);
  take_usage_summaries(store);
  return {store.index, list_texts(store.usage_summaries), store.usage_summaries.listed()};
}

// The path under test. The list filled while reading must be handed over with the very index it
// was read from, since the two belong together. A failed read returns a marker string as the
// index, which matches none of the expected indexes and so shows up as a difference.
Taken taken_by_reader(std::string_view text) {
  UsageSummaryList read;
  auto parsed = read_trace_index_text(text, read);
  if (!parsed) return {json("not JSON"), {}, false};
  TraceStore store;
  store.index = std::move(*parsed);
  take_usage_summaries(store, std::move(read));
  return {store.index, list_texts(store.usage_summaries), store.usage_summaries.listed()};
}

TEST(TraceIndexReaderTest, ReadsEveryIndexShapeAsTheWholeTreeWould) {
  const std::vector<std::string> texts = {
      R"({"sessions": [{"id": "a", "summaries": [1, 2]}], "version": 1})",
      R"({"sessions": [], "usageOnly": {"legacy": [], "nativeUsage": [], "summaries": [
          {"source": "codex", "totalTokens": 12, "usageByModel": {"m": {"input": 1.5}}},
          {"source": "claude", "totalTokens": 3, "cacheHitUsage": {"inputTokens": 0}}]}, "version": 1})",
      // Elements that are not objects, nested arrays and empty containers.
      R"({"sessions": [], "usageOnly": {"summaries": [null, 7, -2, 1e3, "text", true, [], [[1], {"a": []}], {}]}})",
      // The later of repeated keys wins, in the section and at the top.
      R"({"sessions": [], "usageOnly": {"summaries": [{"a": 1}], "summaries": [{"b": 2}, {"c": 3}]}})",
      R"({"sessions": [], "usageOnly": {"summaries": [{"a": 1}]}, "usageOnly": {"summaries": [{"d": 4}]}})",
      R"({"sessions": [], "usageOnly": {"summaries": [{"a": 1}]}, "usageOnly": {"nativeUsage": []}})",
      R"({"sessions": [], "usageOnly": {"summaries": [{"a": 1}]}, "usageOnly": 5})",
      // A section whose summaries are no array, and one without any.
      R"({"sessions": [], "usageOnly": {"summaries": {"x": {"source": "codex"}}}})",
      R"({"sessions": [], "usageOnly": {"nativeUsage": [{"tokens": 5}]}})",
      // Only the top object's section is the index's.
      R"({"sessions": [{"usageOnly": {"summaries": [{"e": 5}]}}], "x": {"usageOnly": {"summaries": [1]}}})",
      R"([{"usageOnly": {"summaries": [1]}}])",
      "\xEF\xBB\xBF"
      R"({"sessions": [], "usageOnly": {"summaries": [{"f": 6}]}})",
      // Keys spelt with escapes.
      R"({"sessions": [], "usageOnly": {"summ\u0061ries": [{"g": 7}]}})",
      R"({"sessions": [], "usage\u004fnly": {"summaries": [{"h": 8}]}, "x": "summaries"})",
  };
  for (const std::string &text : texts) {
    auto tree = base::try_parse_json(text);
    // The tree parser must accept the text first; otherwise there would be no reference to compare
    // with.
    ASSERT_TRUE(tree) << text;
    Taken expected = taken_from_tree(*tree);
    Taken got = taken_by_reader(text);
    EXPECT_EQ(got.index, expected.index) << text;
    EXPECT_EQ(got.summaries, expected.summaries) << text;
    EXPECT_EQ(got.listed, expected.listed) << text;
  }
}

// The runs of 600 brackets are balanced, so it is their depth that gets them refused. The second
// run sits inside the summaries array, where elements are set aside as texts, and the depth limit
// has to hold there as well.
TEST(TraceIndexReaderTest, TextThatIsNotJsonOrTooDeepIsRefusedAsTheFastReaderRefusesIt) {
  const std::vector<std::string> texts = {
      "",
      "{",
      R"({"usageOnly": {"summaries": [{"a": 1}, ]}})",
      R"({"usageOnly": {"summaries": [{"a": 1}}})",
      R"({"a": 1} x)",
      std::string(600, '[') + std::string(600, ']'),
      R"({"usageOnly": {"summaries": [)" + std::string(600, '[') + std::string(600, ']') + "]}}"};
  for (const std::string &text : texts) {
    EXPECT_FALSE(base::try_parse_json(text)) << text;
    UsageSummaryList read;
    EXPECT_FALSE(read_trace_index_text(text, read)) << text;
    // Some texts break off after a complete summary such as {"a": 1}. What was gathered before the
    // error must not stay in the list.
    EXPECT_EQ(read.size(), 0u) << text;
  }
}

// The array in the index read keeps its length of 200, but its elements are placeholders and the
// contents live only in the list. Keeping the length keeps the positions that log lines refer to.
TEST(TraceIndexReaderTest, SummariesAreNotLeftAsTreesInTheIndexRead) {
  json index = {{"sessions", json::array()}, {"usageOnly", {{"summaries", json::array()}}}};
  for (int n = 0; n < 200; ++n) {
    index["usageOnly"]["summaries"].push_back({{"source", "codex"}, {"totalTokens", n}, {"usageByModel", {{"m", n}}}});
  }
  UsageSummaryList read;
  auto parsed = read_trace_index_text(base::stored_json(index), read);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(read.size(), 200u);
  const json &left = (*parsed)["usageOnly"]["summaries"];
  ASSERT_EQ(left.size(), 200u);
  for (const json &element : left) EXPECT_TRUE(is_summary_placeholder(element));
  // The index is written with stored_json, yet the text kept equals the wire_json form of the same
  // element. Element 7 has totalTokens 7, so a shift in position would show.
  EXPECT_EQ(list_texts(read)[7], base::wire_json(index["usageOnly"]["summaries"][7]));
}

// Log lines are applied to the index while it still holds placeholders, and the summaries are
// taken afterwards. Doing it the other way round would leave the log without the array its
// positions count in.
TEST(TraceIndexReaderTest, LoggedSummariesLandWhereTheLogPutsThem) {
  const std::string text = R"({"sessions": [], "usageOnly": {"summaries": [{"a": 1}, {"b": 2}, {"c": 3}]}})";
  // The base line names the text the log belongs to by size and digest. The hex digits spell the
  // same eight bytes, two trailing zero bytes included, as the digest passed to the replay below.
  const std::string base_line =
      base::wire_json(json{{"base", {{"sha256", "6469676573740000"}, {"size", text.size()}}}}) + "\n";
  struct Case {
    std::string lines;
    std::vector<std::string> expected;
  };
  // Position 3 is one past the three summaries, so it appends, while position 1 replaces {"b":2}.
  // A rest line that still has a usageOnly section keeps the summaries although it does not list
  // them; one without the section drops them all.
  const std::vector<Case> cases = {
      {R"({"summary":3,"value":{"d":4}})"
       "\n",
       {R"({"a":1})", R"({"b":2})", R"({"c":3})", R"({"d":4})"}},
      {R"({"summary":1,"value":{"x":9}})"
       "\n"
       R"({"summary":3,"value":{"d":4}})"
       "\n",
       {R"({"a":1})", R"({"x":9})", R"({"c":3})", R"({"d":4})"}},
      {R"({"rest":{"usageOnly":{"legacy":[]},"version":1}})"
       "\n",
       {R"({"a":1})", R"({"b":2})", R"({"c":3})"}},
      {R"({"rest":{"version":1}})"
       "\n",
       {}},
  };
  for (const Case &c : cases) {
    UsageSummaryList read;
    auto parsed = read_trace_index_text(text, read);
    ASSERT_TRUE(parsed);
    json tree = *base::try_parse_json(text);
    // Applied as a log over the text read, and over the whole tree.
    const IndexTextDigest any{text.size(), std::string("digest\0\0", 8)};
    IndexLogReplay replay = apply_index_log(*parsed, base_line + c.lines, any);
    IndexLogReplay whole = apply_index_log(tree, base_line + c.lines, any);
    // Checked before the lists are compared: a log that was not applied in full could otherwise
    // pass for a wrong placement.
    ASSERT_FALSE(replay.stale || replay.torn) << c.lines;
    ASSERT_FALSE(whole.stale || whole.torn) << c.lines;
    TraceStore store;
    store.index = std::move(*parsed);
    take_usage_summaries(store, std::move(read));
    EXPECT_EQ(list_texts(store.usage_summaries), c.expected) << c.lines;
    // The expected texts are written out by hand above; this second check ties them to the whole
    // tree after the same log, so the two ways cannot drift apart.
    EXPECT_EQ(list_texts(store.usage_summaries), taken_from_tree(tree).summaries) << c.lines;
  }
}

}  // namespace
}  // namespace tessary::trace
