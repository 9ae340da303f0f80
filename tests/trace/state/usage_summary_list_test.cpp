#include "trace/state/usage_summary_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// A summary shaped like the writer's, differing from its neighbours in its figures.
json summary_number(std::size_t n) {
  return {
      {"source", n % 3 == 0 ? "codex" : "claude"},
      {"totalTokens", 1000 + n},
      {"cacheHitUsage", {{"inputTokens", n}, {"cacheReadTokens", n / 2}, {"knownRequests", 1}}},
      {"nativeUsage", json::array({{{"atMs", 1767225600000 + n * 997}, {"tokens", 1000 + n}, {"costUsd", n * 1e-6}}})}};
}

std::vector<std::string> texts_from(const UsageSummaryList &list, std::size_t from) {
  std::vector<std::string> texts;
  EXPECT_TRUE(list.for_each_text(from, [&](std::string_view text) {
    texts.emplace_back(text);
    return true;
  }));
  return texts;
}

TEST(UsageSummaryListTest, EverySummaryComesBackInOrderFromAnyStart) {
  UsageSummaryList list;
  std::vector<std::string> expected;
  for (std::size_t n = 0; n < 3000; ++n) {
    list.push_back(summary_number(n));
    expected.push_back(base::wire_json(summary_number(n)));
  }
  ASSERT_EQ(list.size(), expected.size());
  // Starts inside the first sealed block, on a block's edge, in a later one, in the open
  // block, at the end.
  for (std::size_t from :
       {std::size_t{0}, std::size_t{1}, std::size_t{77}, std::size_t{1500}, std::size_t{2999}, std::size_t{3000}}) {
    std::vector<std::string> got = texts_from(list, from);
    ASSERT_EQ(got.size(), expected.size() - from) << from;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[from + i]) << from << " " << i;
  }
}

TEST(UsageSummaryListTest, AWalkStopsWhenAsked) {
  UsageSummaryList list;
  for (std::size_t n = 0; n < 2000; ++n) list.push_back(summary_number(n));
  std::size_t seen = 0;
  EXPECT_TRUE(list.for_each(10, [&](const json &summary) {
    EXPECT_EQ(summary, summary_number(10 + seen));
    return ++seen < 5;
  }));
  EXPECT_EQ(seen, 5u);
}

TEST(UsageSummaryListTest, TruncateKeepsTheFirstSummariesAndClearForgetsAll) {
  UsageSummaryList list;
  for (std::size_t n = 0; n < 2500; ++n) list.push_back(summary_number(n));
  list.truncate(1234);
  ASSERT_EQ(list.size(), 1234u);
  std::vector<std::string> got = texts_from(list, 0);
  ASSERT_EQ(got.size(), 1234u);
  EXPECT_EQ(got.back(), base::wire_json(summary_number(1233)));
  list.push_back(summary_number(9));
  EXPECT_EQ(texts_from(list, 1234), std::vector<std::string>{base::wire_json(summary_number(9))});
  EXPECT_TRUE(list.listed());
  list.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.listed());
  EXPECT_TRUE(texts_from(list, 0).empty());
}

// What a summary costs once its block is sealed: a small fraction of its text. Kept as
// texts (or trees) the list would hold at least the text of each.
TEST(UsageSummaryListTest, HeldBytesPerSummaryStaySmallAsTheListGrows) {
  UsageSummaryList list;
  std::size_t text_bytes = 0;
  for (std::size_t n = 0; n < 6000; ++n) {
    json summary = summary_number(n);
    text_bytes += base::wire_json(summary).size();
    list.push_back(summary);
  }
  const std::size_t per_summary = list.bytes_held() / list.size();
  EXPECT_LT(per_summary, text_bytes / list.size() / 4) << "bytes held per summary: " << per_summary;
  // The open block is all that is held uncompressed.
  EXPECT_LT(list.bytes_held(), 6000 * 64 + UsageSummaryList::kBlockBytes * 2);
}

}  // namespace
}  // namespace tessary::trace
