// Real model ids of the main services, as clients send them, resolve to a canonical
// id, capabilities and a price from the embedded data alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "catalog/embedded_data.hpp"
#include "catalog/model_capabilities.hpp"
#include "catalog/model_catalog.hpp"
#include "catalog/model_index.hpp"
#include "catalog/model_resolution.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;

// One canonical id serves two lookups: the capability index and the price rules must both lead
// from the query to it.
struct Case {
  const char *query;
  const char *canonical;
  std::uint64_t context_window;
  double input_price;
};

TEST(MainServices, RealIdsResolveToCanonicalIdCapabilitiesAndPrice) {
  auto document = builtin_model_capabilities();
  ASSERT_TRUE(document.ok()) << document.error();
  const ModelIndex index = build_model_index(*document);
  const json rules = *base::parse_json(*load_embedded_pricing_rules());

  // The queries vary in letter case, date suffix and prefix. A date is not simply cut off:
  // claude-sonnet-4-20250514 keeps it because the canonical id has it, while gpt-4.1-20250414
  // resolves to the undated openai/gpt-4.1. The models/ prefix gives way to the vendor's, as in
  // google/gemini-2.5-pro.
  const Case cases[] = {
      {"claude-sonnet-4-20250514", "anthropic/claude-sonnet-4-20250514", 200000, 3},
      {"Claude-3-5-Haiku-20241022", "anthropic/claude-3-5-haiku-20241022", 200000, 0.8},
      {"gpt-4.1-20250414", "openai/gpt-4.1", 1047576, 2},
      {"openai/gpt-5", "openai/gpt-5", 400000, 1.25},
      {"models/gemini-2.5-pro", "google/gemini-2.5-pro", 1048576, 1.25},
      {"deepseek-chat", "deepseek/deepseek-chat", 128000, 0.57},
      {"qwen3-coder-plus", "alibaba/qwen3-coder-plus", 1048576, 1},
      {"kimi-k2-0905-preview", "moonshotai/kimi-k2-0905-preview", 262144, 0.6},
      {"GLM-4.5", "zhipuai/glm-4.5", 131072, 0.6},
      {"grok-4", "xai/grok-4", 256000, 3},
      {"mistral-large-latest", "mistral/mistral-large-latest", 131072, 2},
  };
  for (const auto &c : cases) {
    // The trace adds the query to failure messages, since the checks below do not name the row.
    SCOPED_TRACE(c.query);
    const json *entry = find_indexed_entry(index, c.query);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["canonicalModelId"], c.canonical);
    EXPECT_EQ(indexed_model_capability(index, c.query)["contextWindow"], c.context_window);
    // The rules are searched with the raw query again, not with the canonical id just found, so
    // the price lookup has to handle each spelling by itself.
    const json *rule = canonical_model_entry(rules, c.query);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ((*rule)["canonicalModelId"], c.canonical);
    // Reading as a double also accepts prices stored as integers, such as 3, and the comparison
    // allows for rounding in values such as 0.57.
    EXPECT_DOUBLE_EQ((*rule)["input"].get<double>(), c.input_price);
  }
}

TEST(MainServices, ResellerSpellingsFindTheVendorPrice) {
  const json rules = *base::parse_json(*load_embedded_pricing_rules());
  // OpenRouter's vendor-prefixed, undated spelling of a dated Anthropic model.
  const json *rule = canonical_model_entry(rules, "anthropic/claude-sonnet-4");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ((*rule)["canonicalModelId"], "anthropic/claude-sonnet-4-20250514");
  // The rule's protocol is the short name anthropic, not the anthropic-messages used for
  // connections.
  EXPECT_EQ((*rule)["protocol"], "anthropic");
}

TEST(MainServices, EmbeddedCatalogKnowsProtocolsOfEveryMainService) {
  struct Expect {
    const char *query;
    const char *vendor;
    const char *codex;
  };
  // The recommended protocol does not follow from the vendor's name: several vendors besides
  // Anthropic expect anthropic-messages, and the Google model expects chat-completions.
  const Expect cases[] = {
      {"gpt-4o-2024-08-06", "OpenAI", "responses"},
      {"claude-sonnet-4-5-20250929", "Anthropic", "anthropic-messages"},
      {"models/gemini-2.5-flash", "Google", "chat-completions"},
      {"deepseek-reasoner", "DeepSeek", "anthropic-messages"},
      {"qwen3-max", "Qwen", "anthropic-messages"},
      {"kimi-k2-turbo-preview", "Moonshot AI", "anthropic-messages"},
      {"glm-4.6", "智谱", "anthropic-messages"},
      {"MiniMax-M2", "MiniMax", "anthropic-messages"},
      {"grok-code-fast-1", "xAI", "responses"},
      {"openrouter/auto", "OpenRouter", "chat-completions"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    // The chosen id set concerns ids without a slash, yet queries that contain one, such as
    // openrouter/auto, must still find their entry.
    const json *entry = embedded_catalog_entry(c.query, CatalogIdSet::ids_without_slash);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["vendor"], c.vendor);
    EXPECT_EQ((*entry)["codexRecommendedProtocol"], c.codex);
    EXPECT_FALSE((*entry)["protocols"].empty());
  }
}

TEST(MainServices, GeneratedEntriesAreMarkedAndHandWrittenOnesAreNot) {
  const json &catalog = embedded_model_catalog();
  ASSERT_TRUE(catalog.is_array());
  std::size_t generated = 0;
  for (const auto &entry : catalog) {
    EXPECT_TRUE(entry["modelId"].is_string());
    EXPECT_TRUE(entry["sources"].is_array() && !entry["sources"].empty());
    EXPECT_TRUE(entry["codexRecommendedProtocol"].is_string());
    // A missing flag counts as false, so entries without it are taken as hand-written.
    if (entry.value("generated", false)) ++generated;
  }
  EXPECT_GT(generated, 100u);
  // Together the two bounds require more than 100 generated entries and at least one that is not.
  EXPECT_LT(generated, catalog.size());
  const json *hand = embedded_catalog_entry("gpt-5-codex", CatalogIdSet::all_ids);
  ASSERT_NE(hand, nullptr);
  // The key has to be absent; an entry with the flag present and set to false would fail here.
  EXPECT_FALSE(hand->contains("generated"));
}

}  // namespace
}  // namespace tessary::catalog
