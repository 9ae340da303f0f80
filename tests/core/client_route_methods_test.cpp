#include "core/client_route_methods.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "clients/claude/claude_provider.hpp"
#include "clients/client_routes.hpp"
#include "clients/takeover_checks.hpp"
#include "core/connection_methods.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "store/settings_state.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr const char *kGeminiOwnSettings = R"({"security":{"auth":{"selectedType":"oauth-personal"}}})";

class ClientRouteMethodsTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("root");
    PilotOptions options;
    options.arguments = {"tessary", "--rpc", "--pilot-root", root_.string()};
    auto pilot = init_pilot_state(root_, options);
    ASSERT_TRUE(pilot.ok()) << pilot.error();
    pilot_ = std::move(*pilot);
  }

  Dadod &state() { return *pilot_->state; }
  Result<json> call(std::string_view method, json args) { return dispatch_pilot_method(state(), method, args); }
  json stored_settings() { return json::parse(read_file(root_ / "settings.json")); }
  fs::path client_home() const { return root_ / "client-home"; }

  // A program the client detection finds in `dir` (the client home's own bin by default).
  void install(const std::string &program, const fs::path &dir = {}) {
    const fs::path path = (dir.empty() ? client_home() / ".local/bin" : dir) / program;
    write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
  }

  void add_connection(const std::string &id, const std::string &base_url = "https://svc.example/v1") {
    store::Provider connection;
    connection.id = id;
    connection.display_name = "Service " + id;
    connection.provider_preset = "custom";
    connection.base_url = base_url;
    connection.bearer_token = "sk-" + id;
    connection.codex_api_format = "chat-completions";
    state().settings.settings.connections.push_back(connection);
    ASSERT_TRUE(store::save_settings(state().settings).ok());
  }

  void select(const std::string &client, const std::string &id) {
    state().settings.settings.selected[client] = id;
    ASSERT_TRUE(store::save_settings(state().settings).ok());
  }

  fs::path root_;
  std::shared_ptr<SharedPilot> pilot_;
};

TEST_F(ClientRouteMethodsTest, SetClientRouteNeedsTheDigestTheUserSawAndConfirmation) {
  install("gemini");
  write_file(client_home() / ".gemini/settings.json", kGeminiOwnSettings);
  add_connection("svc");

  auto inspected = call("getClientRoute", json::array({"gemini-cli"}));
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_EQ((*inspected)["requiresTakeover"], true);
  const json digest = (*inspected)["configDigest"];
  ASSERT_TRUE(digest.is_string());

  struct Case {
    json request;
    const char *error;
  };
  const Case refusals[] = {
      // A stale digest refuses before the connection is even looked at.
      {{{"client", "gemini-cli"},
        {"providerId", "missing"},
        {"model", "m"},
        {"configDigest", "stale"},
        {"takeoverConfirmed", true}},
       "客户端配置已变化，请重新检查后重试"},
      {{{"client", "gemini-cli"}, {"providerId", "svc"}, {"model", "m"}, {"configDigest", digest}},
       "请确认接管已有客户端配置"},
      {{{"client", "gemini-cli"},
        {"providerId", "missing"},
        {"model", "m"},
        {"configDigest", digest},
        {"takeoverConfirmed", true}},
       "模型服务不存在"},
      {{{"client", "gemini-cli"},
        {"providerId", "svc"},
        {"model", ""},
        {"configDigest", digest},
        {"takeoverConfirmed", true}},
       "请设置有效模型"},
      {{{"client", "codex"}, {"providerId", "svc"}, {"model", "m"}}, "无效客户端"},
  };
  const std::string before = read_file(root_ / "settings.json");
  for (const Case &c : refusals) {
    auto answer = call("setClientRoute", json::array({c.request}));
    ASSERT_FALSE(answer.ok()) << c.request.dump();
    EXPECT_EQ(answer.error(), c.error) << c.request.dump();
  }
  EXPECT_EQ(read_file(root_ / "settings.json"), before);

  json accepted = {{"client", "gemini-cli"},
                   {"providerId", "svc"},
                   {"model", "gemini-pro"},
                   {"configDigest", digest},
                   {"takeoverConfirmed", true}};
  auto answer = call("setClientRoute", json::array({accepted}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["providerId"], "svc");
  EXPECT_EQ((*answer)["model"], "gemini-pro");
  const json route = stored_settings()["clientRoutes"]["gemini-cli"];
  EXPECT_EQ(route,
            json({{"providerId", "svc"}, {"model", "gemini-pro"}, {"enabled", true}, {"acceptedDigest", digest}}));
}

TEST_F(ClientRouteMethodsTest, AcceptedDigestIsTakenAfterTheOldTakeoverIsUndone) {
  install("gemini");
  write_file(client_home() / ".gemini/settings.json", kGeminiOwnSettings);
  add_connection("svc");
  auto original = call("getClientRoute", json::array({"gemini-cli"}));
  ASSERT_TRUE(original.ok()) << original.error();
  const json original_digest = (*original)["configDigest"];

  // An earlier takeover of the client, as the gateway leaves it.
  state().settings.settings.extras["clientRoutes"] = {
      {"gemini-cli", {{"providerId", "svc"}, {"model", "old"}, {"acceptedDigest", original_digest}}}};
  ASSERT_TRUE(store::save_settings(state().settings).ok());
  ASSERT_TRUE(clients::reconcile_client_routes(client_wiring_state(state()), 45999, "gemini-cli").ok());
  auto taken = call("getClientRoute", json::array({"gemini-cli"}));
  ASSERT_TRUE(taken.ok()) << taken.error();
  ASSERT_NE((*taken)["configDigest"], original_digest);
  EXPECT_EQ((*taken)["requiresTakeover"], false);

  json request = {
      {"client", "gemini-cli"}, {"providerId", "svc"}, {"model", "new"}, {"configDigest", (*taken)["configDigest"]}};
  auto answer = call("setClientRoute", json::array({request}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(stored_settings()["clientRoutes"]["gemini-cli"]["acceptedDigest"], original_digest);
  EXPECT_EQ(read_file(client_home() / ".gemini/settings.json"), kGeminiOwnSettings);
}

TEST_F(ClientRouteMethodsTest, ModelClientsAreCanonicalUniqueAndVersioned) {
  install("gemini");
  install("codex");
  auto added = call("addModelClient", json::array({"gemini-cli"}));
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, json({"gemini-cli"}));
  added = call("addModelClient", json::array({"codex-cli"}));
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, json({"gemini-cli", "codex"}));
  added = call("addModelClient", json::array({"codex"}));  // already there: keeps its place
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, json({"gemini-cli", "codex"}));

  json stored = stored_settings();
  EXPECT_EQ(stored["modelClients"], json({"gemini-cli", "codex"}));
  EXPECT_EQ(stored["modelClientsVersion"], 2);
  EXPECT_EQ(*call("getModelClients", json::array()), json({"gemini-cli", "codex"}));

  auto removed = call("removeModelClient", json::array({"codex-cli"}));
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, json({"gemini-cli"}));
  EXPECT_EQ(stored_settings()["modelClients"], json({"gemini-cli"}));
}

TEST_F(ClientRouteMethodsTest, RemovingAClientWithAnEnabledRouteTurnsTheRouteOffFirst) {
  install("gemini");
  add_connection("svc");
  ASSERT_TRUE(call("addModelClient", json::array({"gemini-cli"})).ok());
  state().settings.settings.extras["clientRoutes"] = {{"gemini-cli", {{"providerId", "svc"}, {"model", "m"}}}};
  ASSERT_TRUE(store::save_settings(state().settings).ok());

  auto removed = call("removeModelClient", json::array({"gemini-cli"}));
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, json::array());
  const json stored = stored_settings();
  EXPECT_EQ(stored["clientRoutes"]["gemini-cli"]["enabled"], false);
  EXPECT_EQ(stored["modelClients"], json::array());
}

// The entry of `id` among the snapshot's clients.
json client_entry(const json &snapshot, const std::string &id) {
  for (const json &entry : snapshot["clients"])
    if (entry["id"] == id) return entry;
  return nullptr;
}

TEST_F(ClientRouteMethodsTest, OneClientsFilesDoNotKeepTracingOffForTheOthers) {
  // Codex is not wired, and its configuration is a link into a dotfiles folder.
  write_file(root_ / "dotfiles/config.toml", "model = \"mine\"\n");
  fs::create_directories(root_ / "codex");
  fs::create_symlink(root_ / "dotfiles/config.toml", root_ / "codex/config.toml");
  state().settings.settings.client_enabled = {{"claude", false}};
  install("gemini");
  install("opencode");
  const std::string gemini_own = "{\n  \"ui\": {\n    \"theme\": \"GitHub\"\n  }\n}\n";
  write_file(client_home() / ".gemini/settings.json", gemini_own);
  add_connection("svc");
  for (const char *id : {"gemini-cli", "opencode"}) {
    auto route = call("getClientRoute", json::array({id}));
    ASSERT_TRUE(route.ok()) << route.error();
    auto set = call("setClientRoute", json::array({{{"client", id},
                                                    {"providerId", "svc"},
                                                    {"model", "m"},
                                                    {"configDigest", (*route)["configDigest"]},
                                                    {"takeoverConfirmed", true}}}));
    ASSERT_TRUE(set.ok()) << set.error();
  }

  auto on = call("toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(client_entry(*on, "gemini-cli")["status"], "taken");
  EXPECT_EQ(client_entry(*on, "opencode")["status"], "taken");
  EXPECT_TRUE(fs::is_symlink(root_ / "codex/config.toml"));

  // Gemini CLI rewrites its own settings while it runs through the gateway.
  std::string running = read_file(client_home() / ".gemini/settings.json");
  running.replace(running.find("GitHub"), 6, "Dracula");
  write_file(client_home() / ".gemini/settings.json", running);
  auto off = call("toggleTracing", json::array({false}));
  ASSERT_TRUE(off.ok()) << off.error();
  std::string kept = gemini_own;
  kept.replace(kept.find("GitHub"), 6, "Dracula");
  EXPECT_EQ(read_file(client_home() / ".gemini/settings.json"), kept);

  // The next start leaves Gemini CLI alone with its reason and wires OpenCode.
  auto again = call("toggleTracing", json::array({true}));
  ASSERT_TRUE(again.ok()) << again.error();
  const json gemini = client_entry(*again, "gemini-cli");
  EXPECT_EQ(gemini["status"], "skipped");
  EXPECT_EQ(gemini["statusText"], "未接管");
  EXPECT_EQ(gemini["detail"], "Gemini CLI 配置已变化，原文件已保留，请重新确认接管");
  EXPECT_EQ(client_entry(*again, "opencode")["status"], "taken");
  EXPECT_EQ(read_file(client_home() / ".gemini/settings.json"), kept);
  EXPECT_EQ((*again)["tracingEnabled"], true);

  // Confirmed again while tracing runs, it is wired.
  auto route = call("getClientRoute", json::array({"gemini-cli"}));
  ASSERT_TRUE(route.ok()) << route.error();
  auto confirmed = call("setClientRoute", json::array({{{"client", "gemini-cli"},
                                                        {"providerId", "svc"},
                                                        {"model", "m"},
                                                        {"configDigest", (*route)["configDigest"]},
                                                        {"takeoverConfirmed", true}}}));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  auto snapshot = call("getState", json::array());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(client_entry(*snapshot, "gemini-cli")["status"], "taken");
  ASSERT_TRUE(call("toggleTracing", json::array({false})).ok());
  EXPECT_EQ(read_file(client_home() / ".gemini/settings.json"), kept);
  EXPECT_EQ(read_file(root_ / "dotfiles/config.toml"), "model = \"mine\"\n");
}

// Codex selected with a refused file beside a routed Gemini CLI: tracing starts, Codex
// is left as it was with its reason, Gemini CLI is wired; Claude Code enabled with a
// refused file likewise. Turning Codex off then leaves only the refused Claude Code, so
// that switch is refused, and the choice is not saved.
TEST_F(ClientRouteMethodsTest, RefusedSelectedClientIsSkippedBesideARoutedOneThatIsWired) {
  struct Case {
    const char *name;
    std::function<void()> spoil;
    std::string codex_reason;
    std::string claude_reason;
  };
  const fs::path codex = root_ / "codex/config.toml";
  const fs::path claude = root_ / "claude/settings.json";
  const std::string codex_own = "# mine\nmodel = \"my-model\"\n";
  const std::string claude_own = "{\n  \"env\": {\"ANTHROPIC_API_KEY\": \"sk-ant-own\"}\n}\n";
  const Case cases[] = {
      {"links",
       [&] {
         for (const fs::path &file : {codex, claude}) {
           const fs::path target = root_ / "dotfiles" / file.filename();
           fs::rename(file, target);
           fs::create_symlink(target, file);
         }
       },
       "客户端配置路径包含符号链接，原文件已保留", "客户端配置路径包含符号链接，原文件已保留"},
      {"read-only",
       [&] {
         for (const fs::path &file : {codex, claude}) fs::permissions(file, fs::perms::owner_read);
       },
       store::kClientFileReadOnly, store::kClientFileReadOnly},
  };
  install("gemini");
  install("claude");
  write_file(client_home() / ".gemini/settings.json", "{\n  \"ui\": {\"theme\": \"GitHub\"}\n}\n");
  add_connection("svc");
  state().settings.settings.connections.back().codex_model = "m";
  select("codex", "svc");
  // Claude Code is turned on by the user: its file is refused, so it is not on by itself.
  state().settings.settings.client_enabled = {{"claude", true}};
  ASSERT_TRUE(store::save_settings(state().settings).ok());
  auto route = call("getClientRoute", json::array({"gemini-cli"}));
  ASSERT_TRUE(route.ok()) << route.error();
  ASSERT_TRUE(call("setClientRoute", json::array({{{"client", "gemini-cli"},
                                                   {"providerId", "svc"},
                                                   {"model", "m"},
                                                   {"configDigest", (*route)["configDigest"]},
                                                   {"takeoverConfirmed", true}}}))
                  .ok());
  for (const Case &c : cases) {
    fs::create_directories(root_ / "dotfiles");
    for (const fs::path &file : {codex, claude}) {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
    write_file(codex, codex_own);
    write_file(claude, claude_own);
    c.spoil();

    auto on = call("toggleTracing", json::array({true}));
    ASSERT_TRUE(on.ok()) << c.name << ": " << on.error();
    EXPECT_EQ((*on)["tracingEnabled"], true) << c.name;
    const json codex_entry = client_entry(*on, "codex-cli");
    EXPECT_EQ(codex_entry["status"], "skipped") << c.name << on->dump(2);
    EXPECT_EQ(codex_entry["detail"], c.codex_reason) << c.name;
    const json claude_entry = client_entry(*on, "claude-cli");
    EXPECT_EQ(claude_entry["status"], "skipped") << c.name << on->dump(2);
    EXPECT_EQ(claude_entry["detail"], c.claude_reason) << c.name;
    EXPECT_EQ(client_entry(*on, "gemini-cli")["status"], "taken") << c.name;
    const std::string port = std::to_string(state().gateway->port());
    EXPECT_NE(read_file(client_home() / ".gemini/.env").find(port), std::string::npos) << c.name;
    EXPECT_EQ(read_file(codex), codex_own) << c.name;
    EXPECT_EQ(read_file(claude), claude_own) << c.name;
    EXPECT_EQ(fs::is_symlink(codex), std::string(c.name) == "links") << c.name;

    auto off = call("toggleTracing", json::array({false}));
    ASSERT_TRUE(off.ok()) << c.name << ": " << off.error();
    EXPECT_EQ(read_file(codex), codex_own) << c.name;
    EXPECT_EQ(read_file(claude), claude_own) << c.name;
    for (const fs::path &file : {codex, claude})
      if (!fs::is_symlink(file)) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }

  // With Gemini CLI paused, only Claude Code's refused file would be left: turning Codex
  // off is refused, its choice is not saved and tracing runs on as before.
  fs::permissions(claude, fs::perms::owner_read);
  ASSERT_TRUE(call("toggleClient", json::array({"gemini-cli"})).ok());
  ASSERT_TRUE(call("toggleTracing", json::array({true})).ok());
  const std::string saved = read_file(root_ / "settings.json");
  auto refused = call("toggleClient", json::array({"codex-cli"}));
  ASSERT_FALSE(refused.ok()) << refused->dump(2);
  EXPECT_EQ(refused.error(), store::kClientFileReadOnly);
  EXPECT_EQ(read_file(root_ / "settings.json"), saved);
  EXPECT_TRUE(client_enabled(state(), "codex"));
  ASSERT_TRUE(state().gateway.has_value());
  EXPECT_NE(read_file(codex).find(std::to_string(state().gateway->port())), std::string::npos);
  ASSERT_TRUE(call("toggleTracing", json::array({false})).ok());
  fs::permissions(claude, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ModelClientsList, CanonicalisesAndDropsRepeatsAndNonTexts) {
  store::Settings settings = store::settings_default();
  EXPECT_TRUE(model_clients_list(settings).empty());
  settings.extras["modelClients"] = json::array({"codex-cli", 3, "codex", "claude-code", nullptr, "zed", "claude"});
  EXPECT_EQ(model_clients_list(settings), (std::vector<std::string>{"codex", "claude", "zed"}));
  settings.extras["modelClients"] = "codex";
  EXPECT_TRUE(model_clients_list(settings).empty());
}

TEST_F(ClientRouteMethodsTest, InvalidClientIdsAreRefusedAndChangeNothing) {
  struct Case {
    const char *method;
    json args;
    const char *error;
  };
  const Case cases[] = {
      {"addModelClient", json::array(), "无效客户端"},
      {"addModelClient", json::array({""}), "无效客户端"},
      {"addModelClient", json::array({7}), "无效客户端"},
      {"addModelClient", json::array({"no-such-client"}), "未知客户端"},
      {"addModelClient", json::array({"cursor"}), "暂不支持此客户端的模型配置"},
      {"addModelClient", json::array({"zed"}), "未检测到客户端安装，请先安装、手动选择安装位置或重新检测"},
      {"removeModelClient", json::array({nullptr}), "无效客户端"},
      {"removeModelClient", json::array({"Gemini-CLI"}), "未知客户端"},
      {"getClientRoute", json::array({""}), "无效客户端"},
      {"getClientRoute", json::array({"codex-cli"}), "无效客户端"},
      {"setClientRoute", json::array({{{"client", "claude"}}}), "无效客户端"},
  };
  const std::string before = read_file(root_ / "settings.json");
  for (const Case &c : cases) {
    auto answer = call(c.method, c.args);
    ASSERT_FALSE(answer.ok()) << c.method << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.method << " " << c.args.dump();
  }
  EXPECT_EQ(read_file(root_ / "settings.json"), before);
}

TEST_F(ClientRouteMethodsTest, InstallationLocationIsRememberedForgottenAndFrozenWhileTraced) {
  const fs::path chosen = root_ / "installs" / "gemini";
  install("gemini", chosen);
  auto added = call("addModelClient", json::array({"gemini-cli", chosen.string()}));
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, json({"gemini-cli"}));
  EXPECT_EQ(stored_settings()["clientInstallationLocations"], json({{"gemini-cli", fs::canonical(chosen).string()}}));

  write_file(root_ / "client-wiring-gemini-cli.json", "[]");
  auto refused = call("addModelClient", json::array({"gemini-cli", nullptr}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "请先停止此客户端的追踪，再更改安装位置");

  fs::remove(root_ / "client-wiring-gemini-cli.json");
  auto forgotten = call("addModelClient", json::array({"gemini-cli", nullptr}));
  ASSERT_TRUE(forgotten.ok()) << forgotten.error();
  EXPECT_EQ(stored_settings()["clientInstallationLocations"], json::object());
}

TEST_F(ClientRouteMethodsTest, ServiceSwitchingListsAreCheckedAgainstConnectionsAndRepeats) {
  add_connection("a");
  add_connection("b");
  struct Case {
    json request;
    const char *error;
  };
  const Case refusals[] = {
      {{{"client", "gemini"}, {"policy", {{"enabled", true}}}}, "无效客户端"},
      {{{"client", "codex"}, {"policy", {{"enabled", "yes"}}}}, "服务切换配置格式错误，请检查设置文件后重试"},
      {{{"client", "codex"}, {"policy", {{"providerIds", {"a", 1}}}}}, "服务切换配置格式错误，请检查设置文件后重试"},
      {{{"client", "codex"}, {"policy", {{"enabled", true}, {"providerIds", {"a", "b", "a"}}}}},
       "服务不存在或顺序包含重复项，请刷新配置"},
      {{{"client", "codex"}, {"policy", {{"enabled", true}, {"providerIds", {"missing"}}}}},
       "服务不存在或顺序包含重复项，请刷新配置"},
  };
  for (const Case &c : refusals) {
    auto answer = call("setServiceSwitching", json::array({c.request}));
    ASSERT_FALSE(answer.ok()) << c.request.dump();
    EXPECT_EQ(answer.error(), c.error) << c.request.dump();
  }
  EXPECT_EQ(*call("getServiceSwitching", json::array()), json::object());

  json request = {{"client", "codex"}, {"policy", {{"enabled", true}, {"providerIds", {"a", "b"}}}}};
  auto answer = call("setServiceSwitching", json::array({request}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json expected = {{"codex", {{"enabled", true}, {"providerIds", {"a", "b"}}}}};
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(stored_settings()["serviceSwitching"], expected);

  // "b" was deleted meanwhile: it may stay in the list it is already in, not join another.
  state().settings.settings.connections.pop_back();
  ASSERT_TRUE(store::save_settings(state().settings).ok());
  request = {{"client", "codex"}, {"policy", {{"enabled", false}, {"providerIds", {"b", "a"}}}}};
  answer = call("setServiceSwitching", json::array({request}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["codex"]["providerIds"], json({"b", "a"}));
  request = {{"client", "claude"}, {"policy", {{"enabled", true}, {"providerIds", {"b"}}}}};
  answer = call("setServiceSwitching", json::array({request}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "服务不存在或顺序包含重复项，请刷新配置");
}

TEST_F(ClientRouteMethodsTest, FailedSaveLeavesTheSettingsInMemoryAsTheFileHolds) {
  install("gemini");
  add_connection("a");
  const std::string before = read_file(root_ / "settings.json");
  // The writer's temporary file cannot be made while a directory stands in its place.
  fs::create_directories(root_ / "settings.pilot-tmp");

  json request = {{"client", "codex"}, {"policy", {{"enabled", true}, {"providerIds", {"a"}}}}};
  ASSERT_FALSE(call("setServiceSwitching", json::array({request})).ok());
  EXPECT_EQ(*call("getServiceSwitching", json::array()), json::object());
  ASSERT_FALSE(call("addModelClient", json::array({"gemini-cli"})).ok());
  EXPECT_EQ(*call("getModelClients", json::array()), json::array());
  json model = {{"client", "codex"}, {"providerId", "a"}, {"model", "m1"}};
  ASSERT_FALSE(call("updateProviderClientModel", json::array({model})).ok());
  EXPECT_EQ(state().settings.settings.connections[0].codex_model, "");
  EXPECT_EQ(read_file(root_ / "settings.json"), before);

  fs::remove(root_ / "settings.pilot-tmp");
  ASSERT_TRUE(call("addModelClient", json::array({"gemini-cli"})).ok());
  EXPECT_EQ(*call("getModelClients", json::array()), json({"gemini-cli"}));
}

TEST_F(ClientRouteMethodsTest, CompatibleFormFallsBackToTheCustomConnection) {
  auto form = call("getCompatibleServiceConfig", json::array());
  ASSERT_TRUE(form.ok()) << form.error();
  EXPECT_EQ(*form, json({{"displayName", "自定义连接"},
                         {"providerPreset", "custom"},
                         {"baseUrl", ""},
                         {"bearerToken", ""},
                         {"codexApiFormat", "responses"}}));
  auto update = call("updateCompatibleServiceConfig", json::array({{{"baseUrl", "https://x.example"}}}));
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error(), "请先保存并选择连接");
  auto service = call("setModelService", json::array({{{"client", "codex"}, {"enabled", true}}}));
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.error(), "请先保存并选择连接");
  service = call("setModelService", json::array({{{"client", "gemini"}, {"enabled", false}}}));
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.error(), "无效客户端");

  add_connection("a");
  select("codex", "a");
  form = call("getCompatibleServiceConfig", json::array());
  ASSERT_TRUE(form.ok()) << form.error();
  EXPECT_EQ(*form, json({{"displayName", "Service a"},
                         {"providerPreset", "custom"},
                         {"baseUrl", "https://svc.example/v1"},
                         {"bearerToken", "sk-a"},
                         {"codexApiFormat", "chat-completions"}}));
  update = call("updateCompatibleServiceConfig", json::array({"not an object"}));
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error(), "无效连接设置");

  // Turning Codex's service off hands a null connection to the switch.
  service = call("setModelService", json::array({{{"client", "codex"}, {"enabled", false}}}));
  ASSERT_TRUE(service.ok()) << service.error();
  EXPECT_TRUE(stored_settings()["selected"]["codex"].is_null());
  form = call("getCompatibleServiceConfig", json::array());
  ASSERT_TRUE(form.ok());
  EXPECT_EQ((*form)["displayName"], "自定义连接");
}

TEST_F(ClientRouteMethodsTest, ProviderClientModelChecksItsArgumentsAndSavesTheModel) {
  add_connection("a");
  struct Case {
    json request;
    const char *error;
  };
  const Case refusals[] = {
      {{{"client", "gemini"}, {"providerId", "a"}, {"model", "m"}}, "无效客户端"},
      {{{"client", "codex"}, {"providerId", "a"}, {"model", ""}}, "请选择模型"},
      {{{"client", "codex"}, {"providerId", "missing"}, {"model", "m"}}, "服务不存在"},
      {{{"client", "claude"}, {"providerId", "a"}, {"model", "m"}, {"role", "large"}}, "请选择模型角色"},
  };
  for (const Case &c : refusals) {
    auto answer = call("updateProviderClientModel", json::array({c.request}));
    ASSERT_FALSE(answer.ok()) << c.request.dump();
    EXPECT_EQ(answer.error(), c.error) << c.request.dump();
  }
  auto answer =
      call("updateProviderClientModel",
           json::array({{{"client", "claude"}, {"providerId", "a"}, {"model", "m-sonnet"}, {"role", "sonnet"}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  answer =
      call("updateProviderClientModel", json::array({{{"client", "codex"}, {"providerId", "a"}, {"model", "m-x"}}}));
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE((*answer)["connections"].is_array());
  EXPECT_EQ((*answer)["connections"][0]["codexModel"], "m-x");
  const json stored = stored_settings()["connections"][0];
  EXPECT_EQ(stored["codexModel"], "m-x");
  EXPECT_EQ(stored["claudeModels"], json({{"sonnet", "m-sonnet"}}));
}

TEST_F(ClientRouteMethodsTest, ClaudeServiceStatusComparesTheLedgerWithTheLiveSettings) {
  auto services = call("getModelServices", json::array());
  ASSERT_TRUE(services.ok()) << services.error();
  EXPECT_EQ((*services)["claude"], false);
  EXPECT_EQ((*services)["codex"], false);
  EXPECT_EQ((*services)["claudeStatus"]["status"], "disabled");
  EXPECT_EQ((*services)["claudeStatus"]["enabled"], false);
  EXPECT_EQ((*services)["claudeStatus"]["actualBaseUrl"], "");

  add_connection("a", "https://svc.example/v1");
  select("claude", "a");
  const fs::path settings_path = clients::claude_settings_file(client_wiring_state(state()));
  const json managed = {{"env", {{"ANTHROPIC_BASE_URL", "https://svc.example"}, {"ANTHROPIC_MODEL", "m"}}}};
  write_file(settings_path, managed.dump());
  write_file(clients::claude_direct_ledger_path(root_),
             json({{"before", ""}, {"managed", managed.dump()}, {"claudeConfigPath", settings_path.string()}}).dump());
  services = call("getModelServices", json::array());
  ASSERT_TRUE(services.ok()) << services.error();
  const json &status = (*services)["claudeStatus"];
  EXPECT_EQ((*services)["claude"], true);
  EXPECT_EQ(status["status"], "active");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["expectedBaseUrl"], "https://svc.example");
  EXPECT_EQ(status["actualBaseUrl"], "https://svc.example");
  EXPECT_EQ(status["configPath"], settings_path.string());
  EXPECT_EQ(status["traceManaged"], false);

  write_file(settings_path, json({{"env", {{"ANTHROPIC_BASE_URL", "https://svc.example"}}}}).dump());
  services = call("getModelServices", json::array());
  ASSERT_TRUE(services.ok()) << services.error();
  EXPECT_EQ((*services)["claudeStatus"]["status"], "drifted");
}

TEST_F(ClientRouteMethodsTest, ModelCatalogContextCopiesTheStateItNeeds) {
  add_connection("a");
  select("codex", "a");
  state().settings.settings.extras["importedProviderModels"] = {{"a", {"m1"}}};
  const catalog::ModelCatalogContext context = model_catalog_context(state());
  EXPECT_EQ(context.data_dir, root_);
  EXPECT_EQ(context.codex_home, root_ / "codex");
  EXPECT_EQ(context.imported_provider_models, json({{"a", {"m1"}}}));
  EXPECT_EQ(context.codex_selected_id, "a");
  EXPECT_FALSE(context.gateway_running);
  EXPECT_FALSE(context.suppress_writes);
  state().settings.settings.extras.erase("importedProviderModels");
  EXPECT_TRUE(model_catalog_context(state()).imported_provider_models.is_null());
}

}  // namespace
}  // namespace tessary::core
