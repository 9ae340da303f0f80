/*
 * Checks the functions that turn model descriptions from different services into one common entry
 * with an id, protocols, clients and further fields. Most tests are tables that pair an input with
 * the expected result, where std::nullopt stands for no result. The functions for a single service
 * look at one element at a time, while normalize_provider_model_list takes a whole array and fills
 * gaps from catalog records. What differs between the sources, and is pinned down here, is which
 * elements are dropped and what is assumed when a field is missing or has the wrong type.
 */
#include "clients/model_entries.hpp"

#include <gtest/gtest.h>

namespace tessary::clients {
namespace {

using nlohmann::json;

// JSON arrays compare in order, so the sequence matters: this is how the list must come out when
// nothing narrows the protocols down.
const json kAllProtocols = json::array({"openai-responses", "chat-completions", "anthropic-messages"});
const json kCodexAndClaude = json::array({"codex", "claude"});

// Names that are unknown or not strings are passed over, and the search stops at the first that
// maps: in [1, "chat_completion", "responses"] the number is ignored and chat wins over responses.
// Matching is exact, so "Chat" and "chat-completion" give nothing, and a bare string is not
// accepted in place of an array.
TEST(ProtocolFromApiFormat, FirstNameThatMapsWins) {
  struct Case {
    json names;
    std::optional<std::string> protocol;
  } cases[] = {
      {json::array({"foo", "chat"}), "chat-completions"},
      {json::array({1, "chat_completion", "responses"}), "chat-completions"},
      {json::array({"messages"}), "anthropic-messages"},
      {json::array({"openai-responses"}), "openai-responses"},
      {json::array({"Chat", "chat-completion", "gemini"}), std::nullopt},
      {json::array(), std::nullopt},
      {json("chat"), std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(protocol_from_api_format(c.names), c.protocol) << c.names;
}

// A missing field does not exclude a model, but a contrary one does: a type other than chat, a
// policy state other than enabled, or the vendor "Experimental". A model switched off in the
// picker is still kept if it has a picker category that is not empty.
TEST(CopilotModels, OfferedChatModelsWithTheProtocolsOfTheirEndpoints) {
  struct Case {
    // Protocols follow the order of the endpoints without repeats: "/v1/messages" and "/messages"
    // both mean anthropic-messages, which is listed once, at the place of the first. Without any
    // endpoint list the result is chat-completions.
    const char *element;
    std::optional<json> protocols;  // none: the element is skipped
  } cases[] = {
      {R"({"id":"m","supported_endpoints":["/completions"]})", json::array({"chat-completions"})},
      {R"({"id":"m"})", json::array({"chat-completions"})},
      {R"({"id":"m","supported_endpoints":["/v1/messages","/responses","/messages","/chat/completions"]})",
       json::array({"anthropic-messages", "openai-responses", "chat-completions"})},
      {R"({"id":"m","capabilities":{"type":"chat"},"policy":{"state":"enabled"}})", json::array({"chat-completions"})},
      {R"({"id":"m","model_picker_enabled":false,"model_picker_category":"powerful"})",
       json::array({"chat-completions"})},
      {R"({"id":"m","capabilities":{"type":"embeddings"}})", std::nullopt},
      {R"({"id":"m","vendor":"Experimental"})", std::nullopt},
      {R"({"id":"m","model_picker_enabled":false})", std::nullopt},
      {R"({"id":"m","model_picker_enabled":false,"model_picker_category":""})", std::nullopt},
      {R"({"id":"m","policy":{"state":"unconfigured"}})", std::nullopt},
      {R"({"name":"no id"})", std::nullopt},
      {R"(["m"])", std::nullopt},
  };
  for (const auto &c : cases) {
    auto entry = copilot_models_from_endpoint(json::parse(c.element));
    // Has to be fatal: after it, entry and protocols are either both present or both absent, so
    // the dereferences below are valid.
    ASSERT_EQ(entry.has_value(), c.protocols.has_value()) << c.element;
    if (!entry) continue;
    EXPECT_EQ((*entry)["protocols"], *c.protocols) << c.element;
    EXPECT_EQ((*entry)["vendor"], "GitHub Copilot");
    // Holds for the element without supported_endpoints too, so the assumed chat-completions
    // counts as declared.
    EXPECT_EQ((*entry)["protocolsDeclared"], true);
    EXPECT_EQ((*entry)["clients"], kCodexAndClaude);
    EXPECT_EQ((*entry)["displayName"], "m");  // no name: the id
  }
  auto priced = copilot_models_from_endpoint(json::parse(
      R"({"id":"gpt-x","name":"GPT X","pricing":{"currency":"USD","unit":"per_million_tokens","input":1,"output":4}})"));
  ASSERT_TRUE(priced);
  EXPECT_EQ((*priced)["displayName"], "GPT X");
  // The input has the integer 4. JSON numbers compare by value across integer and floating types,
  // so this does not settle which type is stored.
  EXPECT_EQ((*priced)["providerPrice"]["output"], 4.0);
}

// The model name serves as the id, except that "default" becomes "auto" and keeps "default" as its
// display name. Flags exclude a model only when they are present with the excluding value: a
// missing supportsAgent is accepted, false is not. A clientDisplayName that is not a string, such
// as 7, gives way to the name.
TEST(CursorModels, VisibleAgentModelsWithDefaultListedAsAuto) {
  struct Case {
    const char *element;
    std::optional<std::pair<const char *, const char *>> id_and_name;
  } cases[] = {
      {R"({"name":"default"})", std::pair{"auto", "default"}},
      {R"({"name":"gpt-5","clientDisplayName":"GPT-5","supportsAgent":true})", std::pair{"gpt-5", "GPT-5"}},
      {R"({"name":"m","isHidden":false,"clientDisplayName":7})", std::pair{"m", "m"}},
      {R"({"name":"m","isHidden":true})", std::nullopt},
      {R"({"name":"m","isChatOnly":true})", std::nullopt},
      {R"({"name":"m","onlySupportsCmdK":true})", std::nullopt},
      {R"({"name":"m","supportsAgent":false})", std::nullopt},
      {R"({"name":""})", std::nullopt},
      {R"({"id":"m"})", std::nullopt},
  };
  for (const auto &c : cases) {
    auto entry = cursor_models_from_directory(json::parse(c.element));
    ASSERT_EQ(entry.has_value(), c.id_and_name.has_value()) << c.element;
    if (!entry) continue;
    EXPECT_EQ((*entry)["id"], c.id_and_name->first);
    EXPECT_EQ((*entry)["displayName"], c.id_and_name->second);
    EXPECT_EQ((*entry)["vendor"], "Cursor");
    EXPECT_EQ((*entry)["protocols"], json::array({"chat-completions"}));
  }
}

TEST(SubscriptionModels, FixedVendorsProtocolsAndNameFallbacks) {
  const json claude = *anthropic_model_entry(json::parse(R"({"id":"claude-x","display_name":"Claude X"})"));
  // Comparing whole objects makes an unexpected extra key fail as well as a missing one.
  EXPECT_EQ(claude, json::parse(R"({"id":"claude-x","displayName":"Claude X","vendor":"Anthropic",
      "protocols":["anthropic-messages"],"protocolsDeclared":true,"clients":["codex","claude"]})"));
  // A null display name is treated like a missing one and the id takes its place; the numeric name
  // of the next element has the same effect.
  EXPECT_EQ((*anthropic_model_entry(json::parse(R"({"id":"c","display_name":null})")))["displayName"], "c");
  const json grok = *xai_model_entry(json::parse(R"({"id":"grok-4","name":5})"));
  EXPECT_EQ(grok["displayName"], "grok-4");
  EXPECT_EQ(grok["vendor"], "xai");
  EXPECT_EQ(grok["protocols"], json::array({"openai-responses"}));
  // This source differs from the other two: the entry has no displayName, its protocol is marked
  // as not declared and it is offered to codex alone.
  const json official = *official_model_entry(json::parse(R"({"id":"gpt-5","owned_by":"system"})"));
  EXPECT_EQ(official, json::parse(R"({"id":"gpt-5","vendor":"OpenAI","protocols":["openai-responses"],
      "protocolsDeclared":false,"clients":["codex"]})"));
  // An empty id, a numeric id and a bare string are all refused; the string is not taken as an id
  // even though it looks like one.
  for (const char *element : {R"({"id":""})", R"({"id":3})", R"("gpt-5")"}) {
    EXPECT_FALSE(official_model_entry(json::parse(element))) << element;
    EXPECT_FALSE(anthropic_model_entry(json::parse(element))) << element;
    EXPECT_FALSE(xai_model_entry(json::parse(element))) << element;
  }
}

// A model is taken only if its visibility is "list", so one without that field counts as hidden.
// The reasoning levels arrive as objects and are reduced to their effort strings, here
// ["low","high"]. The same capability block must appear under both the provider and the native
// key.
TEST(ChatgptModels, ListedModelsCarryTheirCapabilityBlockTwice) {
  const json element = json::parse(R"({"slug":"gpt-5-codex","display_name":"GPT-5 Codex","visibility":"list",
      "context_window":272000,"supported_reasoning_levels":[{"effort":"low"},{"effort":"high"}]})");
  const json entry = *chatgpt_models_from_directory(element);
  EXPECT_EQ(entry["id"], "gpt-5-codex");
  EXPECT_EQ(entry["displayName"], "GPT-5 Codex");
  EXPECT_EQ(entry["vendor"], "openai");
  EXPECT_EQ(entry["protocolsDeclared"], true);
  EXPECT_EQ(entry["providerCapabilities"]["contextWindow"], 272000);
  EXPECT_EQ(entry["providerCapabilities"]["levels"], json::array({"low", "high"}));
  EXPECT_EQ(entry["nativeCapabilities"], entry["providerCapabilities"]);
  for (const char *hidden : {R"({"slug":"m","visibility":"hide"})", R"({"slug":"m"})", R"({"visibility":"list"})"})
    EXPECT_FALSE(chatgpt_models_from_directory(json::parse(hidden))) << hidden;
  // When there is nothing to report, the key is left out instead of holding an empty block.
  EXPECT_FALSE(model_capabilities_entry(json::object(), json::object()).contains("nativeCapabilities"));
}

// Any adapter other than the two named protocols in this table ends up as openai-responses,
// including "auto" and the empty string. The provider list further down treats "auto" differently
// and consults the element and the catalog.
TEST(ImportedModels, ProtocolOfTheImportedAdapter) {
  struct Case {
    const char *adapter;
    const char *protocol;
  } cases[] = {{"anthropic-messages", "anthropic-messages"},
               {"chat-completions", "chat-completions"},
               {"responses", "openai-responses"},
               {"auto", "openai-responses"},
               {"", "openai-responses"}};
  for (const auto &c : cases) {
    const json entry = *imported_model_entry("deepseek-chat", c.adapter);
    EXPECT_EQ(entry["protocols"], json::array({c.protocol})) << c.adapter;
    EXPECT_EQ(entry["vendor"], "导入配置");
    EXPECT_EQ(entry["protocolsDeclared"], true);
    EXPECT_EQ(entry["clients"], kCodexAndClaude);
  }
  // An empty model id gives no entry, whatever the adapter.
  EXPECT_FALSE(imported_model_entry("", "auto"));
}

class ProviderModelList : public ::testing::Test {
 protected:
  // Each record has its own gap to test: glm-5 is complete, plain-model lists no protocols and has
  // reasoning levels although reasoning is false, and odd-model mixes an unknown name and a number
  // into its protocols.
  const json records_ = json::parse(R"([
    {"modelId":"glm-5","vendor":"Zhipu","protocols":["chat-completions","anthropic-messages"],
     "capability":{"contextWindow":200000,"maxOutputTokens":128000,"reasoning":true,"vision":false,
                   "levels":["low","high"],"defaultLevel":"high","inputModalities":["text"]}},
    {"modelId":"plain-model","vendor":"Someone","capability":{"reasoning":false,"levels":["low"],"defaultLevel":"low"}},
    {"modelId":"odd-model","protocols":["gemini",7,"openai-responses"]}
  ])");

  // Wraps a single element into the array that the function expects and unwraps the only result. A
  // wrong count is reported as a failure, and the null returned for an empty list avoids indexing
  // into nothing.
  json one(const char *element, std::string_view adapter) const {
    const json entries = normalize_provider_model_list(json::array({json::parse(element)}), adapter, records_);
    EXPECT_EQ(entries.size(), 1u) << element;
    return entries.empty() ? json() : entries[0];
  }
};

// The sources are tried in order of strength. An adapter that names a protocol decides alone, so
// glm-5 with its own "responses" still becomes chat-completions under that adapter. With "auto"
// the element's own names come next, then the catalog record, then all three protocols. The
// catalog lookup ignores case and a date suffix, which is how GLM-5-20250101 finds glm-5.
TEST_F(ProviderModelList, ProtocolsFromAdapterDeclarationCatalogOrAllThree) {
  struct Case {
    const char *element;
    const char *adapter;
    json protocols;
    // False only where adapter, element and catalog all have nothing to say. plain-model gets all
    // three protocols just like unknown-model, yet counts as declared because a record matched.
    bool declared;
  } cases[] = {
      {R"({"id":"unknown-model"})", "auto", kAllProtocols, false},
      {R"({"id":"unknown-model"})", "something-else", kAllProtocols, false},
      {R"({"id":"glm-5"})", "auto", json::array({"chat-completions", "anthropic-messages"}), true},
      {R"({"id":"GLM-5-20250101"})", "auto", json::array({"chat-completions", "anthropic-messages"}), true},
      {R"({"id":"plain-model"})", "auto", kAllProtocols, true},                    // matched, but lists no protocols
      {R"({"id":"odd-model"})", "auto", json::array({"openai-responses"}), true},  // only protocols entries know
      {R"({"id":"glm-5","protocols":["responses"]})", "chat-completions", json::array({"chat-completions"}), true},
      {R"({"id":"unknown-model"})", "anthropic-messages", json::array({"anthropic-messages"}), true},
      {R"({"id":"unknown-model"})", "responses", json::array({"openai-responses"}), true},
      {R"({"id":"glm-5","protocols":["foo","messages","anthropic"]})", "auto", json::array({"anthropic-messages"}),
       true},
      {R"({"id":"x","protocols":["foo"],"supported_endpoint_types":["chat","responses"]})", "auto",
       json::array({"chat-completions", "openai-responses"}), true},
  };
  for (const auto &c : cases) {
    const json entry = one(c.element, c.adapter);
    EXPECT_EQ(entry["protocols"], c.protocols) << c.element << " " << c.adapter;
    EXPECT_EQ(entry["protocolsDeclared"], c.declared) << c.element << " " << c.adapter;
    EXPECT_EQ(entry["clients"], kCodexAndClaude);
  }
}

TEST_F(ProviderModelList, OwnCapabilitiesBeatTheCatalogAndContextLengthBeatsBoth) {
  // The window has three candidates: context_length 131072, the element's contextWindow 1000 and
  // the catalog's 200000; the first wins. Both spellings of the output limit are unusable, one
  // being text and the other negative. The element's vision value true overrides the catalog's
  // false.
  const json entry = one(R"({"id":"glm-5","owned_by":"zai","context_length":131072,"contextWindow":1000,
                              "vision":true,"maxOutputTokens":"lots","max_output_tokens":-1})",
                         "auto");
  EXPECT_EQ(entry["contextWindow"], 131072);
  EXPECT_EQ(entry["vision"], true);
  EXPECT_EQ(entry["maxOutputTokens"], 128000);  // unusable own values fall back to the catalog
  EXPECT_EQ(entry["reasoning"], true);
  EXPECT_EQ(entry["reasoningLevels"], json::array({"low", "high"}));
  EXPECT_EQ(entry["defaultReasoningLevel"], "high");
  EXPECT_EQ(entry["inputModalities"], json::array({"text"}));
  EXPECT_EQ(entry["vendor"], "zai");
  // Neither the element nor the record mentions this capability, so the key must be missing and
  // not false. contains() is needed because operator[] on a const JSON object requires the key to
  // exist.
  EXPECT_FALSE(entry.contains("toolCalling"));
}

TEST_F(ProviderModelList, ReasoningLevelsOnlyForReasoningModelsAndVendorFallbacks) {
  // The element brings its own levels, but the catalog says the model does not reason. That drops
  // both the element's levels and the default level from the catalog.
  const json plain = one(R"({"id":"plain-model","reasoningLevels":["high"]})", "auto");
  EXPECT_EQ(plain["reasoning"], false);
  EXPECT_FALSE(plain.contains("reasoningLevels"));
  EXPECT_FALSE(plain.contains("defaultReasoningLevel"));
  EXPECT_EQ(plain["vendor"], "Someone");
  // No record matches this id, so its own values stand alone. The empty owned_by counts as
  // missing, and without a catalog vendor the fallback is "custom".
  const json own = one(R"({"id":"unknown-model","reasoning":true,"reasoningLevels":["max"],"owned_by":""})", "auto");
  EXPECT_EQ(own["reasoningLevels"], json::array({"max"}));
  EXPECT_EQ(own["vendor"], "custom");
  EXPECT_EQ(own.size(), 7u) << own;  // id, vendor, protocols, declared, clients, reasoning, levels
}

TEST_F(ProviderModelList, ElementsWithoutAnIdAreSkipped) {
  // Four of the five elements are unusable: an empty id, a numeric id, a bare string and null.
  // They are skipped one by one, so the valid element at the end still gets through.
  const json data = json::parse(R"([{"id":""},{"id":4},"glm-5",null,{"id":"glm-5"}])");
  const json entries = normalize_provider_model_list(data, "auto", records_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["id"], "glm-5");
  // An input that is not an array gives an empty list. Null records are accepted below and act as
  // an empty catalog, so glm-5 loses its two catalog protocols and gets all three.
  EXPECT_TRUE(normalize_provider_model_list(json::object(), "auto", records_).empty());
  EXPECT_EQ(normalize_provider_model_list(json::parse(R"([{"id":"glm-5"}])"), "auto", json())[0]["protocols"],
            kAllProtocols);
}

}  // namespace
}  // namespace tessary::clients
