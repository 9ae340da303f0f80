/*
 * Calls merge_model_capabilities with a model entry, a capabilities document and the catalog's
 * values for that model, then checks each merged value together with the label stored under
 * capabilitySources. For the context window the order is catalog, then nativeCapabilities
 * (labelled "codex"), then a fixed fallback. The merge also starts from an entry that was merged
 * before, so several tests check which old members survive. Official protocols are worked out
 * separately, from the model id and the entry's endpoint members.
 */
#include "catalog/capability_merge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_label.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;

// An empty modelsDev array still counts as a loaded catalog; a document without that member does
// not, and this decides whether older catalog values are kept.
const json kLoaded = {{"version", 1}, {"modelsDev", json::array()}};
const std::string kCatalog(kPublicCatalogLabel);

TEST(CapabilityMerge, NativeVisionWithoutCatalogValue) {
  const json merged = merge_model_capabilities({{"id", "some-model"}, {"nativeCapabilities", {{"vision", true}}}},
                                               kLoaded, json::object());
  EXPECT_EQ(merged["vision"], true);
  EXPECT_EQ(merged["capabilitySources"]["vision"], "codex");
  // Without declared modalities the list is derived from vision and takes over its source.
  EXPECT_EQ(merged["inputModalities"], json({"text", "image"}));
  EXPECT_EQ(merged["capabilitySources"]["inputModalities"], "codex");
  EXPECT_EQ(merged["clients"], json({"codex", "claude"}));
  EXPECT_EQ(merged["contextWindow"], 262144);
  EXPECT_EQ(merged["maxOutputTokens"], 8192);
  EXPECT_EQ(merged["toolCalling"], true);
  // A member filled by a fallback is still reported as missing: contextWindow is 262144 above and
  // is listed here all the same.
  EXPECT_EQ(merged["missingCapabilities"], json({"contextWindow", "maxOutputTokens", "reasoning", "toolCalling",
                                                 "structuredOutput", "interleavedThinking"}));
}

TEST(CapabilityMerge, NoVisionAnywhereIsMissing) {
  // The entry's own top-level vision carries no recorded source and is not used. Unlike
  // contextWindow, vision gets no default value: it is left out, although its source reads
  // "fallback".
  const json merged = merge_model_capabilities({{"id", "m"}, {"vision", true}}, kLoaded, json::object());
  EXPECT_FALSE(merged.contains("vision"));
  EXPECT_FALSE(merged.contains("inputModalities"));
  EXPECT_EQ(merged["capabilitySources"]["vision"], "fallback");
  const auto &missing = merged["missingCapabilities"];
  EXPECT_NE(std::find(missing.begin(), missing.end(), json("vision")), missing.end());
}

TEST(CapabilityMerge, InvalidCatalogValueFallsThrough) {
  // A window of 0 is not a usable value, so the merge goes on to the native 128000 and, without
  // that, to 262144. The valid maxOutputTokens beside it is still taken from the catalog.
  const json catalog = {{"contextWindow", 0}, {"maxOutputTokens", 65536}};
  json merged =
      merge_model_capabilities({{"id", "m"}, {"nativeCapabilities", {{"contextWindow", 128000}}}}, kLoaded, catalog);
  EXPECT_EQ(merged["contextWindow"], 128000);
  EXPECT_EQ(merged["capabilitySources"]["contextWindow"], "codex");
  EXPECT_EQ(merged["capabilitySources"]["maxOutputTokens"], kCatalog);
  merged = merge_model_capabilities({{"id", "m"}}, kLoaded, catalog);
  EXPECT_EQ(merged["contextWindow"], 262144);
}

TEST(CapabilityMerge, VisionFalseStripsVisualModalities) {
  // With vision false, "image" and "pdf" are removed; a list that held only "image" would end up
  // empty and becomes "text" instead.
  for (const json &modalities : {json({"text", "image", "pdf"}), json({"image"})}) {
    const json merged =
        merge_model_capabilities({{"id", "m"}}, kLoaded, {{"vision", false}, {"inputModalities", modalities}});
    EXPECT_EQ(merged["inputModalities"], json({"text"})) << modalities.dump();
  }
  const json merged =
      merge_model_capabilities({{"id", "m"}}, kLoaded, {{"vision", true}, {"inputModalities", {"text"}}});
  // The correction works the other way too: vision true adds "image" to a list that lacks it.
  EXPECT_EQ(merged["inputModalities"], json({"text", "image"}));
}

TEST(CapabilityMerge, CatalogValueSurvivesOnlyWhileNoCatalogIsLoaded) {
  // This is the shape of an entry merged earlier, when the catalog supplied 500000. Its source
  // label is what lets the value outlive a merge without a catalog; once a catalog is loaded and
  // no longer gives the value, the fallback replaces it.
  const json earlier = {{"id", "m"}, {"contextWindow", 500000}, {"capabilitySources", {{"contextWindow", kCatalog}}}};
  const json unloaded = {{"version", 1}};
  json merged = merge_model_capabilities(earlier, unloaded, json::object());
  EXPECT_EQ(merged["contextWindow"], 500000);
  EXPECT_EQ(merged["capabilitySources"]["contextWindow"], kCatalog);
  merged = merge_model_capabilities(earlier, kLoaded, json::object());
  EXPECT_EQ(merged["contextWindow"], 262144);
  EXPECT_EQ(merged["capabilitySources"]["contextWindow"], "fallback");
}

TEST(CapabilityMerge, OptionalAndReasoningMembers) {
  const json catalog = {{"reasoning", true}, {"levels", {"low", "high"}}, {"outputModalities", {"text"}}};
  const json native = {{"defaultLevel", "high"}, {"streaming", true}, {"outputModalities", {"image"}}};
  json merged = merge_model_capabilities(
      {{"id", "m"}, {"nativeCapabilities", native}, {"temperature", true}, {"reasoningLevels", {"x"}}}, kLoaded,
      catalog);
  EXPECT_FALSE(merged.contains("temperature")) << "optional members are rebuilt";
  // Both sides declare output modalities here, and the catalog's "text" wins over the native
  // "image".
  EXPECT_EQ(merged["outputModalities"], json({"text"}));
  EXPECT_EQ(merged["streaming"], true);
  EXPECT_EQ(merged["capabilitySources"]["streaming"], "codex");
  EXPECT_EQ(merged["reasoningLevels"], json({"low", "high"}));
  // The levels come from the catalog and the default from the native defaultLevel, so the two can
  // have different origins.
  EXPECT_EQ(merged["defaultReasoningLevel"], "high");
  merged = merge_model_capabilities({{"id", "m"}, {"nativeCapabilities", native}}, kLoaded,
                                    {{"reasoning", false}, {"levels", {"low"}}});
  // A catalog that says reasoning is false removes both members, even though it lists a level
  // itself and the native default is still there.
  EXPECT_FALSE(merged.contains("reasoningLevels"));
  EXPECT_FALSE(merged.contains("defaultReasoningLevel"));
}

TEST(CapabilityMerge, OfficialProtocolsFromCatalogsAndRules) {
  // In the embedded model catalog.
  json merged = merge_model_capabilities({{"id", "gpt-5-codex"}}, kLoaded, json::object());
  EXPECT_EQ(merged["officialProtocols"], json({"openai-responses"}));
  // Not in the catalog: the compatibility rule for the "anthropic" vendor.
  merged = merge_model_capabilities({{"id", "vendor/claude-future-9"}}, kLoaded, json::object());
  EXPECT_EQ(merged["officialProtocols"], json({"anthropic-messages"}));
  // Vendor default of DeepSeek, keeping only the two official protocols.
  merged = merge_model_capabilities({{"id", "deepseek-future"}}, kLoaded, json::object());
  EXPECT_EQ(merged["officialProtocols"], json({"anthropic-messages"}));
  // Chat-only models get none.
  merged = merge_model_capabilities({{"id", "gemini-2.5-pro"}, {"officialProtocols", {"x"}}}, kLoaded, json::object());
  // The "x" already on the entry is removed as well, so an old list cannot stay behind on a
  // chat-only model.
  EXPECT_FALSE(merged.contains("officialProtocols"));
  // Declared protocols and non-OpenAI endpoints leave it out.
  merged = merge_model_capabilities({{"id", "gpt-5"}, {"protocolsDeclared", true}}, kLoaded, json::object());
  EXPECT_FALSE(merged.contains("officialProtocols"));
  merged = merge_model_capabilities({{"id", "gpt-5"}, {"catalogEndpoints", {"anthropic"}}}, kLoaded, json::object());
  EXPECT_FALSE(merged.contains("officialProtocols"));
}

}  // namespace
}  // namespace tessary::catalog
