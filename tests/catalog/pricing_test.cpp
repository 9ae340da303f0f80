/*
 * Checks how model prices are formed and chosen: a raw catalog cost becomes a price block, a rule
 * gains or loses its cache write policy, and a whole catalog is reduced to rules keyed by
 * canonical id. The policy, validity and cache file tests start from one well-formed rule made by
 * `catalog_rule` and override single fields, so a changed outcome points at that field. The
 * loading tests use a temporary home and expect usable cached rules to replace the embedded list,
 * which otherwise remains in force.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "catalog/cache_write_policy.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/catalog_price_rules.hpp"
#include "catalog/embedded_data.hpp"
#include "catalog/price_blocks.hpp"
#include "catalog/pricing_rules.hpp"
#include "support/test_home.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;
using tessary::testing::write_file;

TEST(PriceBlocks, CatalogCostConversion) {
  // A negative optional price is dropped on its own: `cache_read` of -1 vanishes while input 2 and
  // output 8 survive.
  EXPECT_EQ(*price_from_catalog_cost(json::parse(R"({"input": 2, "output": 8, "cache_read": -1})")),
            json::parse(R"({"input": 2, "output": 8})"));
  // Input and output are needed together; with output absent there is no price at all, not a
  // partial one.
  EXPECT_FALSE(price_from_catalog_cost(json::parse(R"({"input": 2})")));
  // Zero is a real price and stays. The text value of `input_audio` is dropped without spoiling
  // the rest, and `cache_write_1h` is renamed to `cacheWrite1h`.
  EXPECT_EQ(
      *price_from_catalog_cost(json::parse(R"({"input": 0, "output": 0, "cache_write_1h": 6, "input_audio": "x"})")),
      json::parse(R"({"input": 0, "output": 0, "cacheWrite1h": 6})"));
}

TEST(CacheWritePolicy, TableRows) {
  // Model ids match without regard to case, unlike provider ids further down.
  EXPECT_EQ(cache_write_policy_for("openai", "GPT-4o-mini"), "input");
  EXPECT_EQ(cache_write_policy_for("openai", "gpt-3.5-turbo"), "input");
  EXPECT_EQ(cache_write_policy_for("openai", "o3"), "input");
  EXPECT_FALSE(cache_write_policy_for("openai", "codex-mini-latest"));
  // Guards against plain prefix matching: a longer name that merely begins with `gpt-4o` gets no
  // policy.
  EXPECT_FALSE(cache_write_policy_for("openai", "gpt-4o1"));
  EXPECT_EQ(cache_write_policy_for("google", "anything"), "storage");
  EXPECT_FALSE(cache_write_policy_for("Google", "anything")) << "provider ids compare exactly";
  EXPECT_FALSE(cache_write_policy_for("anthropic", "claude-x"));
}

// Yields a rule that passes `is_valid_catalog_rule` as it stands. Tests rely on that when they
// break one field through `extra`.
json catalog_rule(const std::string &provider, const std::string &model, json extra = json::object()) {
  json rule = {{"match", "exact"},
               {"source", std::string(kPublicCatalogLabel)},
               {"referenceOnly", true},
               {"tokens", {model}},
               {"modelId", model},
               {"providerId", provider},
               {"input", 1},
               {"output", 2},
               {"canonicalModelId", provider + "/" + model}};
  // Merged last so that `extra` wins over the defaults. The merge is by top-level key, so a given
  // `tokens` list replaces the default list instead of extending it.
  rule.update(extra);
  return rule;
}

TEST(CacheWritePolicy, AppliedToCachedRules) {
  json rule = apply_cache_write_policy(catalog_rule("openai", "gpt-4o-mini"));
  EXPECT_EQ(rule["cacheWritePolicy"], "input");
  EXPECT_EQ(rule["cacheWritePolicySource"], "official");
  // A policy already stored in a catalog rule is not kept on its own word: `free` is removed and
  // no other policy takes its place for this model.
  rule = apply_cache_write_policy(catalog_rule("openai", "davinci-002", {{"cacheWritePolicy", "free"}}));
  EXPECT_FALSE(rule.contains("cacheWritePolicy"));
  // The rule arrives with an explicit `cacheWrite` price of 1.25 and a policy; policy and source
  // must leave together, so no source is left describing an absent policy.
  rule = apply_cache_write_policy(
      catalog_rule("openai", "gpt-4o",
                   {{"cacheWrite", 1.25}, {"cacheWritePolicy", "input"}, {"cacheWritePolicySource", "official"}}));
  EXPECT_FALSE(rule.contains("cacheWritePolicy"));
  EXPECT_FALSE(rule.contains("cacheWritePolicySource"));
  // This provider's policy also brings a storage scope, which the google rule below must not
  // receive.
  rule = apply_cache_write_policy(catalog_rule("bytedance-seed", "seed-1"));
  EXPECT_EQ(rule["cacheWritePolicy"], "input");
  EXPECT_EQ(rule["cacheStorageScope"], "explicit");
  rule = apply_cache_write_policy(catalog_rule("google", "gemini-2.5-pro"));
  EXPECT_EQ(rule["cacheWritePolicy"], "storage");
  EXPECT_FALSE(rule.contains("cacheStorageScope"));
  // Rules from a source other than the public catalog come back untouched, even with a provider id
  // that the policy table knows.
  json provider = {{"source", "provider"}, {"cacheWritePolicy", "free"}, {"providerId", "openai"}};
  EXPECT_EQ(apply_cache_write_policy(provider), provider);
}

TEST(CacheWritePolicy, CatalogRuleValidity) {
  // The unmodified rule has to pass first; otherwise the refusals below would prove nothing about
  // the one field each of them changes.
  EXPECT_TRUE(is_valid_catalog_rule(catalog_rule("openai", "gpt-4o")));
  EXPECT_FALSE(is_valid_catalog_rule(catalog_rule("openai", "gpt-4o", {{"tokens", {"a", "b"}}})));
  EXPECT_FALSE(is_valid_catalog_rule(catalog_rule("openai", "gpt-4o", {{"input", -1}})));
  EXPECT_FALSE(is_valid_catalog_rule(catalog_rule("openai", "gpt-4o", {{"source", "provider"}})));
  EXPECT_FALSE(is_valid_catalog_rule(catalog_rule("openai", "gpt-4o", {{"referenceOnly", false}})));
  EXPECT_FALSE(is_valid_catalog_rule(catalog_rule("openai", "gpt-4o", {{"match", "prefix"}})));
}

class PricingRulesTest : public tessary::testing::TempHome {
 protected:
  // Counted from the embedded data at run time, so the expectations below need no change when that
  // list grows or shrinks.
  std::size_t embedded_count() { return base::parse_json(*load_embedded_pricing_rules())->size(); }
  void write_cache(const json &document) { write_file(dir("data") / kPricingCacheFile, document.dump()); }
};

TEST_F(PricingRulesTest, EmbeddedRulesWithoutCache) {
  const json rules = load_catalog_pricing_rules(dir("data"));
  // A lower bound instead of an exact count. It also keeps the loop below from passing on an empty
  // list.
  ASSERT_GT(rules.size(), 50u);
  for (const auto &rule : rules) EXPECT_TRUE(is_valid_catalog_rule(rule)) << rule.dump();
}

TEST_F(PricingRulesTest, UnusableCachesLeaveTheEmbeddedRules) {
  // The cached rule itself is valid, so only version 1 can disqualify it. Had it been used, the
  // size would be 1 and not the embedded count.
  write_cache({{"version", 1}, {"rules", {catalog_rule("openai", "gpt-4o")}}});
  EXPECT_EQ(load_catalog_pricing_rules(dir("data")).size(), embedded_count());
  // The version is now accepted but the only rule has a foreign source. With no valid rule left,
  // the embedded list is used and not an empty one.
  write_cache({{"version", 2}, {"rules", {catalog_rule("openai", "gpt-4o", {{"source", "elsewhere"}})}}});
  EXPECT_EQ(load_catalog_pricing_rules(dir("data")).size(), embedded_count());
  write_file(dir("data") / kPricingCacheFile, "{broken");
  EXPECT_EQ(load_catalog_pricing_rules(dir("data")).size(), embedded_count());
}

TEST_F(PricingRulesTest, ValidCachedRulesReplaceTheEmbeddedOnes) {
  // Entries are judged singly: the plain string and the rule with a text price are skipped, the
  // first one stays. A size of 1 shows that cached rules are not merged with the embedded ones.
  write_cache(
      {{"version", 2},
       {"rules", {catalog_rule("openai", "gpt-4o-mini"), "not a rule", catalog_rule("x", "y", {{"output", "8"}})}}});
  const json rules = load_catalog_pricing_rules(dir("data"));
  ASSERT_EQ(rules.size(), 1u);
  // `catalog_rule` sets no policy, so this value was added while loading.
  EXPECT_EQ(rules[0]["cacheWritePolicy"], "input");
}

TEST(CatalogPriceRules, BuildsOneRulePerCanonicalId) {
  // Both alibaba providers and openrouter offer `qwen-max`, and bedrock names `anthropic/claude-z`
  // as its canonical id, so several offers compete for one rule. `only-here` is sold by openrouter
  // alone and yields none.
  const json catalog = json::parse(R"({
    "alibaba-cn": {"models": {"qwen-max": {"cost": {"input": 9, "output": 9}}}},
    "alibaba": {"models": {"qwen-max": {"cost": {"input": 1, "output": 2}}}},
    "amazon-bedrock": {"models": {"claude-z": {"canonical_model_id": "anthropic/claude-z", "cost": {"input": 3, "output": 15}}}},
    "anthropic": {"models": {"claude-z": {"cost": {"input": 3.5, "output": 15, "cache_write": 3.75,
        "tiers": [{"tier": {"type": "context", "size": 200000}, "input": 6, "output": 22.5}]}}}},
    "openrouter": {"models": {"qwen-max": {"cost": {"input": 0.1, "output": 0.1}},
                              "only-here": {"cost": {"input": 1, "output": 1}}}},
    "google": {"models": {"gemini-x": {"cost": {"input": 1, "output": 4,
        "tiers": [{"tier": {"type": "input", "size": 5}, "input": 2, "output": 8}]}}}}
  })");
  const json rules = build_catalog_price_rules(catalog);
  ASSERT_EQ(rules.size(), 3u);  // alibaba/qwen-max, anthropic/claude-z, google/gemini-x

  const json &qwen = rules[0];
  EXPECT_EQ(qwen["canonicalModelId"], "alibaba/qwen-max");
  EXPECT_EQ(qwen["providerId"], "alibaba") << "the vendor's own provider before its regional twin";
  // The price tells which offer won: 1 is alibaba's, against 9 from alibaba-cn and 0.1 from
  // openrouter.
  EXPECT_EQ(qwen["input"], 1);
  EXPECT_EQ(qwen["aliases"], json({"alibaba/qwen-max", "qwen-max"}));
  EXPECT_EQ(qwen["protocol"], "openai");

  const json &claude = rules[1];
  EXPECT_EQ(claude["providerId"], "anthropic");
  EXPECT_EQ(claude["protocol"], "anthropic");
  EXPECT_EQ(claude["referencePriority"], 0);
  // One listed tier gives two: the base price from 0 tokens, then the listed one. Its size of
  // 200000 is the last count at the base price, so it starts at 200001.
  ASSERT_EQ(claude["tiers"].size(), 2u);
  EXPECT_EQ(claude["tiers"][0]["fromInputTokens"], 0);
  EXPECT_EQ(claude["tiers"][1]["fromInputTokens"], 200001);
  EXPECT_FALSE(claude.contains("cacheWritePolicy"));

  const json &gemini = rules[2];
  EXPECT_FALSE(gemini.contains("tiers")) << "a tier of another type drops them all";
  EXPECT_EQ(gemini["cacheWritePolicy"], "storage");
  EXPECT_EQ(gemini["tokens"], json({"gemini-x"}));
  for (const auto &rule : rules) EXPECT_TRUE(is_valid_catalog_rule(rule));
}

TEST(CatalogPriceRules, ResellerOnlyGroupsGiveNoRule) {
  // openai itself offers neither model. azure still supplies a rule for `openai/m`, while
  // openrouter supplies none for `openai/n`, which leaves one.
  const json catalog =
      json::parse(R"({"azure": {"models": {"m": {"canonical_model_id": "openai/m", "cost": {"input": 1, "output": 1}}}},
                                       "openrouter": {"models": {"n": {"canonical_model_id": "openai/n", "cost": {"input": 1, "output": 1}}}}})");
  const json rules = build_catalog_price_rules(catalog);
  ASSERT_EQ(rules.size(), 1u) << "azure has priority 2, openrouter 99";
  EXPECT_EQ(rules[0]["referencePriority"], 2);
}

}  // namespace
}  // namespace tessary::catalog
