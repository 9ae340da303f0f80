/*
 * Builds small JSON documents that map providers to their models, runs them through
 * capability_entries_from_catalog and checks the flat entry list that comes out. An entry joins
 * identity (ids, aliases, priority) with a capability object from which unusable values are left
 * out. The last three tests call the helpers for counts, string lists and metadata topics
 * directly, where their limits are easier to reach.
 */
#include "catalog/capability_entries.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::catalog {
namespace {

using nlohmann::json;

TEST(CapabilityEntries, ResellerModelWithoutCanonicalId) {
  // The input mixes usable and unusable values: 131072.9 is cut to 131072, -1 is dropped, "Text"
  // and "text" collapse into one, and "image_url" is enough to set vision.
  const json catalog = json::parse(R"({"deepinfra": {"models": {"Llama-3.3-70B": {
      "limit": {"context": 131072.9, "output": -1}, "modalities": {"input": ["Text", "image_url", "text"]},
      "tool_call": true, "reasoning": "yes"}}}})");
  const json entries = capability_entries_from_catalog(catalog);
  ASSERT_EQ(entries.size(), 1u);
  const json &e = entries[0];
  EXPECT_EQ(e["modelId"], "llama-3.3-70b");
  EXPECT_EQ(e["sourceId"], "deepinfra/Llama-3.3-70B");
  EXPECT_EQ(e["providerId"], "deepinfra");
  EXPECT_EQ(e["canonicalModelId"], "deepinfra/Llama-3.3-70B");
  EXPECT_EQ(e["aliases"], json({"deepinfra/Llama-3.3-70B", "Llama-3.3-70B"}));
  EXPECT_EQ(e["referencePriority"], 99);
  EXPECT_EQ(e["capability"]["contextWindow"], 131072);
  EXPECT_FALSE(e["capability"].contains("maxOutputTokens"));
  EXPECT_EQ(e["capability"]["inputModalities"], json({"text", "image_url"}));
  EXPECT_EQ(e["capability"]["vision"], true);
  EXPECT_EQ(e["capability"]["toolCalling"], true);
  EXPECT_FALSE(e["capability"].contains("reasoning")) << "only booleans are copied";
}

TEST(CapabilityEntries, DeclaredCanonicalIdAndPriorities) {
  const json catalog = json::parse(R"({
      "alibaba-cn": {"models": {"glm-5": {"canonical_model_id": " Alibaba/GLM-5", "reasoning": true}}},
      "amazon-bedrock": {"models": {"claude-x": {"canonical_model_id": "anthropic/claude-x", "tool_call": true}}},
      "openrouter": {"models": {"empty": {"name": "nothing usable"}, "bad": 3}},
      "notes": "not a provider"})");
  // The JSON library walks objects in key order, so entries[0] is "alibaba-cn" and entries[1]
  // "amazon-bedrock".
  const json entries = capability_entries_from_catalog(catalog);
  ASSERT_EQ(entries.size(), 2u) << "models without any capability are skipped";
  // The declared id is trimmed and lower-cased.
  EXPECT_EQ(entries[0]["canonicalModelId"], "alibaba/glm-5");
  EXPECT_EQ(entries[0]["referencePriority"], 0);
  EXPECT_EQ(entries[1]["referencePriority"], 1);
}

TEST(CapabilityEntries, ReasoningOptionsGiveLevels) {
  const json catalog = json::parse(R"({"openai": {"models": {"m": {
      "reasoning": {"effort": ["ignored"]},
      "reasoning_options": [{"type": "effort", "values": ["Low", "high"]}, "medium", {"type": "toggle"}, "low"],
      "interleaved": {"field": "reasoning_content"}}}}})");
  const json entries = capability_entries_from_catalog(catalog);
  const json &capability = entries[0]["capability"];
  // Levels keep the order of first appearance: "Low" and "high", then "medium"; the toggle adds
  // none and the last "low" is a repeat.
  EXPECT_EQ(capability["levels"], json({"low", "high", "medium"}));
  EXPECT_EQ(capability["reasoningOptions"].size(), 4u);
  EXPECT_EQ(capability["interleavedThinking"], true);
  EXPECT_EQ(capability["interleavedField"], "reasoning_content");
}

TEST(CapabilityEntries, PositiveCount) {
  EXPECT_EQ(positive_count(json(131072.9)), 131072u);
  EXPECT_EQ(positive_count(json(1)), 1u);
  // The fraction is cut off before the test for zero, so 0.5 gives no count.
  EXPECT_FALSE(positive_count(json(0.5)));
  EXPECT_FALSE(positive_count(json(-1)));
  EXPECT_FALSE(positive_count(json(0)));
  EXPECT_FALSE(positive_count(json("5")));
  EXPECT_FALSE(positive_count(json(1e30)));
}

TEST(CapabilityEntries, NormalizedStringList) {
  const json list = json::parse(R"([" Text ", "text", "", "  ", 5, "IMAGE"])");
  EXPECT_EQ(normalized_string_list(list), (std::vector<std::string>{"text", "image"}));
  // A string of 129 characters is refused both as a bare value and inside an array.
  EXPECT_TRUE(normalized_string_list(json(std::string(129, 'a'))).empty());
  EXPECT_TRUE(normalized_string_list(json::array({std::string(129, 'a')})).empty());
}

TEST(CapabilityEntries, MetadataTopicsAreFiltered) {
  const json topics = json::parse(R"(["pricing", "other", 3, "models", "pricing"])");
  // The cursor is carried from call to call and must start at 0; topics are filtered but not
  // deduplicated.
  std::size_t position = 0;
  std::vector<std::string> seen;
  while (auto topic = next_metadata_topic(topics, position)) seen.push_back(*topic);
  EXPECT_EQ(seen, (std::vector<std::string>{"pricing", "models", "pricing"}));
}

}  // namespace
}  // namespace tessary::catalog
