/*
 * Checks how a connection's stored model list becomes the entries and aliases offered to Claude
 * Desktop. The list cases hand claude_desktop_models a connection, the list as JSON, a flag for
 * going through the gateway and a function that tells a model's protocol. Candidates that do not
 * qualify drop out, and the rest get a name, a family and a 1m flag. An entry keeps the real id in
 * labelOverride, and aliases maps a made-up name back to that id.
 */
#include "clients/claude_desktop/claude_desktop_models.hpp"

#include <map>

#include <gtest/gtest.h>

namespace tessary::clients {
namespace {

using nlohmann::json;

// The families object maps a family name to the chosen model id, with an empty string for no
// choice. An empty object leaves a model's family to be found from its name.
store::Provider connection_with_families(json families) {
  store::Provider connection;
  connection.id = "svc";
  connection.claude_models = std::move(families);
  return connection;
}

// Keyed by labelOverride because name may be an alias. Two entries with one label would collapse
// into the later one, so a size check on the map also shows that the labels differ.
std::map<std::string, json> by_label(const ClaudeDesktopModels &models) {
  std::map<std::string, json> out;
  for (const json &entry : models.entries) out[entry["labelOverride"].get<std::string>()] = entry;
  return out;
}

// The same answer for every id, so a model missing from the result was dropped for some other
// reason than its resolved protocol.
ModelProtocolOf messages_for_all() {
  return [](std::string_view) { return std::string("anthropic-messages"); };
}

// A row can fail by its id in either letter case, a retired mark, an image kind, outputs without
// text, or a protocol list that holds only gemini-generate. An empty protocol list rules nothing
// out.
TEST(ClaudeDesktopModels, CandidatesThatAreNotTextChatModelsNeverAppear) {
  const json stored = json::parse(R"([
    {"id":"claude-sonnet-4-5"},
    {"id":"qwen-vl-ocr"},
    {"id":"QWEN-VL-OCR"},
    {"id":"text-embedding-3-small"},
    {"id":"gpt-image-1"},
    {"id":"claude-opus-3","lifecycleStatus":"retired"},
    {"id":"claude-haiku-old","runtimeRetired":true},
    {"id":"some-painter","modelKind":"image"},
    {"id":"voice-only","outputModalities":["audio"]},
    {"id":"speaks-text","outputModalities":["audio","text"]},
    {"id":"gemini-only-wire","protocols":["gemini-generate"]},
    {"id":"chat-wire","protocols":["chat-completions"]},
    {"id":"no-protocols-listed","protocols":[]}])");
  const auto models =
      by_label(claude_desktop_models(connection_with_families(json::object()), stored, true, messages_for_all()));
  std::set<std::string> labels;
  for (const auto &[label, entry] : models) labels.insert(label);
  EXPECT_EQ(labels, (std::set<std::string>{"claude-sonnet-4-5", "speaks-text", "chat-wire", "no-protocols-listed"}));
}

// Both conditions must hold: claude-opus-4-1 has a fitting id but is spoken in "responses", while
// deepseek-chat has the right protocol and the wrong id.
TEST(ClaudeDesktopModels, WithoutTheGatewayOnlyClaudeIdsSpokenInMessagesQualify) {
  const json stored = json::parse(R"([
    {"id":"claude-sonnet-4-5"},{"id":"claude-opus-4-1"},{"id":"deepseek-chat"},
    {"id":"claude-sonnet-4-5-qwen"},{"id":"anthropic.claude-haiku-4-5"}])");
  const ModelProtocolOf protocol = [](std::string_view model) {
    return std::string(model == "claude-opus-4-1" ? "responses" : "anthropic-messages");
  };
  const auto models = claude_desktop_models(connection_with_families(json::object()), stored, false, protocol);
  std::vector<std::string> names;
  for (const json &entry : models.entries) names.push_back(entry["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"claude-sonnet-4-5", "anthropic.claude-haiku-4-5"}));
  // Each name left is the model's own id, so there is nothing to map back.
  EXPECT_TRUE(models.aliases.empty());
}

TEST(ClaudeDesktopModels, ClaudeIdsFollowTheVendorPatterns) {
  // The family must come straight after "claude-", which rules out claude-3-5-sonnet, and must end
  // there or at a separator, which rules out claude-sonnetx. A vendor prefix such as
  // "us.anthropic." is accepted but "my-" is not, and another vendor's name later in the id
  // disqualifies it.
  const std::vector<std::pair<std::string, bool>> cases = {{"claude-sonnet-4-5", true},
                                                           {"Claude-Opus-4", true},
                                                           {"claude-fable", true},
                                                           {"claude-mythos@2026", true},
                                                           {"us.anthropic.claude-haiku-4-5", true},
                                                           {"claude-sonnet-glm", false},
                                                           {"claude-3-5-sonnet", false},
                                                           {"claude-sonnetx", false},
                                                           {"my-claude-sonnet-4", false},
                                                           {"claude-opus-4-kimi", false}};
  for (const auto &[id, expected] : cases) EXPECT_EQ(is_claude_model_id(id), expected) << id;
}

TEST(ClaudeDesktopModels, AliasIsTheDecimalOfTheDigestsFirst128Bits) {
  // The literal pins the whole derivation. 128 bits give at most 39 decimal digits, and this value
  // uses all 39.
  EXPECT_EQ(claude_desktop_alias("deepseek-chat"), "claude-sonnet-4-6-v239738658194231696051968628041368184462");
  const auto models = claude_desktop_models(connection_with_families(json::object()),
                                            json::parse(R"([{"id":"deepseek-chat"}])"), true, messages_for_all());
  ASSERT_EQ(models.entries.size(), 1u);
  EXPECT_EQ(models.entries[0]["name"], "claude-sonnet-4-6-v239738658194231696051968628041368184462");
  // The map runs from alias to real id, the direction needed to turn a requested name back into
  // the service's model.
  EXPECT_EQ(models.aliases,
            json::parse(R"({"claude-sonnet-4-6-v239738658194231696051968628041368184462":"deepseek-chat"})"));
}

TEST(ClaudeDesktopModels, TakenAliasGetsColonTwoThenColonThree) {
  EXPECT_EQ(first_free_name("a", {}), "a");
  EXPECT_EQ(first_free_name("a", {"a"}), "a:2");
  EXPECT_EQ(first_free_name("a", {"a", "a:2"}), "a:3");

  // A service that lists a model under exactly the alias another id would get: the two
  // names collide and the second id takes ":2", whichever comes first.
  const std::string alias = claude_desktop_alias("model-a");
  for (const json &stored :
       {json::array({{{"id", alias}}, {{"id", "model-a"}}}), json::array({{{"id", "model-a"}}, {{"id", alias}}})}) {
    const auto models =
        claude_desktop_models(connection_with_families(json::object()), stored, true, messages_for_all());
    const auto entries = by_label(models);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(alias)["name"], alias);
    // An id that is already a Claude name keeps it even when listed second, so such ids have to
    // claim their names before any alias is handed out.
    EXPECT_EQ(entries.at("model-a")["name"], alias + ":2");
    EXPECT_EQ(models.aliases, json({{alias + ":2", "model-a"}}));
  }
}

TEST(ClaudeDesktopModels, OneMillionTokensSupports1mAndOneLessDoesNot) {
  const json stored = json::parse(R"([
    {"id":"claude-sonnet-4-5","contextWindow":1000000},
    {"id":"claude-opus-4-1","contextWindow":999999},
    {"id":"claude-haiku-4-5"}])");
  const auto models =
      by_label(claude_desktop_models(connection_with_families(json::object()), stored, true, messages_for_all()));
  // The limit is inclusive at 1000000, and a model without a contextWindow counts as below it.
  EXPECT_EQ(models.at("claude-sonnet-4-5")["supports1m"], true);
  EXPECT_EQ(models.at("claude-opus-4-1")["supports1m"], false);
  EXPECT_EQ(models.at("claude-haiku-4-5")["supports1m"], false);
}

TEST(ClaudeDesktopModels, FamilyComesFromTheConnectionsChoiceThenFromTheName) {
  const json families = json::parse(R"({"fable":"","opus":"glm-4.6","sonnet":"","haiku":"claude-haiku-4-5"})");
  const json stored = json::parse(R"([{"id":"claude-haiku-4-5"},{"id":"vendor-opus-like"},{"id":"tiny-haiku"},
                                      {"id":"plain-model"}])");
  const auto models =
      by_label(claude_desktop_models(connection_with_families(families), stored, true, messages_for_all()));
  // The connection's family choices are offered even when the stored list lacks them.
  ASSERT_TRUE(models.contains("glm-4.6"));
  // The name glm-4.6 holds no family word, so "opus" can only come from the connection's choice.
  EXPECT_EQ(models.at("glm-4.6")["anthropicFamilyTier"], "opus");
  EXPECT_EQ(models.at("glm-4.6")["isFamilyDefault"], true);
  EXPECT_EQ(models.at("claude-haiku-4-5")["anthropicFamilyTier"], "haiku");
  EXPECT_EQ(models.at("claude-haiku-4-5")["isFamilyDefault"], true);
  EXPECT_EQ(models.at("vendor-opus-like")["anthropicFamilyTier"], "opus");
  // A family read from the name never makes a model the default; here the choice for opus is
  // glm-4.6.
  EXPECT_EQ(models.at("vendor-opus-like")["isFamilyDefault"], false);
  EXPECT_EQ(models.at("tiny-haiku")["anthropicFamilyTier"], "haiku");
  // With neither a choice nor a family word in the name, the family falls back to sonnet.
  EXPECT_EQ(models.at("plain-model")["anthropicFamilyTier"], "sonnet");
}

}  // namespace
}  // namespace tessary::clients
