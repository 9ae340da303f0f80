/*
 * Pins down the string rules that make different spellings of a model id comparable, from light to
 * heavy: the lookup key, the compact key, date removal and full normalization. It also covers how
 * providers and effort levels are ranked.
 */
#include "catalog/model_ids.hpp"

#include <gtest/gtest.h>

namespace tessary::catalog {
namespace {

TEST(ModelIds, LookupKeyTrimsPrefixesAndCase) {
  EXPECT_EQ(model_lookup_key("  Models/GPT-4o "), "gpt-4o");
  EXPECT_EQ(model_lookup_key("  models/GPT-4o "), "gpt-4o");
  // The prefix is removed repeatedly, not just once.
  EXPECT_EQ(model_lookup_key("models/models/gpt-4o"), "gpt-4o");
  EXPECT_EQ(model_lookup_key("GLM-4.5-ÄÖ-Ω"), "glm-4.5-äö-ω") << "full Unicode lower-casing";
  EXPECT_EQ(model_lookup_key("   "), "");
}

TEST(ModelIds, LastSegmentAndCompactKey) {
  EXPECT_EQ(last_path_segment("openai/gpt-4.1"), "gpt-4.1");
  EXPECT_EQ(last_path_segment("gpt-4.1"), "gpt-4.1");
  EXPECT_EQ(compact_model_key("gpt-4.1-mini"), "gpt41mini");
  EXPECT_EQ(compact_model_key("vendor/Qwen3-Coder_Plus"), "Qwen3CoderPlus");
  // Letters and digits of any script stay, and full-width punctuation goes just like ASCII. Case
  // is kept, as the line above shows.
  EXPECT_EQ(compact_model_key("智谱-4.5（测试）"), "智谱45测试");
}

TEST(ModelIds, StripDateSuffix) {
  struct Case {
    const char *id;
    const char *stripped;
  };
  // A suffix counts only as six or eight digits after "-" or "_" that form a real date. "20241322"
  // fails on month 13. The result has also been through the lookup key, so "Models/X-20241022"
  // gives "x".
  const Case cases[] = {
      {"claude-3-5-sonnet-20241022", "claude-3-5-sonnet"},
      {"x-241022", "x"},
      {"x_20240229", "x"},
      {"x-20240230", "x-20240230"},  // no such day
      {"x-20240229", "x"},           // leap day
      {"x-19991231", "x-19991231"},  // 8 digits must start with 20
      {"x-20241322", "x-20241322"},
      {"x-2024-10-22", "x-2024-10-22"},
      {"x-1234567", "x-1234567"},
      {"Models/X-20241022", "x"},
      {"nodate", "nodate"},
  };
  for (const auto &c : cases) EXPECT_EQ(strip_date_suffix(c.id), c.stripped) << c.id;
}

TEST(ModelIds, NormalizeModelId) {
  // The dashed date goes here, although `strip_date_suffix` leaves that form alone.
  EXPECT_EQ(normalize_model_id("gpt-4o-2024-08-06"), "gpt4o");
  EXPECT_EQ(normalize_model_id("claude-3-5-sonnet-20241022"), "claude35sonnet");
  EXPECT_EQ(normalize_model_id("grok-4-0709"), "grok4");
  EXPECT_EQ(normalize_model_id("models/gemini-2.5-pro"), "gemini25pro");
  EXPECT_EQ(normalize_model_id("vendor/Model-X-GA"), "modelx");
  EXPECT_EQ(normalize_model_id("gpt-4-123"), "gpt4123") << "three digits are not a version suffix";
}

TEST(ModelIds, CanonicalProviderAndReferencePriority) {
  EXPECT_EQ(canonical_provider_id("moonshotai-cn"), "moonshotai");
  EXPECT_EQ(canonical_provider_id("Zai"), "Zai") << "exact comparison";
  EXPECT_EQ(canonical_provider_id("openrouter"), "openrouter");
  // Lower numbers are preferred when several entries match; 99 is the rank of a provider that is
  // no reference for the model.
  EXPECT_EQ(reference_priority("alibaba-cn", "alibaba/glm-5"), 0u);
  EXPECT_EQ(reference_priority("amazon-bedrock", "anthropic/claude-x"), 1u);
  EXPECT_EQ(reference_priority("azure", "openai/gpt-4o"), 2u);
  EXPECT_EQ(reference_priority("openrouter", "openai/gpt-4o"), 99u);
  EXPECT_TRUE(is_reference_provider("zai"));
  EXPECT_TRUE(is_reference_provider("meta"));
  EXPECT_FALSE(is_reference_provider("deepinfra"));
}

TEST(ModelIds, EffortOrder) {
  // The order is by strength, not by text: alphabetically "low" would come before "minimal", and
  // "high" before "medium".
  EXPECT_TRUE(effort_rank_less("minimal", "low"));
  EXPECT_TRUE(effort_rank_less("max", "turbo"));
  EXPECT_FALSE(effort_rank_less("high", "medium"));
}

}  // namespace
}  // namespace tessary::catalog
