/*
 * Checks how catalog_compatibility_limits settles the limits of one model from its entry, Codex's
 * own members (a null pointer when there are none) and the protocol in use. The answer has three
 * parallel objects: the values, the source of each value and the restrictions that changed it. The
 * ModelKinds tests then cover the predicates for retired models, models that are not for chat, and
 * modalities that are not visual.
 */
#include "catalog/compatibility_limits.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::catalog {
namespace {

using nlohmann::json;

// Native members use camelCase names, while Codex's members and the returned limits use
// snake_case; a key in the wrong style would not stand for the same member.
json entry_with(std::uint64_t window, json native = json::object()) {
  return {{"id", "m"}, {"contextWindow", window}, {"nativeCapabilities", native}};
}

TEST(CompatibilityLimits, AutoCompactLimit) {
  json limits = catalog_compatibility_limits(entry_with(200000), nullptr, "responses");
  // No number is made up when none is declared: the value is absent, yet its source is still
  // recorded as "fallback".
  EXPECT_FALSE(limits["values"].contains("auto_compact_token_limit"));
  EXPECT_EQ(limits["sources"]["auto_compact_token_limit"], "fallback");
  limits = catalog_compatibility_limits(entry_with(200000, {{"autoCompactTokenLimit", 300000}}), nullptr, "responses");
  // The limit is capped at 90 percent of the window: 200000 gives 180000, so 300000 is cut down
  // and the restriction says why. The 150000 below is under the cap and passes through without a
  // restriction.
  EXPECT_EQ(limits["values"]["auto_compact_token_limit"], 180000);
  EXPECT_EQ(limits["sources"]["auto_compact_token_limit"], "codex");
  EXPECT_EQ(limits["restrictions"]["auto_compact_token_limit"], "client-context-limit");
  limits = catalog_compatibility_limits(entry_with(200000, {{"autoCompactTokenLimit", 150000}}), nullptr, "responses");
  EXPECT_EQ(limits["values"]["auto_compact_token_limit"], 150000);
  EXPECT_FALSE(limits["restrictions"].contains("auto_compact_token_limit"));
  limits = catalog_compatibility_limits(entry_with(262145, {{"autoCompactTokenLimit", 300000}}), nullptr, "responses");
  // The cap is rounded down: 90 percent of 262145 is 235930.5.
  EXPECT_EQ(limits["values"]["auto_compact_token_limit"], 235930);
}

TEST(CompatibilityLimits, EffectivePercent) {
  const json codex = {{"effective_context_window_percent", 90}};
  // 150 and 0 lie outside the usable range for a percentage, so Codex's 90 is taken. Native values
  // are labelled "codex" as well, which is why the number has to be checked along with the source.
  for (int bad : {150, 0}) {
    json limits =
        catalog_compatibility_limits(entry_with(100000, {{"effectiveContextWindowPercent", bad}}), &codex, "responses");
    EXPECT_EQ(limits["values"]["effective_context_window_percent"], 90);
    EXPECT_EQ(limits["sources"]["effective_context_window_percent"], "codex");
  }
  json limits = catalog_compatibility_limits(entry_with(100000), nullptr, "responses");
  EXPECT_EQ(limits["values"]["effective_context_window_percent"], 95);
  EXPECT_EQ(limits["sources"]["effective_context_window_percent"], "fallback");
}

TEST(CompatibilityLimits, BooleansDependOnProtocol) {
  const json native = {{"supportsSearchTool", true}};
  json limits = catalog_compatibility_limits(entry_with(100000, native), nullptr, "chat-completions");
  // The protocol overrules a declared true: chat-completions forces the value to false, becomes
  // its source and is named as the restriction.
  EXPECT_EQ(limits["values"]["supports_search_tool"], false);
  EXPECT_EQ(limits["sources"]["supports_search_tool"], "protocol");
  EXPECT_EQ(limits["restrictions"]["supports_search_tool"], "chat-completions");
  limits = catalog_compatibility_limits(entry_with(100000, native), nullptr, "responses");
  EXPECT_EQ(limits["values"]["supports_search_tool"], true);
  EXPECT_EQ(limits["sources"]["supports_search_tool"], "codex");
  limits = catalog_compatibility_limits(entry_with(100000, native), nullptr, "");
  EXPECT_EQ(limits["restrictions"]["supports_search_tool"], "");

  const json codex_true = {{"support_verbosity", true}};
  limits = catalog_compatibility_limits(entry_with(100000), &codex_true, "responses");
  // For verbosity, Codex's true alone is not enough: the value becomes false with the restriction
  // "service-unconfirmed". Codex's false, tested next, needs no confirmation and is taken as it
  // is.
  EXPECT_EQ(limits["values"]["support_verbosity"], false);
  EXPECT_EQ(limits["sources"]["support_verbosity"], "fallback");
  EXPECT_EQ(limits["restrictions"]["support_verbosity"], "service-unconfirmed");
  const json codex_false = {{"support_verbosity", false}};
  limits = catalog_compatibility_limits(entry_with(100000), &codex_false, "responses");
  EXPECT_EQ(limits["sources"]["support_verbosity"], "codex");
  EXPECT_FALSE(limits["restrictions"].contains("support_verbosity"));
}

TEST(CompatibilityLimits, Enumerations) {
  const json codex = {{"default_verbosity", "low"}};
  json limits = catalog_compatibility_limits(entry_with(100000, {{"defaultVerbosity", "HIGH"}}), &codex, "responses");
  // "HIGH" is not accepted as a verbosity, so the next source, Codex's "low", is used.
  EXPECT_EQ(limits["values"]["default_verbosity"], "low");
  EXPECT_EQ(limits["sources"]["default_verbosity"], "codex");
  // Neither source is usable here: "loud" is unknown and 3 is not a string, which leaves the
  // fallback "medium". The search type "image" is refused in the same way and becomes "text".
  const json bad = {{"default_verbosity", 3}, {"web_search_tool_type", "image"}};
  limits = catalog_compatibility_limits(entry_with(100000, {{"defaultVerbosity", "loud"}}), &bad, "responses");
  EXPECT_EQ(limits["values"]["default_verbosity"], "medium");
  EXPECT_EQ(limits["sources"]["default_verbosity"], "fallback");
  EXPECT_EQ(limits["values"]["web_search_tool_type"], "text");
  // Values, sources and restrictions are the only members of the answer.
  EXPECT_EQ(limits.size(), 3u);
}

TEST(ModelKinds, RetiredLifecycle) {
  EXPECT_TRUE(is_retired_lifecycle({{"lifecycleStatus", "Retired"}}));
  // The status is compared without regard to case, but it is not trimmed.
  EXPECT_FALSE(is_retired_lifecycle({{"lifecycleStatus", " retired"}}));
  // runtimeRetired can retire a model by itself, but false does not cancel a retired status.
  EXPECT_TRUE(is_retired_lifecycle({{"runtimeRetired", false}, {"lifecycleStatus", "offline"}}));
  EXPECT_TRUE(is_retired_lifecycle({{"runtimeRetired", true}}));
  EXPECT_FALSE(is_retired_lifecycle({{"lifecycleStatus", "active"}}));
}

// Explicit task types outweigh the id: "text-embedding-3-large" is not for chat on its own, but a
// "chat" task makes it one. Output modalities without text rule chat out, while an empty list
// proves nothing. Id rules are narrow: "qwen-vl-ocr" matches and "qwen-vl-ocr-latest" does not.
TEST(ModelKinds, NonChatModels) {
  struct Case {
    json entry;
    bool non_chat;
  };
  const Case cases[] = {
      {{{"id", "volc/Doubao-Seed-Translation-250915"}}, true},
      {{{"id", "x"}, {"modelKind", "Embedding"}}, true},
      {{{"id", "x"}, {"taskTypes", {"Text-Embedding"}}}, true},
      {{{"id", "text-embedding-3-large"}, {"taskTypes", {"chat", "text-embedding"}}}, false},
      {{{"id", "x"}, {"outputModalities", {"image"}}}, true},
      {{{"id", "x"}, {"outputModalities", {"TEXT", "image"}}}, false},
      {{{"id", "x"}, {"outputModalities", json::array()}}, false},
      {{{"id", "x"}, {"providerCapabilities", {{"outputModalities", {"video"}}}}}, true},
      {{{"id", "text-embedding-3-large"}}, true},
      {{{"id", "qwen-vl-ocr"}}, true},
      {{{"id", "qwen-vl-ocr-latest"}}, false},
      {{{"id", "qwen3-embedding-8b"}}, true},
      {{{"id", "gpt-image-1"}}, true},
      {{{"id", "gpt-5"}}, false},
      {{{"id", "embeddinggemma"}}, false},
  };
  // classify_model_kind answers true for a model that is not for chat, the reverse of what a
  // reader may expect.
  for (const auto &c : cases) EXPECT_EQ(classify_model_kind(c.entry), c.non_chat) << c.entry.dump();
}

TEST(ModelKinds, VisualModalities) {
  // The comparison is case-sensitive, so "Image" is not recognised as visual, and a value that is
  // not a string counts as non-visual too.
  EXPECT_TRUE(is_non_visual_modality(json("Image")));
  EXPECT_TRUE(is_non_visual_modality(json("text")));
  EXPECT_TRUE(is_non_visual_modality(json(3)));
  EXPECT_FALSE(is_non_visual_modality(json("pdf")));
  EXPECT_FALSE(is_non_visual_modality(json("image")));
}

}  // namespace
}  // namespace tessary::catalog
