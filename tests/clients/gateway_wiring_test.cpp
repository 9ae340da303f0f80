#include "clients/gateway_wiring.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/claude/claude_settings.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/wiring_fixture.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr std::uint16_t kWiringPort = 45999;

const char *const kWiringUserToml = R"(# my Codex settings
model = "mine-large"   # the one I like
model_provider = "mine"
approval_policy = "on-request"

[model_providers.mine]
name = "Mine"
base_url = "https://mine.test/v1"
env_key = "MINE_KEY"

[profiles.fast]
model = "mine-small"
)";

const char *const kUserSettings =
    "{\n  \"env\": {\"ANTHROPIC_API_KEY\": \"sk-ant-own\", \"EDITOR\": \"vi\"},\n"
    "  \"permissions\": {\"allow\": []}\n}\n";

class GatewayWiringTest : public testing::WiringHome {
 protected:
  json ledger() const { return json::parse(read_file(gateway_recovery_ledger_path(data_dir()))); }
  std::optional<json> toml_value(const std::vector<std::string> &path) const {
    auto document = parse_codex_toml(read_file(config_toml()));
    if (!document.ok()) return std::nullopt;
    return toml_to_json(document->get(path));
  }
  json claude_env() const { return json::parse(read_file(claude_settings()))["env"]; }

  // What the gateway's stop does with the ledger.
  void unwire() {
    auto restored = restore_gateway_wiring(state());
    ASSERT_TRUE(restored.ok()) << restored.error();
  }

  CodexRoutePlan plan_for(const std::string &id) const {
    CodexRoutePlan plan;
    plan.connection = *store::find_connection(settings, id);
    return plan;
  }
};

TEST_F(GatewayWiringTest, WiringThenUnwiringGivesBackTheUsersBytes) {
  write_file(config_toml(), kWiringUserToml);
  write_file(claude_settings(), kUserSettings);
  claude_takeover_text = kUserSettings;  // Claude Code runs on the user's own key
  add_connection("acme", "https://api.acme.test/v1", "codex");
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme")).ok());

  EXPECT_EQ(toml_value({"model_provider"}), "tessary");
  EXPECT_EQ(toml_value({"model_providers", "tessary", "base_url"}), "http://127.0.0.1:45999/v1");
  // The alias started as a copy of the user's provider.
  EXPECT_EQ(toml_value({"model_providers", "tessary", "env_key"}), "MINE_KEY");
  EXPECT_EQ(toml_value({"model_providers", "mine", "base_url"}), "https://mine.test/v1");
  // Only the base URL of Claude Code changes when it keeps its own login.
  EXPECT_EQ(claude_env(), json({{"ANTHROPIC_API_KEY", "sk-ant-own"},
                                {"ANTHROPIC_BASE_URL", "http://127.0.0.1:45999/_tsy/claude"},
                                {"EDITOR", "vi"}}));
  const json recorded = ledger();
  EXPECT_EQ(recorded["before"], kWiringUserToml);
  EXPECT_EQ(recorded["managed"], read_file(config_toml()));
  EXPECT_EQ(recorded["port"], kWiringPort);
  EXPECT_EQ(recorded["codexManaged"], true);
  EXPECT_EQ(recorded["codexOfficial"], false);
  EXPECT_EQ(recorded["claude"], json::array({kUserSettings, read_file(claude_settings())}));
  EXPECT_EQ(recorded["claudeConfigPath"], claude_settings().string());

  unwire();
  EXPECT_EQ(read_file(config_toml()), kWiringUserToml);
  EXPECT_EQ(read_file(claude_settings()), kUserSettings);
}

TEST_F(GatewayWiringTest, UnwiringKeepsWhatTheUserChangedMeanwhile) {
  write_file(config_toml(), kWiringUserToml);
  write_file(claude_settings(), kUserSettings);
  claude_takeover_text = kUserSettings;
  add_connection("acme", "https://api.acme.test/v1", "codex");
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme")).ok());
  write_file(config_toml(), read_file(config_toml()) + "# added while tracing\n");
  json settings_now = json::parse(read_file(claude_settings()));
  settings_now["env"]["EDITOR"] = "emacs";
  write_file(claude_settings(), settings_now.dump(2));

  unwire();
  EXPECT_EQ(read_file(config_toml()), std::string(kWiringUserToml) + "# added while tracing\n");
  EXPECT_EQ(claude_env(), json({{"ANTHROPIC_API_KEY", "sk-ant-own"}, {"EDITOR", "emacs"}}));
}

TEST_F(GatewayWiringTest, UnwiringRemovesFilesThatDidNotExistBefore) {
  claude_takeover_text = "";  // Claude Code has no settings file yet
  std::filesystem::create_directories(claude_dir());
  add_connection("acme", "https://api.acme.test/v1", "codex");
  auto wired = wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme"));
  ASSERT_TRUE(wired.ok()) << wired.error();
  ASSERT_TRUE(std::filesystem::exists(config_toml()));
  ASSERT_TRUE(std::filesystem::exists(claude_settings()));
  unwire();
  EXPECT_FALSE(std::filesystem::exists(config_toml()));
  EXPECT_FALSE(std::filesystem::exists(claude_settings()));
}

TEST_F(GatewayWiringTest, UnwiringRefusedByOneFileWritesNeither) {
  write_file(config_toml(), kWiringUserToml);
  write_file(claude_settings(), kUserSettings);
  claude_takeover_text = kUserSettings;
  add_connection("acme", "https://api.acme.test/v1", "codex");
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme")).ok());
  const std::string codex_wired = read_file(config_toml());
  json settings_now = json::parse(read_file(claude_settings()));
  settings_now["env"]["ANTHROPIC_BASE_URL"] = "https://elsewhere.test";
  write_file(claude_settings(), settings_now.dump(2));
  const std::string claude_changed = read_file(claude_settings());

  EXPECT_FALSE(restore_gateway_wiring(state()).ok());
  EXPECT_EQ(read_file(config_toml()), codex_wired);
  EXPECT_EQ(read_file(claude_settings()), claude_changed);
}

// One of the two files saved unparseable or unreadable while wired: a plain restore
// refuses naming it and writes neither; one for the end of a run leaves it as it is,
// reports the client by the file and puts the other back byte for byte.
TEST_F(GatewayWiringTest, DamagedFileRefusesOrIsLeftAsItIsWhileTheOtherIsRestored) {
  struct Case {
    const char *name;
    std::string client;
    std::function<std::filesystem::path()> file;
    std::string damaged;
  };
  const Case cases[] = {
      {"codex toml cut short", "codex", [&] { return config_toml(); },
       "model = \"mine-large\"\n[model_providers.tessary\n"},
      {"claude json cut short", "claude", [&] { return claude_settings(); }, "{\n  \"env\": {\"EDITOR\": \"vi\""},
      {"claude not text", "claude", [&] { return claude_settings(); }, std::string("{\"env\": {\"A\": \"\xff\"}}")},
  };
  add_connection("acme", "https://api.acme.test/v1", "codex");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(gateway_recovery_ledger_path(data_dir()));
    write_file(config_toml(), kWiringUserToml);
    write_file(claude_settings(), kUserSettings);
    claude_takeover_text = kUserSettings;
    ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme")).ok());
    const std::string codex_wired = read_file(config_toml());
    const std::string claude_wired = read_file(claude_settings());
    write_file(c.file(), c.damaged);

    auto refused = restore_gateway_wiring(state());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind(kRestoreFileDamagedPrefix + c.file().string() + "（", 0), 0u) << refused.error();
    EXPECT_EQ(read_file(config_toml()), c.client == "codex" ? c.damaged : codex_wired);
    EXPECT_EQ(read_file(claude_settings()), c.client == "claude" ? c.damaged : claude_wired);

    auto kept = restore_gateway_wiring(state(), DamagedFiles::keep_aside);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(*kept, (RestoreReport{{c.client, refused.error()}}));
    EXPECT_EQ(read_file(config_toml()), c.client == "codex" ? c.damaged : std::string(kWiringUserToml));
    EXPECT_EQ(read_file(claude_settings()), c.client == "claude" ? c.damaged : std::string(kUserSettings));
  }
}

TEST_F(GatewayWiringTest, DamagedLedgerRefusesTheRestore) {
  write_file(gateway_recovery_ledger_path(data_dir()), "{\"codexManaged\": true}");
  auto restored = restore_gateway_wiring(state());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), kGatewayLedgerDamaged);
  EXPECT_TRUE(restore_gateway_wiring([this] {
                auto s = state();
                s.data_dir = home() / "nowhere";
                return s;
              }())
                  .ok());  // no ledger: nothing to put back
}

TEST_F(GatewayWiringTest, ConnectionsNeverLeaveTheirSecretInAClientFile) {
  store::Provider &codex = add_connection("acme", "https://api.acme.test/v1", "codex");
  codex.adapter = "chat-completions";
  protocol = "chat-completions";
  store::Provider &claude = add_connection("anth", "https://api.anth.test", "claude");
  claude.claude_models = {{"ANTHROPIC_DEFAULT_SONNET_MODEL", "anth-mid"}};
  needs_gateway["anth"] = true;
  write_file(claude_settings(), R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-own"}})");
  claude_takeover_text.reset();
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme")).ok());

  EXPECT_EQ(toml_value({"model_providers", "tessary", "experimental_bearer_token"}), kCodexPlaceholderToken);
  EXPECT_EQ(toml_value({"web_search"}), "disabled");
  EXPECT_EQ(toml_value({"model_catalog_json"}), (codex_dir() / "tessary-model-catalog.json").string());
  EXPECT_TRUE(std::filesystem::exists(codex_dir() / "tessary-model-catalog.json"));
  const json env = claude_env();
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], kClaudePlaceholderToken);
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(env["ANTHROPIC_DEFAULT_SONNET_MODEL"], "anth-mid");
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:45999/_tsy/claude");
  for (const auto &file : {config_toml(), claude_settings(), gateway_recovery_ledger_path(data_dir())}) {
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("sk-acme-secret"), std::string::npos) << file;
    EXPECT_EQ(text.find("sk-anth-secret"), std::string::npos) << file;
  }
}

TEST_F(GatewayWiringTest, SubscriptionConnectionGetsNoModelCatalog) {
  store::Provider &connection = add_connection("sub", "https://sub.test/v1", "codex");
  connection.subscription_account_id = "claude-1";
  settings.client_enabled["claude"] = false;
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("sub")).ok());
  EXPECT_EQ(toml_value({"model_providers", "tessary", "experimental_bearer_token"}), kCodexPlaceholderToken);
  EXPECT_FALSE(toml_value({"model_catalog_json"}));
  EXPECT_FALSE(std::filesystem::exists(codex_dir() / "tessary-model-catalog.json"));
  EXPECT_TRUE(ledger()["claude"].is_null());
  EXPECT_FALSE(std::filesystem::exists(claude_settings()));
}

TEST_F(GatewayWiringTest, OfficialChatgptLoginGoesThroughCodexsOwnBaseUrls) {
  const std::string original = "model = \"gpt-5\"\n";
  write_file(config_toml(), original);
  settings.client_enabled["claude"] = false;
  store::Provider &connection = add_connection("official-chatgpt-1", "https://chatgpt.com/backend-api", "codex");
  connection.subscription_account_id = "official-chatgpt-1";
  CodexRoutePlan plan = plan_for("official-chatgpt-1");
  plan.official = true;
  plan.chatgpt_login = true;
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan).ok());
  EXPECT_EQ(toml_value({"openai_base_url"}), "http://127.0.0.1:45999");
  EXPECT_EQ(toml_value({"chatgpt_base_url"}), "https://chatgpt.com/backend-api");
  EXPECT_FALSE(toml_value({"model_providers"}));
  EXPECT_EQ(ledger()["codexOfficial"], true);
  unwire();
  EXPECT_EQ(read_file(config_toml()), original);
}

TEST_F(GatewayWiringTest, KeepingTheOfficialLoginLeavesModelProviderAlone) {
  settings.codex_enhancements["preserveOfficialLogin"] = true;
  settings.client_enabled["claude"] = false;
  add_connection("acme", "https://api.acme.test/v1", "codex");
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme")).ok());
  EXPECT_EQ(toml_value({"model_provider"}), "openai");
  EXPECT_EQ(toml_value({"openai_base_url"}), "http://127.0.0.1:45999/v1");
  EXPECT_EQ(toml_value({"model"}), "model-acme");
  EXPECT_FALSE(toml_value({"model_providers", "tessary"}));
}

TEST_F(GatewayWiringTest, LedgerForAnotherClaudeDirectoryRefusesEveryWrite) {
  write_file(config_toml(), kWiringUserToml);
  write_file(claude_settings(), kUserSettings);
  claude_takeover_text = kUserSettings;
  add_connection("acme", "https://api.acme.test/v1", "codex");
  const std::string foreign = json{{"before", ""},
                                   {"managed", ""},
                                   {"claude", {"{}", "{}"}},
                                   {"claudeConfigPath", (home() / "other-claude" / "settings.json").string()}}
                                  .dump(2);
  write_file(gateway_recovery_ledger_path(data_dir()), foreign);

  auto refused = wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kClaudeLedgerOtherDirectory);
  EXPECT_EQ(resolve_claude_settings_path(data_dir(), claude_dir(), false).error(), kClaudeLedgerOtherDirectory);
  EXPECT_EQ(read_file(config_toml()), kWiringUserToml);
  EXPECT_EQ(read_file(claude_settings()), kUserSettings);
  EXPECT_EQ(read_file(gateway_recovery_ledger_path(data_dir())), foreign);
}

// A refused file leaves its client out with the reason, and the other client is wired
// all the same: a foreign model catalog for Codex, an env that is no object for Claude
// Code, and either file made read-only or a link.
TEST_F(GatewayWiringTest, RefusedFileLeavesItsClientOutAndWiresTheOther) {
  struct Case {
    const char *name;
    std::string refused;  // "codex" or "claude"
    std::function<void()> spoil;
    std::string reason;
  };
  const std::string catalog = "model_catalog_json = \"/home/me/models.json\"\n";
  const std::string damaged = R"({"env": ["x"]})";
  const Case cases[] = {
      {"foreign catalog", "codex", [&] { write_file(config_toml(), catalog); },
       "外部模型目录已保留，请先明确接管后再开启 Trace"},
      {"codex read-only", "codex",
       [&] { std::filesystem::permissions(config_toml(), std::filesystem::perms::owner_read); },
       store::kClientFileReadOnly},
      {"claude env no object", "claude", [&] { write_file(claude_settings(), damaged); }, kClaudeEnvNotObject},
      {"claude read-only", "claude",
       [&] { std::filesystem::permissions(claude_settings(), std::filesystem::perms::owner_read); },
       store::kClientFileReadOnly},
      {"claude a link", "claude",
       [&] {
         write_file(home() / "dotfiles/settings.json", kUserSettings);
         std::filesystem::remove(claude_settings());
         std::filesystem::create_symlink(home() / "dotfiles/settings.json", claude_settings());
       },
       kConfigPathSymlinked},
  };
  add_connection("acme", "https://api.acme.test/v1", "codex");
  for (const Case &c : cases) {
    for (const auto &path : {config_toml(), claude_settings()}) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
    std::filesystem::remove(gateway_recovery_ledger_path(data_dir()));
    write_file(config_toml(), kWiringUserToml);
    write_file(claude_settings(), kUserSettings);
    c.spoil();
    claude_takeover_text = read_file(claude_settings());
    const std::string codex_before = read_file(config_toml());
    const std::string claude_before = read_file(claude_settings());
    auto wired = wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme"));
    ASSERT_TRUE(wired.ok()) << c.name << ": " << wired.error();
    EXPECT_EQ(*wired, (SkippedClients{{c.refused, c.reason}})) << c.name;
    const std::string port = std::to_string(kWiringPort);
    const std::string codex_now = read_file(config_toml());
    const std::string claude_now = read_file(claude_settings());
    if (c.refused == "codex") {
      EXPECT_EQ(codex_now, codex_before) << c.name;
      EXPECT_NE(claude_now.find(port), std::string::npos) << c.name << ": " << claude_now;
    } else {
      EXPECT_EQ(claude_now, claude_before) << c.name;
      EXPECT_NE(codex_now.find(port), std::string::npos) << c.name << ": " << codex_now;
    }
    unwire();
    EXPECT_EQ(read_file(config_toml()), codex_before) << c.name;
    EXPECT_EQ(read_file(claude_settings()), claude_before) << c.name;
    for (const auto &path : {config_toml(), claude_settings()})
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// Claude Code's settings as a user keeps them: keys in their own order (hooks, MCP
// servers, permissions with one-line arrays), no final newline.
const char *const kClaudeCodeSettings =
    "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\"Bash(npm run test:*)\", "
    "\"Read(~/notes/**)\"],\n"
    "    \"deny\": [\"Read(./.env)\"]\n  },\n  \"hooks\": {\n    \"PostToolUse\": [\n      {\n"
    "        \"matcher\": \"Edit|Write\",\n        \"hooks\": [{\"type\": \"command\", \"command\": \"prettier -w\"}]\n"
    "      }\n    ]\n  },\n  \"mcpServers\": {\"docs\": {\"command\": \"npx\", \"args\": [\"-y\", \"docs-mcp\"]}},\n"
    "  \"env\": {\n    \"EDITOR\": \"vi\",\n    \"ANTHROPIC_API_KEY\": \"sk-ant-own\"\n  },\n"
    "  \"includeCoAuthoredBy\": false\n}";

TEST_F(GatewayWiringTest, ClaudeSettingsChangeOnlyInTheirManagedLinesAndComeBackByteForByte) {
  write_file(claude_settings(), kClaudeCodeSettings);
  claude_takeover_text = kClaudeCodeSettings;
  settings.client_enabled["codex"] = false;
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, CodexRoutePlan{}).ok());
  std::string expected = kClaudeCodeSettings;
  const std::string key_line = "\"ANTHROPIC_API_KEY\": \"sk-ant-own\"";
  expected.replace(expected.find(key_line), key_line.size(),
                   key_line + ",\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:45999/_tsy/claude\"");
  EXPECT_EQ(read_file(claude_settings()), expected);
  unwire();
  EXPECT_EQ(read_file(claude_settings()), kClaudeCodeSettings);
}

// Saved by an editor that puts a byte-order mark first: Codex's and Claude Code's files
// are wired with the mark kept and put back byte for byte.
TEST_F(GatewayWiringTest, FilesWithAByteOrderMarkAreWiredAndRestored) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string claude_original = bom + kClaudeCodeSettings;
  const std::string codex_original = bom + kWiringUserToml;
  write_file(claude_settings(), claude_original);
  write_file(config_toml(), codex_original);
  claude_takeover_text = claude_original;
  add_connection("acme", "https://api.acme.test/v1", "codex");
  auto wired = wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme"));
  ASSERT_TRUE(wired.ok()) << wired.error();
  EXPECT_TRUE(wired->empty()) << wired->begin()->second;
  for (const auto &path : {claude_settings(), config_toml()}) {
    const std::string now = read_file(path);
    EXPECT_EQ(now.rfind(bom, 0), 0u) << now;
    EXPECT_NE(now.find("127.0.0.1:45999"), std::string::npos) << now;
  }
  unwire();
  EXPECT_EQ(read_file(claude_settings()), claude_original);
  EXPECT_EQ(read_file(config_toml()), codex_original);
}

TEST_F(GatewayWiringTest, ClaudeCodesOwnRewriteWhileTracedKeepsItsOrderThroughTheRestore) {
  write_file(claude_settings(), kClaudeCodeSettings);
  claude_takeover_text = kClaudeCodeSettings;
  settings.client_enabled["codex"] = false;
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, CodexRoutePlan{}).ok());
  // Claude Code records a setting of its own while it runs through the gateway.
  std::string running = read_file(claude_settings());
  running.replace(running.find("\"includeCoAuthoredBy\": false"), 28, "\"includeCoAuthoredBy\": true");
  write_file(claude_settings(), running);
  unwire();
  std::string expected = kClaudeCodeSettings;
  expected.replace(expected.find("\"includeCoAuthoredBy\": false"), 28, "\"includeCoAuthoredBy\": true");
  EXPECT_EQ(read_file(claude_settings()), expected);
}

TEST_F(GatewayWiringTest, CodexLeftAloneIsNeverRead) {
  // A dotfiles folder links Codex's configuration in; Codex is not wired.
  write_file(home() / "dotfiles/config.toml", kUserToml);
  std::filesystem::create_directories(codex_dir());
  std::filesystem::create_symlink(home() / "dotfiles/config.toml", config_toml());
  write_file(claude_settings(), kUserSettings);
  claude_takeover_text = kUserSettings;
  auto wired = wire_codex_and_claude_to_gateway(state(), kWiringPort, CodexRoutePlan{});
  ASSERT_TRUE(wired.ok()) << wired.error();
  EXPECT_EQ(ledger()["codexManaged"], false);
  EXPECT_TRUE(std::filesystem::is_symlink(config_toml()));
  EXPECT_EQ(read_file(home() / "dotfiles/config.toml"), kUserToml);
  unwire();
  EXPECT_EQ(read_file(claude_settings()), kUserSettings);

  // Wired, the link is refused: Codex is left out with the reason, Claude Code is wired.
  add_connection("acme", "https://api.acme.test/v1", "codex");
  auto refused = wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme"));
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(*refused, (SkippedClients{{"codex", kConfigPathSymlinked}}));
  EXPECT_EQ(ledger()["codexManaged"], false);
  EXPECT_TRUE(std::filesystem::is_symlink(config_toml()));
  EXPECT_EQ(read_file(home() / "dotfiles/config.toml"), kUserToml);
  unwire();
  EXPECT_EQ(read_file(claude_settings()), kUserSettings);
}

TEST_F(GatewayWiringTest, ReadOnlyClientFileIsLeftAsItIsWithItsMode) {
  write_file(config_toml(), kUserToml);
  write_file(claude_settings(), kUserSettings);
  claude_takeover_text = kUserSettings;
  add_connection("acme", "https://api.acme.test/v1", "codex");
  for (const auto &locked : {config_toml(), claude_settings()}) {
    SCOPED_TRACE(locked.string());
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
    auto refused = wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme"));
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(*refused, (SkippedClients{{locked == config_toml() ? "codex" : "claude", store::kClientFileReadOnly}}));
    EXPECT_EQ(read_file(locked), locked == config_toml() ? std::string(kUserToml) : std::string(kUserSettings));
    EXPECT_EQ(std::filesystem::status(locked).permissions(), std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::group_read |
                                                                 std::filesystem::perms::others_read);
    unwire();
    EXPECT_EQ(read_file(config_toml()), kUserToml);
    EXPECT_EQ(read_file(claude_settings()), kUserSettings);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  }
}

TEST_F(GatewayWiringTest, WiredFilesKeepTheirModesThroughTheRestore) {
  write_file(config_toml(), kUserToml);
  write_file(claude_settings(), kUserSettings);
  claude_takeover_text = kUserSettings;
  add_connection("acme", "https://api.acme.test/v1", "codex");
  using std::filesystem::perms;
  const perms shared = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const perms group = perms::owner_read | perms::owner_write | perms::group_read;
  std::filesystem::permissions(config_toml(), shared);
  std::filesystem::permissions(claude_settings(), group);
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme")).ok());
  EXPECT_EQ(std::filesystem::status(config_toml()).permissions(), shared);
  EXPECT_EQ(std::filesystem::status(claude_settings()).permissions(), group);
  unwire();
  EXPECT_EQ(read_file(config_toml()), kUserToml);
  EXPECT_EQ(std::filesystem::status(config_toml()).permissions(), shared);
  EXPECT_EQ(std::filesystem::status(claude_settings()).permissions(), group);
  // The ledger is the application's own: owner-only.
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), kWiringPort, plan_for("acme")).ok());
  EXPECT_EQ(std::filesystem::status(gateway_recovery_ledger_path(data_dir())).permissions(),
            perms::owner_read | perms::owner_write);
}

}  // namespace
}  // namespace tessary::clients
