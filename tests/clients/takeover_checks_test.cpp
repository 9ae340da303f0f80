#include "clients/takeover_checks.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/client_repair.hpp"
#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/gateway_wiring.hpp"
#include "clients/wiring_fixture.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

class TakeoverChecksTest : public testing::WiringHome {
 protected:
  ClientWiringState state_with(std::vector<std::string> arguments = {"tessary"}) {
    ClientWiringState s = state();
    s.process_arguments = std::move(arguments);
    return s;
  }
  void write_provider(const std::string &provider, const std::string &table_lines) {
    write_file(config_toml(), "model = \"m-1\"\nmodel_provider = \"" + provider + "\"\n\n[model_providers." + provider +
                                  "]\n" + table_lines);
  }
  void write_auth(const json &auth) { write_file(codex_dir() / "auth.json", auth.dump()); }
};

TEST_F(TakeoverChecksTest, CustomCodexProviderCases) {
  const struct {
    std::string provider;
    std::string table;
    std::string error;     // "" = a candidate
    std::string adapter;   // of the candidate
    std::string base_url;  // of the candidate
  } cases[] = {
      {"mine", "name = \"Mine\"\nbase_url = \"https://svc.test/v1//\"\nwire_api = \"chat\"\n", "", "chat-completions",
       "https://svc.test/v1"},
      {"mine", "base_url = \"https://svc.test/v1\"\nwire_api = \"responses\"\n", "", "responses",
       "https://svc.test/v1"},
      {"mine", "base_url = \"https://svc.test/v1\"\n", "", "responses", "https://svc.test/v1"},
      {"mine", "base_url = \"https://svc.test/v1\"\nwire_api = \"completions\"\n", kCodexWireApiUnsupported, "", ""},
      {"mine", "base_url = \"https://svc.test/v1\"\nwire_api = 3\n", kCodexWireApiUnsupported, "", ""},
      {"mine", "base_url = \"   \"\n", kCodexBaseUrlMissing, "", ""},
      {"mine", "name = \"x\"\n", kCodexBaseUrlMissing, "", ""},
      {"mine", "base_url = \"ftp://svc.test/v1\"\n", kCodexBaseUrlInvalid, "", ""},
      {"mine", "base_url = \"https://user:pass@svc.test/v1\"\n", kCodexBaseUrlInvalid, "", ""},
      {"mine", "base_url = \"not a url\"\n", kCodexBaseUrlInvalid, "", ""},
      {"mine", "base_url = \"http://127.0.0.1:9000/v1\"\n", kCodexBehindLocalProxy, "", ""},
      {"mine", "base_url = \"http://LOCALHOST:9000/v1\"\n", kCodexBehindLocalProxy, "", ""},
      {"mine", "base_url = \"http://[::1]:9000/v1\"\n", kCodexBehindLocalProxy, "", ""},
      {"tessary", "base_url = \"http://127.0.0.1:45999/v1\"\n", kCodexBehindLocalProxy, "", ""},
  };
  for (const auto &c : cases) {
    write_provider(c.provider, c.table);
    auto checked = check_codex_takeover(state_with());
    if (!c.error.empty()) {
      ASSERT_FALSE(checked.ok()) << c.table;
      EXPECT_EQ(checked.error(), c.error) << c.table;
      continue;
    }
    ASSERT_TRUE(checked.ok()) << c.table << checked.error();
    ASSERT_TRUE(checked->has_value()) << c.table;
    const store::Provider &found = **checked;
    EXPECT_EQ(found.id, "client-codex");
    EXPECT_EQ(found.codex_provider_id, c.provider);
    EXPECT_EQ(found.adapter, c.adapter) << c.table;
    EXPECT_EQ(found.codex_api_format, c.adapter) << c.table;
    EXPECT_EQ(found.base_url, c.base_url) << c.table;
    EXPECT_EQ(found.codex_model, "m-1");
    EXPECT_EQ(found.bearer_token, "");
  }
  write_provider("mine", "name = \"Mine\"\nbase_url = \"https://svc.test/v1\"\n");
  EXPECT_EQ(check_codex_takeover(state_with()).value()->display_name, "Mine");
  write_file(config_toml(), "model_provider = \"elsewhere\"\n");
  EXPECT_EQ(check_codex_takeover(state_with()).error(), kCodexProviderMissing);
}

TEST_F(TakeoverChecksTest, LoopbackProviderIsAllowedOnlyInTestRuns) {
  write_provider("tessary", "base_url = \"http://127.0.0.1:45999/v1\"\n");
  EXPECT_EQ(check_codex_takeover(state_with({"tessary", "--pilot-root", "--rpc-x"})).error(), kCodexBehindLocalProxy);
  for (const char *flag : {"--rpc", "--smoke"}) {
    auto checked = check_codex_takeover(state_with({"tessary", flag}));
    ASSERT_TRUE(checked.ok()) << flag << checked.error();
    EXPECT_EQ((*checked)->base_url, "http://127.0.0.1:45999/v1");
  }
}

TEST_F(TakeoverChecksTest, ExternalConnectionFromCodexsOwnLogin) {
  // Neither file: nothing to take over.
  auto none = check_codex_external_connection(state_with());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const struct {
    json auth;
    std::string toml;
    std::string base_url;  // "" = nothing to take over
    std::string key;
  } cases[] = {
      {{{"OPENAI_API_KEY", "sk-own"}}, "", kOfficialOpenaiBase, "sk-own"},
      {{{"tokens", {{"access_token", "tok"}}}, {"OPENAI_API_KEY", "sk-own"}}, "", kOfficialChatgptBase, "tok"},
      {{{"tokens", {{"access_token", "tok"}}}},
       "chatgpt_base_url = \"https://cg.test/backend-api/\"\n",
       "https://cg.test/backend-api",
       "tok"},
      // The ChatGPT address is used only with the ChatGPT login.
      {{{"OPENAI_API_KEY", "sk-own"}},
       "chatgpt_base_url = \"https://cg.test/backend-api\"\n",
       kOfficialOpenaiBase,
       "sk-own"},
      {{{"tokens", {{"access_token", "tok"}}}},
       "openai_base_url = \"https://oa.test/v1\"\nchatgpt_base_url = \"https://cg.test/backend-api\"\n",
       "https://oa.test/v1",
       "tok"},
      {json::object(), "openai_base_url = \"https://oa.test/v1\"\n", "https://oa.test/v1", ""},
      {json::object(), "model = \"m\"\n", "", ""},
      {{{"tokens", {{"access_token", ""}}}, {"OPENAI_API_KEY", ""}}, "", "", ""},
  };
  for (const auto &c : cases) {
    write_auth(c.auth);
    write_file(config_toml(), c.toml);
    auto checked = check_codex_external_connection(state_with());
    ASSERT_TRUE(checked.ok()) << c.auth.dump() << checked.error();
    if (c.base_url.empty()) {
      EXPECT_FALSE(checked->has_value()) << c.auth.dump();
      continue;
    }
    ASSERT_TRUE(checked->has_value()) << c.auth.dump();
    EXPECT_EQ((*checked)->id, "openai");
    EXPECT_EQ((*checked)->provider_preset, "auto");
    EXPECT_EQ((*checked)->base_url, c.base_url) << c.auth.dump() << c.toml;
    EXPECT_EQ((*checked)->bearer_token, c.key) << c.auth.dump();
  }
}

TEST_F(TakeoverChecksTest, ExternalConnectionRefusals) {
  write_file(codex_dir() / "auth.json", "{damaged");
  EXPECT_EQ(check_codex_external_connection(state_with()).error(), kCodexAuthDamaged);
  EXPECT_EQ(codex_auth_kind(state_with()), "unknown");

  write_auth({{"OPENAI_API_KEY", "sk-own"}});
  write_file(config_toml(), "openai_base_url = \"http://localhost:8080/v1\"\n");
  EXPECT_EQ(check_codex_external_connection(state_with()).error(), kCodexBehindLocalProxy);
  EXPECT_TRUE(check_codex_external_connection(state_with({"tessary", "--smoke"})).ok());

  write_provider("mine", "base_url = \"https://svc.test/v1\"\n");
  EXPECT_EQ(check_codex_external_connection(state_with()).error(), kCodexExternalKept);
}

TEST_F(TakeoverChecksTest, UnifiedHistoryAliasLeadsToTheExternalConnection) {
  settings.codex_enhancements["unifySessionHistory"] = true;
  write_provider("tessary", "base_url = \"https://relay.test/backend-api/codex\"\n");
  auto checked = check_codex_takeover(state_with());
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());  // no credential, but the alias counts
  EXPECT_EQ((*checked)->id, "openai");
  EXPECT_EQ((*checked)->base_url, "https://relay.test/backend-api");
}

TEST_F(TakeoverChecksTest, RunningUrlOnlyTakeoverIsUndoneForTheCheck) {
  write_auth({{"tokens", {{"access_token", "tok"}}}});
  write_file(config_toml(), "model = \"gpt-5\"\n");
  settings.client_enabled["claude"] = false;
  store::Provider &connection = add_connection("official-chatgpt", "https://chatgpt.com/backend-api");
  connection.subscription_account_id = "official-chatgpt";
  CodexRoutePlan plan;
  plan.connection = connection;
  plan.official = true;
  plan.chatgpt_login = true;
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), 45997, plan).ok());
  // Read as it is the file points at the gateway; undone it is Codex's own login.
  EXPECT_EQ(check_codex_external_connection(state_with()).error(), kCodexBehindLocalProxy);
  ClientWiringState running = state_with();
  running.gateway_port = 45997;
  auto checked = check_codex_external_connection(running);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ((*checked)->base_url, kOfficialChatgptBase);
}

TEST_F(TakeoverChecksTest, CodexAuthKinds) {
  const struct {
    std::string text;
    std::string kind;
  } cases[] = {
      {R"({"tokens": {"access_token": "tok"}, "OPENAI_API_KEY": "sk"})", "chatgpt"},
      {R"({"tokens": {"access_token": ""}, "OPENAI_API_KEY": "sk"})", "api-key"},
      {R"({"OPENAI_API_KEY": ""})", "unknown"},
      {R"(["tok"])", "unknown"},
  };
  EXPECT_EQ(codex_auth_kind(state_with()), "unknown");
  for (const auto &c : cases) {
    write_file(codex_dir() / "auth.json", c.text);
    EXPECT_EQ(codex_auth_kind(state_with()), c.kind) << c.text;
  }
}

TEST_F(TakeoverChecksTest, LoginSnapshot) {
  write_auth({{"tokens", {{"access_token", "tok"}, {"account_id", "acct-1"}}}, {"account_id", "outer"}});
  write_file(config_toml(), "model = \"gpt-5\"\n");
  write_file(codex_dir() / "models_cache.json", R"({"models": []})");
  auto snapshot = check_client_login_unchanged(state_with(), true);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  ASSERT_TRUE(snapshot->external.has_value());
  EXPECT_EQ(snapshot->external->bearer_token, "tok");
  EXPECT_EQ(snapshot->chatgpt_account_id, "acct-1");
  EXPECT_EQ(snapshot->models_cache, json({{"models", json::array()}}));
  EXPECT_EQ(snapshot->model, "gpt-5");

  write_auth({{"account_id", "outer"}});
  write_file(codex_dir() / "models_cache.json", "not json");
  snapshot = check_client_login_unchanged(state_with(), false);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_FALSE(snapshot->external.has_value());
  EXPECT_EQ(snapshot->chatgpt_account_id, "outer");
  EXPECT_FALSE(snapshot->models_cache.has_value());

  write_file(config_toml(), "model = \n");
  EXPECT_FALSE(check_client_login_unchanged(state_with(), false).ok());
}

TEST_F(TakeoverChecksTest, ClaudeCases) {
  auto none = check_claude_takeover(state_with());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const struct {
    json env;
    std::string error;     // "" = candidate or nothing
    std::string base_url;  // "" = nothing to take over
  } cases[] = {
      {{{"ANTHROPIC_AUTH_TOKEN", "tok"}}, "", kOfficialAnthropicBase},
      {{{"ANTHROPIC_API_KEY", "  "}, {"EDITOR", "vi"}}, "", ""},
      {{{"ANTHROPIC_BASE_URL", "https://proxy.test//"}}, "", "https://proxy.test"},
      {{{"ANTHROPIC_BASE_URL", "https://u:p@proxy.test"}}, kClaudeBaseUrlInvalid, ""},
      {{{"ANTHROPIC_BASE_URL", "ws://proxy.test"}}, kClaudeBaseUrlInvalid, ""},
      {{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:8080"}}, kClaudeBehindLocalProxy, ""},
  };
  for (const auto &c : cases) {
    write_file(claude_settings(), json({{"env", c.env}}).dump(2));
    auto checked = check_claude_takeover(state_with());
    if (!c.error.empty()) {
      ASSERT_FALSE(checked.ok()) << c.env.dump();
      EXPECT_EQ(checked.error(), c.error);
      continue;
    }
    ASSERT_TRUE(checked.ok()) << c.env.dump() << checked.error();
    if (c.base_url.empty()) {
      EXPECT_FALSE(checked->has_value()) << c.env.dump();
      continue;
    }
    ASSERT_TRUE(checked->has_value()) << c.env.dump();
    EXPECT_EQ((*checked)->id, "anthropic");
    EXPECT_EQ((*checked)->adapter, "anthropic-messages");
    EXPECT_EQ((*checked)->base_url, c.base_url);
    EXPECT_EQ((*checked)->bearer_token, "");
  }

  // Signed in through Claude Code's own credentials, nothing in env.
  write_file(claude_settings(), "   \n");
  write_file(claude_dir() / ".credentials.json", R"({"claudeAiOauth": {"accessToken": "oauth"}})");
  auto signed_in = check_claude_takeover(state_with());
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  ASSERT_TRUE(signed_in->has_value());
  EXPECT_EQ((*signed_in)->base_url, kOfficialAnthropicBase);
  EXPECT_EQ((*signed_in)->bearer_token, "");
  write_file(claude_dir() / ".credentials.json", "{broken");
  EXPECT_FALSE(check_claude_takeover(state_with()).value().has_value());

  write_file(claude_settings(), R"({"env": "x"})");
  EXPECT_EQ(check_claude_takeover(state_with()).error(), kClaudeSettingsDamaged);
  EXPECT_EQ(read_claude_settings(state_with()).error(), kClaudeSettingsDamaged);
}

TEST_F(TakeoverChecksTest, RunningClaudeTakeoverIsUndoneForTheCheck) {
  const std::string own = json({{"env", {{"ANTHROPIC_API_KEY", "sk-ant-own"}}}}).dump(2);
  write_file(claude_settings(), own);
  claude_takeover_text = own;
  ASSERT_TRUE(wire_codex_and_claude_to_gateway(state(), 45996, CodexRoutePlan{}).ok());
  EXPECT_EQ(check_claude_takeover(state_with()).error(), kClaudeBehindLocalProxy);
  ClientWiringState running = state_with();
  running.gateway_port = 45996;
  auto checked = check_claude_takeover(running);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ((*checked)->base_url, kOfficialAnthropicBase);
}

TEST_F(TakeoverChecksTest, ConfigDirectoryChecks) {
  EXPECT_EQ(check_client_config_dir(state_with(), "cursor").error(), kInvalidClient);

  // Missing with a restore ledger: refused and not created.
  write_file(codex_direct_ledger_path(data_dir()), "{}");
  EXPECT_EQ(check_client_config_dir(state_with(), "codex").error(), kClientConfigDirGone);
  EXPECT_FALSE(fs::exists(codex_dir()));
  fs::remove(codex_direct_ledger_path(data_dir()));

  ASSERT_TRUE(check_client_config_dir(state_with(), "codex").ok());
  struct stat info {};
  ASSERT_EQ(::stat(codex_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(check_client_config_dir(state_with(), "codex").ok());  // exists now

  const struct {
    fs::path dir;
    std::string error;
  } cases[] = {
      {"relative/claude", kClientConfigDirNotAbsolute},
      {home() / "a" / ".." / "claude", kClientConfigDirNotAbsolute},
      {"/", ""},  // exists
      {home() / "absent" / "claude", kClientConfigParentMissing},
      {home() / "link" / "claude", kClientConfigDirThroughLink},
      {home() / "file" / "claude", kClientConfigDirThroughLink},
  };
  fs::create_directories(home() / "real");
  fs::create_directory_symlink(home() / "real", home() / "link");
  write_file(home() / "file", "x");
  for (const auto &c : cases) {
    ClientWiringState s = state_with();
    s.claude_dir = c.dir;
    Status checked = check_client_config_dir(s, "claude");
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << c.dir;
    } else {
      ASSERT_FALSE(checked.ok()) << c.dir;
      EXPECT_EQ(checked.error(), c.error) << c.dir;
    }
  }
  EXPECT_FALSE(fs::exists(home() / "real" / "claude"));
}

TEST_F(TakeoverChecksTest, ClaudeRouteStatePrefersTheSelectedConnectionsModels) {
  settings.claude_models = {{"opus", "o-default"}};
  EXPECT_EQ(claude_route_state(state_with()), json({{"opus", "o-default"}}));
  store::Provider &connection = add_connection("acme", "https://api.acme.test", "claude");
  EXPECT_EQ(claude_route_state(state_with()), json({{"opus", "o-default"}}));
  connection.claude_models = {{"opus", "o-acme"}};
  EXPECT_EQ(claude_route_state(state_with()), json({{"opus", "o-acme"}}));
}

}  // namespace
}  // namespace tessary::clients
