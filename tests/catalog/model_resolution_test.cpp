/*
 * Checks how a model query finds its entry, by a linear scan and by a prebuilt index that must
 * give the same answer. Matching goes in passes from strict to loose, and the first pass with a
 * match decides; within it the lowest `referencePriority` wins, and a tie between different
 * canonical ids gives no result. Most cases go through `resolve`, which compares both ways for
 * each query, and the last one repeats that comparison over the embedded data.
 */
#include "catalog/model_resolution.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "catalog/embedded_data.hpp"
#include "catalog/model_capabilities.hpp"
#include "catalog/model_ids.hpp"
#include "catalog/model_index.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;

// Without a canonical id the member is left out altogether, not stored as null. Such an entry is
// the restricted kind, which a query without a "/" cannot reach.
json entry(const std::string &model_id, const json &canonical = nullptr, int priority = 0,
           const json &aliases = json::array()) {
  json e = {{"modelId", model_id}, {"referencePriority", priority}, {"aliases", aliases}};
  if (!canonical.is_null()) e["canonicalModelId"] = canonical;
  return e;
}

// Resolves through both the scan and the index and checks they agree.
const json *resolve(const json &entries, const std::string &query) {
  const json *scanned = canonical_model_entry(entries, query);
  const ModelIndex index = build_model_index(json{{"version", 1}, {"modelsDev", entries}});
  const json *indexed = find_indexed_entry(index, query);
  // Both must find something or both nothing; only then are the entries compared, by value, since
  // the index may hold its own copies.
  EXPECT_EQ(scanned == nullptr, indexed == nullptr) << query;
  if (scanned != nullptr && indexed != nullptr) {
    EXPECT_EQ(*scanned, *indexed) << query;
  }
  // The scan's pointer is the one returned because `index` ends with this call.
  return scanned;
}

TEST(ModelResolution, LastSegmentMatchesInPassZero) {
  // The query has no "/", so after lower-casing it is compared with the part of the id behind the
  // vendor: "gpt-4.1" on both sides.
  const json entries = json::array({entry("openai/gpt-4.1", "openai/gpt-4.1")});
  const json *found = resolve(entries, "GPT-4.1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["canonicalModelId"], "openai/gpt-4.1");
}

TEST(ModelResolution, VendorQueryMatchesPlainNameOnlyByCompactKey) {
  // "openai/gpt-4.1" neither equals "gpt-4.1" nor is compared by last segment (the
  // query holds a "/"), so only pass 2 links them.
  const json entries = json::array({entry("gpt-4.1", "gpt-4.1"), entry("o3", "o3")});
  const json *found = resolve(entries, "openai/gpt-4.1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["modelId"], "gpt-4.1");
}

TEST(ModelResolution, RestrictedEntryNeedsASlashInTheQuery) {
  const json entries = json::array({entry("vendor/model-x")});
  // The four queries try the exact, compact, dated and punctuation-only spellings, so no pass may
  // let a restricted entry through.
  for (const char *query : {"model-x", "modelx", "model-x-20240101", "MODEL_X"})
    EXPECT_EQ(resolve(entries, query), nullptr) << query;
  EXPECT_NE(resolve(entries, "vendor/model-x"), nullptr);
  EXPECT_NE(resolve(entries, "other/model-x"), nullptr) << "compact key across vendors";
}

TEST(ModelResolution, DatePassesWorkBothWays) {
  const json undated = json::array({entry("claude-3-5-sonnet", "anthropic/claude-3-5-sonnet")});
  // Here the query loses its date to match; two lines below, the entry does.
  EXPECT_NE(resolve(undated, "claude-3-5-sonnet-20241022"), nullptr);
  const json dated = json::array({entry("claude-3-5-sonnet-20241022", "anthropic/claude-3-5-sonnet-20241022")});
  EXPECT_NE(resolve(dated, "claude-3-5-sonnet"), nullptr);
  EXPECT_NE(resolve(dated, "claude_3.5_sonnet_20241022"), nullptr) << "punctuation only: pass 2";
  const json plain = json::array({entry("gpt-4o-mini", "openai/gpt-4o-mini")});
  EXPECT_NE(resolve(plain, "gpt_4o.mini"), nullptr);
  // "19991231" is not removed as a date, so it remains in the compact key "gpt4omini19991231",
  // which differs from "gpt4omini".
  EXPECT_EQ(resolve(plain, "gpt-4o-mini-19991231"), nullptr) << "not a date suffix";
}

TEST(ModelResolution, FirstMatchingPassDecides) {
  // Pass 0 matches the second entry exactly; the first would only match in pass 2.
  const json entries = json::array({entry("gpt4o", "x/gpt4o"), entry("gpt-4o", "openai/gpt-4o")});
  const json *found = resolve(entries, "gpt-4o");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["canonicalModelId"], "openai/gpt-4o");
}

TEST(ModelResolution, PriorityAndAmbiguity) {
  // The better priority stands second, which shows that position does not decide.
  const json by_priority = json::array({entry("m", "bedrock/m", 1), entry("m", "vendor/m", 0)});
  ASSERT_NE(resolve(by_priority, "m"), nullptr);
  EXPECT_EQ((*resolve(by_priority, "m"))["canonicalModelId"], "vendor/m");

  const json ambiguous = json::array({entry("m", "a/m", 0), entry("m", "b/m", 0)});
  EXPECT_EQ(resolve(ambiguous, "m"), nullptr);

  // Canonical ids that differ only in case name the same model, so this tie is not ambiguous and
  // the earlier entry stays.
  const json same = json::array({entry("m", "a/m", 0, {"first"}), entry("m", "A/M", 0, {"second"})});
  const json *found = resolve(same, "m");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["aliases"][0], "first");

  // An ambiguity is lifted by a later, better entry, and kept by a later equal one.
  const json lifted = json::array({entry("m", "a/m", 5), entry("m", "b/m", 5), entry("m", "c/m", 2)});
  EXPECT_EQ((*resolve(lifted, "m"))["canonicalModelId"], "c/m");
  const json kept = json::array({entry("m", "a/m", 5), entry("m", "b/m", 5), entry("m", "a/m", 5)});
  EXPECT_EQ(resolve(kept, "m"), nullptr);
}

TEST(ModelResolution, PriceRulesResolveThroughTokens) {
  // A price rule has no `modelId`; its tokens are matched instead. Blank queries must match
  // nothing, including one that becomes empty only after trimming.
  const json rules =
      json::parse(R"([{"tokens": ["glm-4.5"], "canonicalModelId": "zhipuai/glm-4.5", "referencePriority": 0}])");
  EXPECT_NE(resolve(rules, "GLM-4.5"), nullptr);
  EXPECT_EQ(resolve(rules, ""), nullptr);
  EXPECT_EQ(resolve(rules, "   "), nullptr);
}

TEST(ModelIndex, CapabilityFollowsTheCanonicalEntry) {
  const json entries = json::parse(R"([
      {"modelId": "kimi-k2", "canonicalModelId": "moonshotai/kimi-k2", "referencePriority": 99,
       "aliases": [], "capability": {"contextWindow": 1}},
      {"modelId": "moonshotai/kimi-k2", "canonicalModelId": "moonshotai/kimi-k2", "referencePriority": 0,
       "aliases": [], "capability": {"contextWindow": 262144}}])");
  const ModelIndex index = build_model_index(json{{"version", 1}, {"modelsDev", entries}});
  // The vendor matches neither entry, but the compact key "kimik2" matches both. Priority 0 beats
  // 99, so the capability is that of the second entry, not the first.
  EXPECT_EQ(indexed_model_capability(index, "openrouter/kimi-k2")["contextWindow"], 262144);
  EXPECT_EQ(indexed_model_capability(index, "unknown-model"), json::object());
}

// Every spelling of every id in the embedded data resolves the same through the scan
// and through the index.
TEST(ModelIndex, AgreesWithTheScanOverTheEmbeddedData) {
  auto document = builtin_model_capabilities();
  ASSERT_TRUE(document.ok()) << document.error();
  auto rules_text = load_embedded_pricing_rules();
  ASSERT_TRUE(rules_text.ok());
  const json rules = *base::parse_json(*rules_text);
  // These are pointers into `document` and `rules`, which must stay alive and unchanged throughout
  // the loop.
  const std::vector<const json *> lists{&(*document)["modelsDev"], &rules};
  for (const json *entries : lists) {
    ASSERT_GT(entries->size(), 50u);
    const ModelIndex index = build_model_index(json{{"version", 1}, {"modelsDev", *entries}});
    // The set removes repeated spellings and sorts the rest, so the sample below is the same on
    // every run.
    std::set<std::string> queries;
    for (const auto &e : *entries) {
      for (const char *member : {"modelId", "canonicalModelId"})
        if (e.contains(member)) {
          const std::string id = e[member].get<std::string>();
          queries.insert(id);
          queries.insert(last_path_segment(id));
          // Adds a prefix and a date together, both of which have to be undone before the id can
          // match.
          queries.insert("models/" + id + "-20250101");
          queries.insert(compact_model_key(id));
          // A foreign vendor rules out an exact match and leaves the compact key to link the two.
          queries.insert("other-vendor/" + last_path_segment(id));
          queries.insert(strip_date_suffix(id));
        }
    }
    // The scan is linear per query; a spread of the spellings keeps the comparison over
    // every kind of spelling without making it quadratic in the data.
    const std::size_t step = std::max<std::size_t>(1, queries.size() / 300);
    std::size_t resolved = 0, position = 0, compared = 0;
    for (const auto &query : queries) {
      if (position++ % step != 0) continue;
      ++compared;
      const json *scanned = canonical_model_entry(*entries, query);
      const json *indexed = find_indexed_entry(index, query);
      // A fatal check, so the dereference below is reached only when both pointers are set.
      ASSERT_EQ(scanned == nullptr, indexed == nullptr) << query;
      if (scanned != nullptr) {
        ASSERT_EQ(*scanned, *indexed) << query;
        ++resolved;
      }
    }
    // Two lookups that never found anything would agree as well, so more than half of the queries
    // must resolve.
    EXPECT_GT(resolved, compared / 2);
  }
}

}  // namespace
}  // namespace tessary::catalog
