#include "clients/claude/claude_provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/claude/claude_settings.hpp"
#include "clients/client_repair.hpp"
#include "clients/wiring_fixture.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

class ClaudeProviderTest : public testing::WiringHome {
 protected:
  json file() const { return json::parse(read_file(claude_settings())); }
  std::filesystem::path ledger_path() const { return claude_direct_ledger_path(data_dir()); }
};

TEST_F(ClaudeProviderTest, SettingsWithoutEnvGetTheServiceAndTheModelVariables) {
  write_file(claude_settings(), R"({"theme": "dark"})");
  store::Provider &connection = add_connection("acme", "https://api.acme.test/v1/messages", "claude");
  connection.claude_models = {{"ANTHROPIC_DEFAULT_OPUS_MODEL", "acme-large"}};
  ASSERT_TRUE(apply_claude_code_provider(state(), claude_settings(), false).ok());
  const json written = file();
  EXPECT_EQ(written["theme"], "dark");
  EXPECT_EQ(written["env"]["ANTHROPIC_BASE_URL"], "https://api.acme.test");
  EXPECT_EQ(written["env"]["ANTHROPIC_AUTH_TOKEN"], "sk-acme-secret");
  EXPECT_EQ(written["env"]["ANTHROPIC_DEFAULT_OPUS_MODEL"], "acme-large");
  const json ledger = json::parse(read_file(ledger_path()));
  EXPECT_EQ(ledger["before"], R"({"theme": "dark"})");
  EXPECT_EQ(ledger["managed"], read_file(claude_settings()));
  EXPECT_EQ(ledger["claudeConfigPath"], claude_settings().string());
}

TEST_F(ClaudeProviderTest, WhichExistingBaseUrlsCountAsOutsideChanges) {
  struct Case {
    const char *base_url;
    const char *token;
    bool refused;
  };
  const Case cases[] = {
      {"https://proxy.other.test", "sk-other", true},
      {"https://api.anthropic.com/", "sk-ant-own", false},     // the user's own official key
      {"https://api.acme.test/v1/", "sk-acme-secret", false},  // already the selection
      {"https://api.acme.test", "sk-wrong", true},
  };
  add_connection("acme", "https://api.acme.test/v1", "claude");
  for (const Case &c : cases) {
    std::filesystem::remove(ledger_path());
    const std::string original =
        json{{"env", {{"ANTHROPIC_BASE_URL", c.base_url}, {"ANTHROPIC_API_KEY", c.token}}}}.dump(2);
    write_file(claude_settings(), original);
    auto result = apply_claude_code_provider(state(), claude_settings(), false);
    EXPECT_EQ(!result.ok(), c.refused) << c.base_url;
    if (c.refused) {
      EXPECT_EQ(result.error(), kClaudeConfigChangedOutside);
      EXPECT_EQ(read_file(claude_settings()), original);
      EXPECT_FALSE(std::filesystem::exists(ledger_path()));
    }
  }
}

TEST_F(ClaudeProviderTest, MovingToASubscriptionPutsTheOriginalBytesBack) {
  const std::string original = "{\n    \"env\": {\"KEEP\": \"1\"},\n    \"model\": \"opus\"\n}\n";
  write_file(claude_settings(), original);
  add_connection("acme", "https://api.acme.test", "claude");
  ASSERT_TRUE(apply_claude_code_provider(state(), claude_settings(), false).ok());
  ASSERT_NE(read_file(claude_settings()), original);

  store::Provider &sub = add_connection("sub", "https://sub.test", "claude");
  sub.subscription_account_id = "claude-1";
  needs_gateway["sub"] = true;
  ASSERT_TRUE(apply_claude_code_provider(state(), claude_settings(), false).ok());
  EXPECT_EQ(read_file(claude_settings()), original);
  EXPECT_FALSE(std::filesystem::exists(ledger_path()));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "subscription-claude-route.json"));
}

TEST_F(ClaudeProviderTest, UserChangeAfterADirectWriteIsNamedByTheMerge) {
  write_file(claude_settings(), "{}");
  add_connection("acme", "https://api.acme.test", "claude");
  ASSERT_TRUE(apply_claude_code_provider(state(), claude_settings(), false).ok());
  json edited = file();
  edited["env"]["ANTHROPIC_AUTH_TOKEN"] = "sk-typed-by-hand";
  write_file(claude_settings(), edited.dump(2));
  const std::string ledger = read_file(ledger_path());

  add_connection("other", "https://api.other.test", "claude");
  auto refused = apply_claude_code_provider(state(), claude_settings(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "外部 Claude 配置变化已保留：ANTHROPIC_AUTH_TOKEN；Gateway 继续运行");
  EXPECT_EQ(read_file(ledger_path()), ledger);

  // A takeover keeps a repair record of the user's text and writes the new service.
  ASSERT_TRUE(apply_claude_code_provider(state(), claude_settings(), true).ok());
  EXPECT_EQ(file()["env"]["ANTHROPIC_BASE_URL"], "https://api.other.test");
  EXPECT_EQ(json::parse(read_file(ledger_path()))["before"], "{}");
  std::size_t records = 0;
  for (const auto &entry : std::filesystem::directory_iterator(data_dir()))
    if (entry.path().filename().string().rfind("client-repair-", 0) == 0) ++records;
  EXPECT_EQ(records, 1u);
}

TEST_F(ClaudeProviderTest, DamagedSettingsAreNeverRewritten) {
  add_connection("acme", "https://api.acme.test", "claude");
  for (const char *text : {"[1, 2]", "{\"env\": []}", "{not json"}) {
    write_file(claude_settings(), text);
    auto refused = apply_claude_code_provider(state(), claude_settings(), false);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error(), kClaudeSettingsDamaged);
    EXPECT_EQ(read_file(claude_settings()), text);
  }
}

TEST_F(ClaudeProviderTest, SymlinkedSettingsAreRefused) {
  write_file(home() / "elsewhere.json", "{}");
  std::filesystem::create_directories(claude_dir());
  std::filesystem::create_symlink(home() / "elsewhere.json", claude_settings());
  add_connection("acme", "https://api.acme.test", "claude");
  auto refused = apply_claude_code_provider(state(), claude_settings(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "客户端配置路径包含符号链接，原文件已保留");
  EXPECT_EQ(read_file(home() / "elsewhere.json"), "{}");
}

}  // namespace
}  // namespace tessary::clients
