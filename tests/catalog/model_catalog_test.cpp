/*
 * Checks how catalog ids become index keys, which entry wins when keys collide, and how the
 * embedded catalog and the fixed text patterns answer. The index maps hold positions in the
 * catalog array, not entries.
 */
#include "catalog/model_catalog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "catalog/plain_catalogs.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;

TEST(ModelCatalogIndex, EarlierEntryKeepsAKey) {
  const json catalog = json::parse(R"([
      {"modelId": "gpt-4o-2024-08-06"}, {"modelId": "GPT-4o"}, {"modelId": "openai/gpt-4o-mini"}, 7])");
  const ModelCatalogIndex index = build_model_catalog_index(catalog);
  // Normalizing drops the date, so entry 0 claims "gpt4o" before entry 1 gets there. The lookup
  // key keeps the date, which leaves "gpt-4o" to entry 1.
  EXPECT_EQ(index.by_normalized.at("gpt4o"), 0u);
  EXPECT_EQ(index.by_plain_normalized.at("gpt4o"), 0u);
  EXPECT_EQ(index.by_lookup_key.at("gpt-4o"), 1u);
  // A vendor-prefixed id is in the first two maps only.
  EXPECT_EQ(index.by_lookup_key.at("openai/gpt-4o-mini"), 2u);
  EXPECT_EQ(index.by_normalized.at("gpt4omini"), 2u);
  EXPECT_EQ(index.by_plain_normalized.count("gpt4omini"), 0u);
  // An entry without an id counts with the empty id.
  EXPECT_EQ(index.by_lookup_key.at(""), 3u);
}

TEST(ModelCatalogIndex, EmbeddedLookupPrefersTheExactKey) {
  const json *exact = embedded_catalog_entry("Models/GPT-5-Mini", CatalogIdSet::all_ids);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ((*exact)["modelId"], "gpt-5-mini");
  EXPECT_EQ(embedded_catalog_entry("no-such-model-anywhere", CatalogIdSet::all_ids), nullptr);
}

TEST(FixedPatterns, RetiredNotice) {
  const auto &pattern = retired_notice_pattern();
  ASSERT_TRUE(pattern.ok());
  EXPECT_TRUE(RE2::PartialMatch("The MODEL `gpt-4-0314` has been deprecated.", pattern));
  EXPECT_TRUE(RE2::PartialMatch("This model is now retired", pattern));
  // "model" has to be a whole word, so "modeling" does not count, while the upper-case "MODEL"
  // above does.
  EXPECT_FALSE(RE2::PartialMatch("the modeling service was retired", pattern));
  EXPECT_TRUE(non_chat_model_pattern().ok());
}

}  // namespace
}  // namespace tessary::catalog
