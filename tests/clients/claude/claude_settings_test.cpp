#include "clients/claude/claude_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/client_repair.hpp"
#include "clients/clients_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using testing::write_file;

class ClaudeSettingsPathTest : public testing::TempHome {
 protected:
  std::filesystem::path data() const { return dir("data"); }
  std::filesystem::path claude() const { return dir("claude"); }
};

TEST_F(ClaudeSettingsPathTest, CandidatesPreferSettingsJson) {
  std::filesystem::create_directories(claude());
  EXPECT_EQ(*resolve_claude_settings_path(data(), claude(), false), claude() / "settings.json");
  write_file(claude() / "claude.json", "{}");
  EXPECT_EQ(*resolve_claude_settings_path(data(), claude(), false), claude() / "claude.json");
  write_file(claude() / "settings.json", "{}");
  EXPECT_EQ(*resolve_claude_settings_path(data(), claude(), false), claude() / "settings.json");
}

TEST_F(ClaudeSettingsPathTest, LedgerForAnotherDirectoryIsRefusedUnlessARestoreIsPending) {
  struct Case {
    const char *ledger;
    json content;
    const char *error;  // nullptr: accepted
  };
  const std::string other = (dir("other") / "settings.json").string();
  const std::string own = (claude() / "claude.json").string();
  const Case cases[] = {
      {"gateway-recovery.json", {{"claude", {"a", "b"}}, {"claudeConfigPath", other}}, kClaudeLedgerOtherDirectory},
      {"gateway-recovery.json", {{"claude", nullptr}, {"claudeConfigPath", other}}, nullptr},
      {"gateway-recovery.json", {{"claude", {"a", "b"}}, {"claudeConfigPath", own}}, nullptr},
      {"claude-direct.json", {{"claudeConfigPath", other}}, kClaudeLedgerOtherDirectory},
      {"claude-direct.json", {{"before", ""}}, nullptr},
  };
  for (const Case &c : cases) {
    std::filesystem::remove(data() / "gateway-recovery.json");
    std::filesystem::remove(data() / "claude-direct.json");
    write_file(data() / c.ledger, c.content.dump());
    auto path = resolve_claude_settings_path(data(), claude(), false);
    if (c.error) {
      ASSERT_FALSE(path.ok()) << c.content.dump();
      EXPECT_EQ(path.error(), c.error);
    } else {
      EXPECT_TRUE(path.ok()) << c.content.dump();
    }
    EXPECT_TRUE(resolve_claude_settings_path(data(), claude(), true).ok());
  }
  write_file(data() / "claude-direct.json", "{broken");
  EXPECT_EQ(resolve_claude_settings_path(data(), claude(), false).error(), kClaudePathLedgerCorrupt);
}

TEST(ClaudeEnvMerge, RestoresOnlyWhatTheApplicationChanged) {
  const std::string before = R"({"env": {"ANTHROPIC_MODEL": "user-model", "OTHER": "x"}})";
  const std::string managed =
      R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:1/_tsy/claude", "ANTHROPIC_MODEL": "ours", "OTHER": "x"}})";
  // The user changed an unrelated variable meanwhile: it stays as they have it.
  const std::string current =
      R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:1/_tsy/claude", "ANTHROPIC_MODEL": "ours", "OTHER": "y"}})";
  auto merged = write_claude_env_block(current, before, managed);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(*merged, json::parse(R"({"env": {"ANTHROPIC_MODEL": "user-model", "OTHER": "y"}})"));
}

TEST(ClaudeEnvMerge, UserChangeOfAnOwnedVariableIsNamed) {
  const std::string before = R"({"env": {}})";
  const std::string managed = R"({"env": {"ANTHROPIC_MODEL": "ours"}})";
  auto refused = write_claude_env_block(R"({"env": {"ANTHROPIC_MODEL": "theirs"}})", before, managed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "外部 Claude 配置变化已保留：ANTHROPIC_MODEL；Gateway 继续运行");
  // Credentials are always checked, even where the application did not change them.
  refused =
      write_claude_env_block(R"({"env": {"ANTHROPIC_MODEL": "ours", "ANTHROPIC_API_KEY": "k"}})", before, managed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "外部 Claude 配置变化已保留：ANTHROPIC_API_KEY；Gateway 继续运行");
  EXPECT_FALSE(write_claude_env_block(R"({"env": 3})", before, managed).ok());
}

TEST(ClaudeEnvMerge, AnEnvTheApplicationAddedGoesAgain) {
  const std::string wired = R"({"env": {"ANTHROPIC_BASE_URL": "u"}})";
  auto merged = write_claude_env_block(wired, "", wired);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, json::object());
  EXPECT_EQ(claude_settings_text(wired, *merged, "{ }").value(), "{ }");
}

TEST(ClaudeSettingsText, OnlyTheChangedMembersOfTheUsersTextChange) {
  // Key order, one-line arrays, hooks and the missing final newline are the user's.
  const std::string current =
      "{\n  \"model\": \"opus\",\n  \"permissions\": {\"allow\": [\"Read\", \"Edit\"]},\n"
      "  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:1/_tsy/claude\",\n"
      "    \"EDITOR\": \"vi\"\n  },\n  \"hooks\": {}\n}";
  json value = json::parse(current);
  value["env"].erase("ANTHROPIC_BASE_URL");
  auto text = claude_settings_text(current, value, "{\"unrelated\": true}");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text,
            "{\n  \"model\": \"opus\",\n  \"permissions\": {\"allow\": [\"Read\", \"Edit\"]},\n"
            "  \"env\": {\n    \"EDITOR\": \"vi\"\n  },\n  \"hooks\": {}\n}");
  // A settings file made anew is laid out with two spaces and ends its line.
  auto created = claude_settings_edited("", json{{"env", {{"ANTHROPIC_BASE_URL", "u"}}}});
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"u\"\n  }\n}\n");
}

}  // namespace
}  // namespace tessary::clients
