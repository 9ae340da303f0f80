#include "clients/claude/claude_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::clients {
namespace {

using nlohmann::json;

TEST(ClaudeModelFamilyEnv, NonEmptyNamesAreSetAndTheRestRemoved) {
  json target = json::parse(R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"old-opus","ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME":"old",
                                "ANTHROPIC_BASE_URL":"kept","ANTHROPIC_DEFAULT_OTHER_MODEL":"kept"})");
  const json source = json::parse(R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"","ANTHROPIC_DEFAULT_SONNET_MODEL":"s",
      "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME":"Fable","ANTHROPIC_DEFAULT_HAIKU_MODEL":7})");
  claude_model_family_env(target, source);
  EXPECT_EQ(target, json::parse(R"({"ANTHROPIC_DEFAULT_SONNET_MODEL":"s","ANTHROPIC_DEFAULT_FABLE_MODEL_NAME":"Fable",
                                     "ANTHROPIC_BASE_URL":"kept","ANTHROPIC_DEFAULT_OTHER_MODEL":"kept"})"));
  json not_object = "text";
  claude_model_family_env(not_object, json());
  EXPECT_EQ(not_object, json::object());
}

TEST(ClaudeEnvironmentOverrides, SetVariablesInTheirFixedOrder) {
  const platform::Environment env{{"CLAUDE_CODE_USE_FOUNDRY", "1"},
                                  {"ANTHROPIC_MODEL", ""},
                                  {"ANTHROPIC_BASE_URL", "http://x"},
                                  {"ANTHROPIC_DEFAULT_FABLE_MODEL", "f"},
                                  {"OPENAI_API_KEY", "k"}};
  const json overrides = list_claude_environment_overrides(env);
  ASSERT_EQ(overrides.size(), 3u) << overrides;
  EXPECT_EQ(overrides[0]["name"], "ANTHROPIC_BASE_URL");
  EXPECT_EQ(overrides[1]["name"], "ANTHROPIC_DEFAULT_FABLE_MODEL");
  EXPECT_EQ(overrides[2], json::parse(R"({"name":"CLAUDE_CODE_USE_FOUNDRY","scopes":["process"],
                                          "canRemoveAutomatically":false})"));
  EXPECT_TRUE(list_claude_environment_overrides(platform::Environment()).empty());
}

}  // namespace
}  // namespace tessary::clients
