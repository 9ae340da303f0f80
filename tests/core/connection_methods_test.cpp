#include "core/connection_methods.hpp"

#include <gtest/gtest.h>

#include "accounts/native_auth_tokens.hpp"
#include "accounts/subscriptions.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "clients/client_identity.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_toml.hpp"
#include "core/client_switch_methods.hpp"
#include "core/client_toggle_methods.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/routing_snapshot.hpp"
#include "store/settings_state.hpp"
#include "store/state_files.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// An isolated data root whose client homes (codex/, claude/) live inside it.
class ConnectionMethodsTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("root");
  }

  // Starts the application state over the root, with `settings` as settings.json.
  void start(const json &settings = json::object()) {
    PilotOptions options;
    options.arguments = {"tessary", "--rpc", "--pilot-root", root_.string()};
    if (!settings.empty()) {
      // A first start prepares the empty root; the settings go in before the second.
      ASSERT_TRUE(init_pilot_state(root_, options).ok());
      write_file(root_ / "settings.json", settings.dump(2));
    }
    auto started = init_pilot_state(root_, options);
    ASSERT_TRUE(started.ok()) << started.error();
    pilot_ = *started;
  }

  Dadod &state() { return *pilot_->state; }

  Result<json> call(std::string_view method, const json &args = json::array()) {
    std::lock_guard lock(pilot_->mutex);
    return dispatch_pilot_method(state(), method, args);
  }

  json stored() const { return json::parse(read_file(root_ / "settings.json")); }

  std::optional<json> codex_value(const std::vector<std::string> &path) const {
    auto document = clients::parse_codex_toml(read_file(root_ / "codex" / "config.toml"));
    if (!document.ok()) return std::nullopt;
    return clients::toml_to_json(document->get(path));
  }

  static json connection(const std::string &id, const std::string &base_url, const std::string &adapter = "responses") {
    return {{"id", id},
            {"codexProviderId", id},
            {"displayName", "Service " + id},
            {"providerPreset", "custom"},
            {"baseUrl", base_url},
            {"bearerToken", "sk-" + id},
            {"adapter", adapter},
            {"codexApiFormat", "responses"},
            {"codexModel", "model-" + id},
            {"codexContextWindow", 0}};
  }

  static json submitted(const std::string &name, const std::string &base_url = "https://api.relay.test/v1",
                        const std::string &adapter = "responses") {
    return {{"id", ""}, {"displayName", name}, {"baseUrl", base_url}, {"adapter", adapter}, {"bearerToken", "sk-x"}};
  }

  fs::path root_;
  std::shared_ptr<SharedPilot> pilot_;
};

// ---- saveProvider ------------------------------------------------------------------------

TEST_F(ConnectionMethodsTest, SaveProviderRefusesInvalidSubmissionsAndWritesNothing) {
  start({{"connections", json::array({[] {
            json subscription = connection("sub", "https://chatgpt.test/backend-api");
            subscription["subscriptionAccountId"] = "claude-subscription-1";
            return subscription;
          }()})}});
  const std::string before = read_file(root_ / "settings.json");
  std::string long_name;
  for (int i = 0; i < 81; ++i) long_name += "名";
  struct Case {
    json object;
    const char *error;
  };
  const Case cases[] = {
      {submitted("   "), "名称需为 1–80 个字符，不能包含控制字符"},
      {submitted(long_name), "名称需为 1–80 个字符，不能包含控制字符"},
      {submitted("a\tb"), "名称需为 1–80 个字符，不能包含控制字符"},
      {submitted("a\xC2\x85"
                 "b"),
       "名称需为 1–80 个字符，不能包含控制字符"},  // U+0085
      {submitted("Relay", "https://user@api.relay.test/v1"), "无效的 API 地址"},
      {submitted("Relay", "https://user:secret@api.relay.test/v1"), "无效的 API 地址"},
      {submitted("Relay", "https://api.relay.test/v1?key=1"), "无效的 API 地址"},
      {submitted("Relay", "https://api.relay.test/v1#part"), "无效的 API 地址"},
      {submitted("Relay", "ftp://api.relay.test/v1"), "无效的 API 地址"},
      {submitted("Relay", "not a url"), "无效的 API 地址"},
      {submitted("Relay", "https://api.relay.test/v1", "grpc"), "无效协议"},
      {[] {
         json object = submitted("Sub");
         object["id"] = "sub";
         return object;
       }(),
       "订阅账号请在订阅账号页面管理"},
  };
  for (const Case &c : cases) {
    auto answer = call("saveProvider", json::array({c.object}));
    ASSERT_FALSE(answer.ok()) << c.object.dump();
    EXPECT_EQ(answer.error(), c.error) << c.object.dump();
  }
  EXPECT_EQ(read_file(root_ / "settings.json"), before);
  EXPECT_EQ(state().settings.settings.connections.size(), 1u);
}

TEST_F(ConnectionMethodsTest, SaveProviderDerivesIdsAndNormalisesTheRecord) {
  start();
  std::string name80;
  for (int i = 0; i < 80; ++i) name80 += "名";
  ASSERT_TRUE(call("saveProvider", json::array({submitted("OpenAI", "https://api.relay.test/v1/")})).ok());
  ASSERT_TRUE(call("saveProvider", json::array({submitted("Relay")})).ok());
  ASSERT_TRUE(call("saveProvider", json::array({submitted("  Relay  ", "http://127.0.0.1:9/v1", "auto")})).ok());
  auto answer = call("saveProvider", json::array({submitted(name80, "https://api.relay.test", "chat-completions")}));
  ASSERT_TRUE(answer.ok()) << answer.error();

  const json connections = stored()["connections"];
  ASSERT_EQ(connections.size(), 4u);
  EXPECT_EQ(connections[0]["id"], "provider-" + base::sha256_hex("OpenAI").substr(0, 12));
  EXPECT_EQ(connections[0]["baseUrl"], "https://api.relay.test/v1");
  EXPECT_EQ(connections[0]["providerPreset"], "custom");
  EXPECT_EQ(connections[0]["codexProviderId"], connections[0]["id"]);
  EXPECT_EQ(connections[0]["claudeModels"], json({{"fable", ""}, {"opus", ""}, {"sonnet", ""}, {"haiku", ""}}));
  EXPECT_EQ(connections[1]["id"], "Relay");
  EXPECT_EQ(connections[2]["id"], "Relay-2");
  EXPECT_EQ(connections[2]["displayName"], "Relay");
  EXPECT_EQ(connections[2]["codexApiFormat"], "responses");  // "auto" without an earlier format
  EXPECT_EQ(connections[3]["codexApiFormat"], "chat-completions");
  EXPECT_EQ(connections[3]["displayName"], name80);
  EXPECT_FALSE(connections[0].contains("subscriptionAccountId"));
  // The answer is the providers snapshot of what was saved.
  EXPECT_EQ((*answer)["connections"].size(), 4u);
  EXPECT_EQ((*answer)["version"], 1);
}

TEST_F(ConnectionMethodsTest, SaveProviderUpdateKeepsWhatTheFormDoesNotCarry) {
  json existing = connection("relay", "https://old.relay.test/v1", "auto");
  existing["codexProviderId"] = "relay-codex";
  existing["codexApiFormat"] = "chat-completions";
  existing["codexContextWindow"] = 200000;
  existing["claudeModels"] = {{"fable", ""}, {"opus", "o-1"}, {"sonnet", ""}, {"haiku", ""}};
  existing["customNote"] = "kept";
  start({{"connections", json::array({connection("first", "https://first.test/v1"), existing})}});

  json update = submitted("Relay renamed", "https://new.relay.test/v1", "auto");
  update["id"] = "relay";
  auto answer = call("saveProvider", json::array({update}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json saved = stored()["connections"][1];
  EXPECT_EQ(saved["id"], "relay");
  EXPECT_EQ(saved["displayName"], "Relay renamed");
  EXPECT_EQ(saved["baseUrl"], "https://new.relay.test/v1");
  EXPECT_EQ(saved["codexProviderId"], "relay-codex");
  EXPECT_EQ(saved["codexApiFormat"], "chat-completions");
  EXPECT_EQ(saved["codexModel"], "model-relay");
  EXPECT_EQ(saved["codexContextWindow"], 200000);
  EXPECT_EQ(saved["claudeModels"]["opus"], "o-1");
  EXPECT_EQ(saved["customNote"], "kept");
  EXPECT_EQ(stored()["connections"].size(), 2u);
}

TEST_F(ConnectionMethodsTest, SaveProviderPointsClaudeCodeAtTheSavedConnectionWhenSelected) {
  start({{"connections", json::array({connection("anthro", "https://old.anthro.test", "anthropic-messages")})},
         {"selected", {{"codex", nullptr}, {"claude", "anthro"}}}});
  json update = submitted("Anthro", "https://new.anthro.test", "anthropic-messages");
  update["id"] = "anthro";
  auto answer = call("saveProvider", json::array({update}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json claude = json::parse(read_file(root_ / "claude" / "settings.json"));
  EXPECT_EQ(claude["env"]["ANTHROPIC_BASE_URL"], "https://new.anthro.test");
}

// The file and memory must agree after a failed write: nothing in memory may claim a
// change the file does not hold.
TEST_F(ConnectionMethodsTest, FailedSettingsWriteLeavesMemoryAsTheFileIs) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
         {"clientEnabled", {{"codex", true}}}});
  // A directory where settings.json was stops every write, also for root.
  fs::remove(root_ / "settings.json");
  fs::create_directory(root_ / "settings.json");
  const json before = store::write_settings_value(state().settings.settings);
  struct Case {
    const char *name;
    std::function<Result<json>()> run;
  };
  const Case cases[] = {
      {"save", [&] { return save_provider(state(), submitted("Second")); }},
      {"delete", [&] { return delete_provider(state(), "relay"); }},
      {"switch",
       [&] {
         return switch_client_provider(state(), {{"client", "codex"}, {"providerId", "relay"}});
       }},
      {"toggle", [&] { return toggle_client(state(), "codex-cli"); }},
  };
  for (const Case &c : cases) {
    std::lock_guard lock(pilot_->mutex);
    auto answer = c.run();
    EXPECT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(store::write_settings_value(state().settings.settings), before) << c.name;
  }
}

// ---- deleteProvider ----------------------------------------------------------------------

TEST_F(ConnectionMethodsTest, DeleteProviderRefusesConnectionsInUseAndNamesTheClients) {
  start({{"connections",
          json::array({connection("relay", "https://relay.test/v1"), connection("other", "https://other.test/v1")})},
         {"selected", {{"codex", "relay"}, {"claude", nullptr}}},
         {"clientRoutes", {{"opencode", {{"providerId", "other"}, {"model", "m"}}}}}});
  const std::string before = read_file(root_ / "settings.json");
  auto selected = call("deleteProvider", json::array({"relay"}));
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error(), "请先在模型页切换以下客户端，再移除配置：ChatGPT / Codex");
  auto routed = call("deleteProvider", json::array({"other"}));
  ASSERT_FALSE(routed.ok());
  EXPECT_EQ(routed.error(), "请先在模型页切换以下客户端，再移除配置：" + clients::client_display_label("opencode"));
  for (const json &bad : {json(""), json(5), json()}) {
    auto answer = call("deleteProvider", json::array({bad}));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "无效连接");
  }
  EXPECT_EQ(read_file(root_ / "settings.json"), before);
}

TEST_F(ConnectionMethodsTest, DeleteProviderRemovesTheIdFromEveryBackupList) {
  start({{"connections",
          json::array({connection("relay", "https://relay.test/v1"), connection("spare", "https://spare.test/v1")})},
         {"serviceSwitching",
          {{"codex", {{"enabled", true}, {"providerIds", {"spare", "relay"}}}},
           {"claude", {{"enabled", false}, {"providerIds", {"spare"}}}}}}});
  auto answer = call("deleteProvider", json::array({"spare"}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json saved = stored();
  ASSERT_EQ(saved["connections"].size(), 1u);
  EXPECT_EQ(saved["connections"][0]["id"], "relay");
  EXPECT_EQ(saved["serviceSwitching"]["codex"]["providerIds"], json::array({"relay"}));
  EXPECT_EQ(saved["serviceSwitching"]["claude"]["providerIds"], json::array());
  EXPECT_EQ((*answer)["connections"].size(), 1u);
}

// ---- switchClientProvider ----------------------------------------------------------------

TEST_F(ConnectionMethodsTest, SwitchCodexWritesItsConfigurationAndTheModes) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
         {"codexEnhancements", {{"preserveOfficialLogin", false}}}});
  auto answer = call("switchClientProvider", json::array({{{"client", "codex"}, {"providerId", "relay"}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  json saved = stored();
  EXPECT_EQ(saved["selected"]["codex"], "relay");
  EXPECT_EQ(saved["codexPreferredMode"], "compatible");
  EXPECT_EQ(saved["rememberedProviderIds"]["codex"], "relay");
  EXPECT_EQ(codex_value({"model_provider"}), json("relay"));
  EXPECT_EQ(codex_value({"model_providers", "relay", "base_url"}), json("https://relay.test/v1"));
  EXPECT_FALSE(answer->contains("traceRequired"));
  // The resume alias moved to the new service: old sessions need a restart.
  EXPECT_EQ((*answer)["warning"], "旧会话连接已更新。请等待当前回答结束后重启 Codex，再打开原会话继续。");

  answer = call("switchClientProvider", json::array({{{"client", "codex"}, {"providerId", nullptr}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  saved = stored();
  EXPECT_EQ(saved["selected"]["codex"], nullptr);
  EXPECT_EQ(saved["codexPreferredMode"], "official");
  EXPECT_EQ(saved["rememberedProviderIds"]["codex"], "relay");
}

TEST_F(ConnectionMethodsTest, SwitchCodexWhileKeepingTheOfficialLoginNeedsTrace) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})}});
  auto answer = call("switchClientProvider", json::array({{{"client", "codex"}, {"providerId", "relay"}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["warning"], "选择已保存。保留官方登录时，第三方请求需要开启 Trace 后通过 Gateway 转发。");
  EXPECT_EQ((*answer)["traceRequired"], true);
  EXPECT_EQ(stored()["selected"]["codex"], "relay");
}

TEST_F(ConnectionMethodsTest, SwitchClaudeWritesItsEnvironment) {
  start({{"connections", json::array({connection("anthro", "https://anthro.test", "anthropic-messages")})}});
  auto answer = call("switchClientProvider", json::array({{{"client", "claude"}, {"providerId", "anthro"}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(stored()["claudePreferredMode"], "compatible");
  EXPECT_EQ(stored()["selected"]["claude"], "anthro");
  const json claude = json::parse(read_file(root_ / "claude" / "settings.json"));
  EXPECT_EQ(claude["env"]["ANTHROPIC_BASE_URL"], "https://anthro.test");
  EXPECT_FALSE(answer->contains("traceRequired"));
}

TEST_F(ConnectionMethodsTest, SwitchRefusesUnknownClientsAndConnections) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})}});
  const std::string before = read_file(root_ / "settings.json");
  struct Case {
    json params;
    const char *error;
  };
  const Case cases[] = {
      {{{"client", "cursor"}, {"providerId", "relay"}}, "无效客户端"},
      {{{"client", 1}, {"providerId", "relay"}}, "无效客户端"},
      {{{"providerId", "relay"}}, "无效客户端"},
      {{{"client", "codex"}, {"providerId", "gone"}}, "连接不存在"},
  };
  for (const Case &c : cases) {
    auto answer = call("switchClientProvider", json::array({c.params}));
    ASSERT_FALSE(answer.ok()) << c.params.dump();
    EXPECT_EQ(answer.error(), c.error) << c.params.dump();
  }
  EXPECT_EQ(read_file(root_ / "settings.json"), before);
}

TEST_F(ConnectionMethodsTest, RefusedSwitchLeavesTheSettingsAsTheyWere) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1"),
                                      connection("anthro", "https://anthro.test", "anthropic-messages")})},
         {"selected", {{"codex", nullptr}, {"claude", nullptr}}},
         {"codexEnhancements", {{"preserveOfficialLogin", false}}}});
  // Codex's configuration is a link into a dotfiles folder.
  const std::string dotfiles =
      "# kept in dotfiles\nmodel = \"gpt-5-codex\"\napproval_policy = \"on-request\"\n\n"
      "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]\n\n"
      "[profiles.fast]\nmodel = \"gpt-5-mini\"\n";
  write_file(root_ / "dotfiles" / "config.toml", dotfiles);
  fs::create_directories(root_ / "codex");
  fs::create_symlink(root_ / "dotfiles" / "config.toml", root_ / "codex" / "config.toml");
  // Claude Code's settings are read-only.
  const std::string claude_own =
      "{\n  \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"notify\"}]}]},\n"
      "  \"theme\": \"dark\"\n}\n";
  write_file(root_ / "claude" / "settings.json", claude_own);
  fs::permissions(root_ / "claude" / "settings.json", fs::perms::owner_read);
  const json in_memory = store::write_settings_value(state().settings.settings);
  const json on_disk = stored();

  auto codex = call("switchClientProvider", json::array({{{"client", "codex"}, {"providerId", "relay"}}}));
  ASSERT_FALSE(codex.ok());
  EXPECT_EQ(codex.error(), "客户端配置路径包含符号链接，原文件已保留");
  auto claude = call("switchClientProvider", json::array({{{"client", "claude"}, {"providerId", "anthro"}}}));
  ASSERT_FALSE(claude.ok());
  EXPECT_EQ(claude.error(), store::kClientFileReadOnly);

  const json saved = stored();
  EXPECT_EQ(saved["selected"], json({{"codex", nullptr}, {"claude", nullptr}}));
  for (const char *key : {"codexPreferredMode", "claudePreferredMode", "rememberedProviderIds"})
    EXPECT_EQ(base::json_member_or_null(saved, key), base::json_member_or_null(on_disk, key)) << key;
  EXPECT_EQ(store::write_settings_value(state().settings.settings), in_memory);
  EXPECT_EQ(read_file(root_ / "dotfiles" / "config.toml"), dotfiles);
  EXPECT_EQ(read_file(root_ / "claude" / "settings.json"), claude_own);
  EXPECT_FALSE(fs::exists(root_ / "claude-direct.json"));
}

TEST_F(ConnectionMethodsTest, RepairWithoutGatewaySwitchesToTheSelectedConnectionAgain) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
         {"selected", {{"codex", "relay"}, {"claude", nullptr}}},
         {"codexEnhancements", {{"preserveOfficialLogin", false}}}});
  auto refused = call("repairClientProviderSwitch", json::array({{{"client", "opencode"}}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "此客户端不需要修复配置");
  refused = call("repairClientProviderSwitch", json::array({{{"client", "codex"}, {"providerId", 3}}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "连接不存在，配置未修改");

  auto answer = call("repairClientProviderSwitch", json::array({{{"client", "codex"}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(stored()["selected"]["codex"], "relay");
  EXPECT_EQ(stored()["codexPreferredMode"], "compatible");
  EXPECT_EQ(codex_value({"model_provider"}), json("relay"));
}

// ---- toggleClient ------------------------------------------------------------------------

TEST_F(ConnectionMethodsTest, ToggleBuiltInClientFlipsItsEntry) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
         {"selected", {{"codex", "relay"}, {"claude", nullptr}}}});
  EXPECT_TRUE(client_enabled(state(), "codex"));  // the selected connection has an address
  auto answer = call("toggleClient", json::array({"codex-cli"}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(stored()["clientEnabled"]["codex"], false);
  EXPECT_FALSE(client_enabled(state(), "codex"));
  ASSERT_TRUE(call("toggleClient", json::array({"codex-cli"})).ok());
  EXPECT_EQ(stored()["clientEnabled"]["codex"], true);
  EXPECT_TRUE(answer->contains("readiness"));  // the status snapshot
}

TEST_F(ConnectionMethodsTest, ToggleModelClientTurnsARouteWithoutEnabledOff) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
         {"clientRoutes", {{"opencode", {{"providerId", "relay"}, {"model", "m"}}}}}});
  ASSERT_TRUE(call("toggleClient", json::array({"opencode"})).ok());
  EXPECT_EQ(stored()["clientRoutes"]["opencode"]["enabled"], false);
  EXPECT_EQ(stored()["clientRoutes"]["opencode"]["providerId"], "relay");
  ASSERT_TRUE(call("toggleClient", json::array({"opencode"})).ok());
  EXPECT_EQ(stored()["clientRoutes"]["opencode"]["enabled"], true);

  struct Case {
    json id;
    const char *error;
  };
  const Case cases[] = {
      {"gemini", "客户端未配置"}, {"", "无效客户端"}, {5, "无效客户端"}, {"not a client", "无效客户端"}};
  for (const Case &c : cases) {
    auto answer = call("toggleClient", json::array({c.id}));
    ASSERT_FALSE(answer.ok()) << c.id.dump();
    EXPECT_EQ(answer.error(), c.error) << c.id.dump();
  }
}

// A built-in client is switched with the gateway stopped whatever it serves: the stop
// must not refuse an answer in flight.
TEST_F(ConnectionMethodsTest, ToggleBuiltInClientWithAnAnswerInFlightRestartsTheGateway) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
         {"selected", {{"codex", "relay"}, {"claude", nullptr}}},
         {"clientEnabled", {{"claude", false}}}});
  ASSERT_TRUE(start_gateway(state()).ok());
  auto in_flight = gateway::request_status_gate(state().gateway->state()->services().activity);
  ASSERT_TRUE(in_flight.ok()) << in_flight.error();
  ASSERT_EQ(state().gateway->activity().active_request_count(), 1u);

  auto answer = call("toggleClient", json::array({"claude-cli"}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(stored()["clientEnabled"]["claude"], true);
  ASSERT_TRUE(state().gateway.has_value()) << "tracing comes back as it was";
  EXPECT_EQ((*answer)["tracingEnabled"], true);
  EXPECT_EQ(state().gateway->activity().active_request_count(), 0u) << "a new gateway";
  ASSERT_TRUE(force_stop_gateway(state()).ok());
}

// A model client switched on while tracing is in the gateway's route table at once, so
// the files that now name the gateway are served.
TEST_F(ConnectionMethodsTest, ToggleModelClientOnWhileTracingRoutesItThroughTheGateway) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})},
         {"selected", {{"codex", "relay"}, {"claude", nullptr}}},
         {"clientEnabled", {{"claude", false}}},
         {"clientRoutes", {{"opencode", {{"providerId", "relay"}, {"model", "m"}, {"enabled", false}}}}}});
  ASSERT_TRUE(start_gateway(state()).ok());
  ASSERT_FALSE(gateway_takeover(state())->routed_clients.count("opencode"));

  auto answer = call("toggleClient", json::array({"opencode"}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(stored()["clientRoutes"]["opencode"]["enabled"], true);
  EXPECT_TRUE(gateway_takeover(state())->routed_clients.count("opencode"));
  const gateway::RoutingSnapshot routes = state().gateway->state()->clone_snapshot();
  ASSERT_TRUE(routes.tables);
  EXPECT_TRUE(routes.tables->client_routes.contains("opencode"));
  json entry;
  for (const json &client : (*answer)["clients"])
    if (client["id"] == "opencode") entry = client;
  EXPECT_NE(entry["status"], "idle") << entry.dump();
  ASSERT_TRUE(force_stop_gateway(state()).ok());
}

// ---- providers snapshot and the routines -------------------------------------------------

TEST_F(ConnectionMethodsTest, SnapshotListsChatgptConnectionsOnlyWhileTheirAccountExists) {
  auto subscription = [](const std::string &id, const std::string &account) {
    json entry = connection(id, "https://chatgpt.test/backend-api");
    entry["subscriptionAccountId"] = account;
    return entry;
  };
  json bound = subscription("subscription-claude-subscription-1", "claude-subscription-1");
  bound["nativeAuthBinding"] = {{"connectionId", "subscription-claude-subscription-1"},
                                {"accountId", "claude-subscription-1"},
                                {"baseUrl", "http://127.0.0.1:9"},
                                {"headers", json::object()}};
  start({{"connections", json::array({connection("plain", "https://plain.test/v1"), subscription("gone", "acct-gone"),
                                      subscription("kept", "acct-kept"), subscription("no-refresh", "acct-empty"),
                                      subscription("imported", "chatgpt-api-import-abc"),
                                      subscription("imported-gone", "chatgpt-api-import-zzz"), bound,
                                      subscription("official", "official-chatgpt-1")})},
         {"importedSubscriptionAccounts", json::array({{{"id", "chatgpt-api-import-abc"}}})}});
  {
    std::lock_guard lock(state().subscriptions->vault_mutex);
    accounts::Account kept;
    kept.id = "acct-kept";
    kept.refresh = "rt";
    accounts::Account empty;
    empty.id = "acct-empty";
    state().subscriptions->vault.accounts = {kept, empty};
  }
  auto answer = call("getProviders");
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::vector<std::string> ids;
  for (const json &entry : (*answer)["connections"]) ids.push_back(entry["id"]);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"plain", "kept", "imported", "subscription-claude-subscription-1", "official"}));
  const json &listed = (*answer)["connections"];
  EXPECT_FALSE(listed[0].contains("codexNativeAuth"));
  EXPECT_EQ(listed[1]["codexNativeAuth"], false);
  EXPECT_EQ(listed[3]["codexNativeAuth"], true);
  EXPECT_EQ(listed[4]["codexNativeOfficial"], false);  // no Codex login in this home
  EXPECT_FALSE(listed[1].contains("codexNativeOfficial"));
  EXPECT_EQ((*answer)["identityVersion"], 2);
  EXPECT_EQ((*answer)["active"], (*answer)["selected"]);
  EXPECT_EQ((*answer)["warning"], nullptr);
}

TEST_F(ConnectionMethodsTest, ValidateProviderChecksItsArgumentsFirst) {
  start({{"connections", json::array({connection("relay", "https://relay.test/v1")})}});
  struct Case {
    json args;
    const char *error;
  };
  const Case cases[] = {
      {{{"providerId", "gone"}}, "连接不存在"},
      {{{"model", "m"}}, "连接不存在"},
      {{{"providerId", "relay"}, {"model", "   "}}, "无效模型名称"},
      {{{"providerId", "relay"}, {"model", 4}}, "无效模型名称"},
      {{{"providerId", "relay"}, {"model", std::string(513, 'm')}}, "无效模型名称"},
  };
  for (const Case &c : cases) {
    auto answer = call("validateProvider", json::array({c.args}));
    ASSERT_FALSE(answer.ok()) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
  }
  auto input =
      connection_for_provider_arg(state().settings.settings, root_, {{"providerId", "relay"}, {"model", "  gpt-x  "}});
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_EQ(input->model, "gpt-x");
  EXPECT_EQ(input->connection.base_url, "https://relay.test/v1");
  auto longest = connection_for_provider_arg(state().settings.settings, root_,
                                             {{"providerId", "relay"}, {"model", std::string(512, 'm')}});
  EXPECT_TRUE(longest.ok());
}

TEST_F(ConnectionMethodsTest, ValidateProviderAsksTheConnectionWithTheTrimmedModel) {
  testing::FakeHttpServer server;
  server.enqueue({200,
                  {{"content-type", "application/json"}},
                  {R"({"choices":[{"message":{"content":"4"},"finish_reason":"stop"}]})"}});
  start({{"connections", json::array({connection("relay", server.url("/v1"), "chat-completions")})}});
  auto verdict = call("validateProvider", json::array({{{"providerId", "relay"}, {"model", " gpt-x "}}}));
  ASSERT_TRUE(verdict.ok()) << verdict.error();
  EXPECT_EQ((*verdict)["status"], "valid");
  EXPECT_EQ((*verdict)["providerId"], "relay");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(json::parse(server.requests()[0].body)["model"], "gpt-x");
}

TEST_F(ConnectionMethodsTest, DefaultEnabledFollowsTheSelectionElseTheClientsOwnConfiguration) {
  start({{"connections", json::array({connection("blank", "   ")})},
         {"selected", {{"codex", nullptr}, {"claude", "blank"}}}});
  EXPECT_FALSE(client_enabled(state(), "codex"));
  EXPECT_FALSE(client_enabled(state(), "claude"));  // a blank address
  EXPECT_FALSE(client_enabled(state(), "cursor"));
  write_file(root_ / "codex" / "config.toml",
             "model_provider = \"own\"\nmodel = \"m\"\n\n[model_providers.own]\nname = \"Own\"\n"
             "base_url = \"https://own.test/v1\"\nwire_api = \"responses\"\n");
  EXPECT_TRUE(client_enabled(state(), "codex"));
  std::lock_guard lock(pilot_->mutex);
  state().settings.settings.client_enabled["codex"] = false;
  EXPECT_FALSE(client_enabled(state(), "codex"));
}

TEST(ServiceSwitchingClients, MatchesConnectionsAndAccountPlatforms) {
  store::Settings settings = store::settings_default();
  store::Provider plain;
  plain.id = "plain";
  store::Provider subscription;
  subscription.id = "subscription-claude-subscription-1";
  subscription.subscription_account_id = "claude-subscription-1";
  settings.connections = {plain, subscription};
  settings.selected = {{"codex", "plain"}, {"claude", "subscription-claude-subscription-1"}, {"other", "plain"}};
  settings.extras["clientRoutes"] = {{"opencode", {{"providerId", "plain"}}},
                                     {"gemini", {{"providerId", "subscription-claude-subscription-1"}}}};
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(service_switching_clients(settings, {"plain"}, {}),
            sorted({"ChatGPT / Codex", clients::client_display_label("opencode"), "other"}));
  EXPECT_EQ(service_switching_clients(settings, {}, {"claude-subscription-9"}),
            sorted({"Claude", clients::client_display_label("gemini")}));
  EXPECT_TRUE(service_switching_clients(settings, {}, {"cursor-1"}).empty());
}

TEST(PreserveOfficialLogin, OnlyTheBooleanTrueCounts) {
  store::Settings settings = store::settings_default();
  EXPECT_TRUE(preserve_official_login_enabled(settings));
  for (const json &value : {json(false), json("true"), json(1), json()}) {
    settings.codex_enhancements["preserveOfficialLogin"] = value;
    EXPECT_FALSE(preserve_official_login_enabled(settings)) << value.dump();
  }
}

}  // namespace
}  // namespace tessary::core

namespace tessary::core {
namespace {

// Codex is written straight at a subscription connection only with a binding renewed
// from its account; without one the switch stops before Codex's file is touched.
TEST_F(ConnectionMethodsTest, SwitchCodexToAnUnboundSubscriptionLeavesItsFileAlone) {
  struct Case {
    const char *account;
    bool stale_binding;  // a binding of the right form is stored, but the account is gone
  };
  const Case cases[] = {{"cursor-1", false}, {"copilot-gone", true}};
  for (const Case &c : cases) {
    json subscription = connection("sub", "https://sub.test/v1");
    subscription["subscriptionAccountId"] = c.account;
    subscription["codexModel"] = "";
    if (c.stale_binding)
      subscription["nativeAuthBinding"] = {{"connectionId", "sub"},
                                           {"accountId", c.account},
                                           {"baseUrl", "https://old.test"},
                                           {"headers", json::object()}};
    start({{"connections", json::array({subscription})}, {"codexEnhancements", {{"preserveOfficialLogin", false}}}});
    const std::string own = "model = \"mine\"\n";
    write_file(root_ / "codex" / "config.toml", own);

    std::string expected = "请重新选择订阅连接以启用原生认证";
    if (c.stale_binding) {
      auto renewed =
          accounts::native_auth_binding_value(*state().subscriptions, state().settings.settings.connections[0]);
      ASSERT_FALSE(renewed.ok());
      expected = renewed.error();
    }
    auto answer = call("switchClientProvider", json::array({{{"client", "codex"}, {"providerId", "sub"}}}));
    ASSERT_FALSE(answer.ok()) << c.account;
    EXPECT_EQ(answer.error(), expected);
    EXPECT_EQ(read_file(root_ / "codex" / "config.toml"), own);
    // Refused, the switch leaves the choice as it was.
    EXPECT_EQ(stored()["selected"]["codex"], nullptr);
    pilot_.reset();
  }
}

}  // namespace
}  // namespace tessary::core
