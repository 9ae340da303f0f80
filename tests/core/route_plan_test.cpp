/*
 * Checks how connections, client routes and the clients' own files turn into the gateway's routing
 * plan, and how starting, lifting, refreshing and stopping the gateway rewrite those files and put
 * them back. The fixture keeps one started state; tests change its settings in memory, write
 * client files where needed and then call the core functions on it. Results are read from the
 * returned plan, from a snapshot of the running gateway or from the files on disk. The origin and
 * lift checks at the level of single functions need no state and run without the fixture.
 */
#include "core/route_plan.hpp"

#include <memory>
#include <variant>

#include <gtest/gtest.h>

#include "clients/claude/claude_settings.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/takeover_checks.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/passthrough_origin.hpp"
#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/held_temporary.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Written out in full, so that a change to the wording shows up here. The plan stores this text in
// place of an upstream that cannot be worked out.
constexpr const char *kUndetermined = "无法确定此接口的原始上游，请检查客户端 API 地址或停止 Trace 恢复直连后重试";

class RoutePlanTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    PilotOptions options;
    options.arguments = {"tessary", "--rpc", "--pilot-root", dir("root").string()};
    auto shared = init_pilot_state(dir("root"), options);
    ASSERT_TRUE(shared.ok()) << shared.error();
    shared_ = std::move(*shared);
  }
  void TearDown() override {
    // `shared_` is still null when `SetUp` stopped early. The gateway is stopped before the state
    // is dropped, and the state before the temporary home that holds its files.
    if (shared_ && shared_->state && shared_->state->gateway) (void)force_stop_gateway(*shared_->state);
    shared_.reset();
    TempHome::TearDown();
  }

  Dadod &state() { return *shared_->state; }
  // The live settings in memory. Changing them through this reference writes nothing to disk, so
  // the tests can set up a state without going through the methods that save.
  store::Settings &settings() { return state().settings.settings; }
  clients::ClientWiringState wiring() { return client_wiring_state(state()); }
  fs::path codex_config() { return clients::codex_config_path(wiring().codex_home); }
  fs::path claude_settings() { return clients::claude_settings_file(wiring()); }

  // Adds a connection whose token is derived from its id, so "svc" can be recognised later as
  // "sk-svc". Use the returned reference before the next call, because a further `push_back` may
  // move the elements.
  store::Provider &add_connection(const std::string &id, const std::string &base_url) {
    store::Provider connection;
    connection.id = id;
    connection.display_name = id;
    connection.base_url = base_url;
    connection.bearer_token = "sk-" + id;
    connection.adapter = "responses";
    connection.codex_api_format = "responses";
    connection.codex_model = "gpt-test";
    settings().connections.push_back(connection);
    return settings().connections.back();
  }

  std::shared_ptr<SharedPilot> shared_;
};

TEST_F(RoutePlanTest, NothingToRouteRefusesWithTheSetupText) {
  // Both built-in clients are switched off by name, and the fresh state has no client routes, so
  // nothing is left to plan for.
  settings().client_enabled = {{"codex", false}, {"claude", false}};
  auto plan = check_client_route_ready(state(), true);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error(), gateway::kNoClientConfigured);
}

TEST_F(RoutePlanTest, DisabledAndOrphanedRoutesAreLeftOutOfTheTable) {
  add_connection("svc", "https://svc.example/v1");
  // Two of the five survive: `gemini`, where a missing `enabled` counts as on, and `crush`. `qwen`
  // is switched off, and the provider of `opencode` does not exist among the connections.
  settings().extras["clientRoutes"] = {
      {"gemini", {{"providerId", "svc"}, {"model", "m1"}}},
      {"qwen", {{"providerId", "svc"}, {"model", "m2"}, {"enabled", false}}},
      {"opencode", {{"providerId", "deleted"}, {"model", "m3"}}},
      {"codex", {{"providerId", "svc"}, {"model", "m4"}}},  // a built-in client, not a model client
      {"crush", {{"providerId", "svc"}, {"model", "m5"}, {"enabled", true}}},
  };
  const ClientRouteTable table = client_routes_snapshot(state());
  ASSERT_EQ(table.size(), 2u);
  // The table is ordered by client name, so `crush` comes before `gemini`.
  EXPECT_EQ(table.begin()->first, "crush");
  EXPECT_EQ(table.at("gemini").connection.id, "svc");
  EXPECT_EQ(table.at("gemini").model, "m1");

  // The table alone is enough for a plan.
  settings().client_enabled = {{"codex", false}, {"claude", false}};
  auto plan = check_client_route_ready(state(), false);
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The plan states `enabled` explicitly although the stored route for `gemini` leaves it out.
  EXPECT_EQ(plan->client_routes["gemini"], (json{{"enabled", true}, {"provider", "svc"}, {"model", "m1"}}));
  EXPECT_EQ(plan->model_clients.count("qwen"), 0u);
}

TEST_F(RoutePlanTest, StrictPlanWantsACodexModel) {
  // The connection is selected and has an address; only its model is emptied, so the refusal below
  // comes from that one gap.
  add_connection("svc", "https://svc.example/v1").codex_model.clear();
  settings().selected["codex"] = "svc";
  settings().client_enabled = {{"claude", false}};
  auto strict = check_client_route_ready(state(), true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), "请先选择或输入模型");
}

// One row of the table below: up to four input files, where a null pointer means that the file is
// absent, followed by the expected text for the `codex`, `@account` and `claude` entries.
struct PlanCase {
  const char *name;
  const char *config;  // config.toml, nullptr: none
  const char *auth;    // auth.json
  const char *claude;  // Claude Code settings.json
  const char *claude_credentials;
  // Expected "url|token|api-key flag" or the message.
  const char *codex;
  const char *account;
  const char *claude_entry;
};

std::string describe(const gateway::OriginalUpstreamEntry &entry) {
  if (const auto *text = std::get_if<std::string>(&entry)) return *text;
  const auto &origin = std::get<gateway::OriginalUpstream>(entry);
  return origin.base_url + "|" + origin.credential + "|" + (origin.header_style ? "key" : "bearer") +
         (origin.strip_prefix ? "" : "|connection");
}

TEST_F(RoutePlanTest, ConnectionPlanEntriesFollowTheClientsOwnFiles) {
  // The three entries are worked out separately. A login serves both `codex` and `@account`, while
  // an API key serves `codex` alone, and `chatgpt_base_url` moves only the account address. An
  // address without a key is still an origin with an empty credential, but a custom provider
  // without an address is undetermined and does not fall back to the default one.
  const PlanCase cases[] = {
      {"nothing configured", nullptr, nullptr, nullptr, nullptr, kUndetermined, kUndetermined, kUndetermined},
      {"chatgpt login", nullptr, R"({"tokens":{"access_token":"tok"}})", nullptr, nullptr,
       "https://chatgpt.com/backend-api/codex|tok|bearer", "https://chatgpt.com/backend-api|tok|bearer", kUndetermined},
      {"api key", "", R"({"OPENAI_API_KEY":"sk-own"})", nullptr, nullptr, "https://api.openai.com/v1|sk-own|bearer",
       kUndetermined, kUndetermined},
      {"own base url without a key", "openai_base_url = \"https://proxy.example/v1\"\n", nullptr, nullptr, nullptr,
       "https://proxy.example/v1||bearer", kUndetermined, kUndetermined},
      {"chatgpt base url", "chatgpt_base_url = \"https://backend.example/api\"\n",
       R"({"tokens":{"access_token":"tok"}})", nullptr, nullptr, "https://chatgpt.com/backend-api/codex|tok|bearer",
       "https://backend.example/api|tok|bearer", kUndetermined},
      {"custom provider",
       "model_provider = \"svc\"\n[model_providers.svc]\nbase_url = \"https://svc.example/v1\"\n"
       "experimental_bearer_token = \"k1\"\n",
       nullptr, nullptr, nullptr, "https://svc.example/v1|k1|bearer", kUndetermined, kUndetermined},
      {"custom provider on the login",
       "model_provider = \"svc\"\n[model_providers.svc]\nbase_url = \"https://svc.example/v1\"\n"
       "requires_openai_auth = true\n",
       R"({"tokens":{"access_token":"tok"}})", nullptr, nullptr, "https://svc.example/v1|tok|bearer", kUndetermined,
       kUndetermined},
      {"custom provider without address", "model_provider = \"svc\"\n[model_providers.svc]\nname = \"S\"\n", nullptr,
       nullptr, nullptr, kUndetermined, kUndetermined, kUndetermined},
      {"address with a user", "openai_base_url = \"https://u:p@proxy.example/v1\"\n", nullptr, nullptr, nullptr,
       kUndetermined, kUndetermined, kUndetermined},
      {"claude key", nullptr, nullptr,
       R"({"env":{"ANTHROPIC_BASE_URL":"https://claude.example","ANTHROPIC_API_KEY":"ak"}})", nullptr, kUndetermined,
       kUndetermined, "https://claude.example|ak|key"},
      {"claude token wins over key", nullptr, nullptr,
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"at","ANTHROPIC_API_KEY":"ak"}})", nullptr, kUndetermined, kUndetermined,
       "https://api.anthropic.com|at|bearer"},
      {"claude login", nullptr, nullptr, nullptr, R"({"claudeAiOauth":{"accessToken":"oa"}})", kUndetermined,
       kUndetermined, "https://api.anthropic.com|oa|bearer"},
      {"claude blank values", nullptr, nullptr, R"({"env":{"ANTHROPIC_BASE_URL":"  "}})", "not json", kUndetermined,
       kUndetermined, kUndetermined},
  };
  for (const PlanCase &c : cases) {
    const clients::ClientWiringState files = wiring();
    // One state serves all rows, so the files of the previous row must go first, or a login from
    // an earlier row would answer for a later one.
    for (const fs::path &path :
         {codex_config(), files.codex_home / "auth.json", claude_settings(), files.claude_dir / ".credentials.json"})
      fs::remove(path);
    if (c.config) write_file(codex_config(), c.config);
    if (c.auth) write_file(files.codex_home / "auth.json", c.auth);
    if (c.claude) write_file(claude_settings(), c.claude);
    if (c.claude_credentials) write_file(files.claude_dir / ".credentials.json", c.claude_credentials);
    // The plan reads the client files at the time of the call, so rewriting them between rows
    // needs no new start.
    const gateway::OriginalUpstreams plan = codex_connection_plan(state());
    // No client routes are set up here, so the plan holds just the three fixed entries.
    ASSERT_EQ(plan.size(), 3u) << c.name;
    EXPECT_EQ(describe(plan.at("codex")), c.codex) << c.name;
    EXPECT_EQ(describe(plan.at("@account")), c.account) << c.name;
    EXPECT_EQ(describe(plan.at("claude")), c.claude_entry) << c.name;
  }
}

TEST_F(RoutePlanTest, ConnectionPlanHoldsTheReadersMessageAndRoutedClients) {
  // Unlike an absent file, one that exists but does not parse leaves its own message in the entry.
  // The other entries are still built, so one broken file does not cost the routed clients their
  // upstreams.
  write_file(wiring().codex_home / "auth.json", "{broken");
  // The address includes the endpoint path, and the expected origin ends at `/v1`: the request's
  // own path is added later, so keeping the endpoint would double it. The same holds for
  // `/v1/messages` below.
  add_connection("svc", "https://svc.example/v1/chat/completions");
  store::Provider &claude_like = add_connection("msg", "https://msg.example/v1/messages");
  // The adapter decides how the credential is sent, which is why `crush` is expected with "key"
  // and `gemini` with "bearer".
  claude_like.adapter = "anthropic-messages";
  settings().extras["clientRoutes"] = {{"gemini", {{"providerId", "svc"}, {"model", "m"}}},
                                       {"crush", {{"providerId", "msg"}, {"model", "m"}}}};
  const gateway::OriginalUpstreams plan = codex_connection_plan(state());
  ASSERT_TRUE(std::holds_alternative<std::string>(plan.at("codex")));
  EXPECT_NE(std::get<std::string>(plan.at("codex")), kUndetermined);  // the parser's own message
  EXPECT_EQ(describe(plan.at("gemini")), "https://svc.example/v1|sk-svc|bearer|connection");
  EXPECT_EQ(describe(plan.at("crush")), "https://msg.example/v1|sk-msg|key|connection");
}

TEST(PassthroughOrigin, UnsafeAddressesAndTheLocalTokenAreRefused) {
  struct Case {
    const char *url;
    const char *token;
    bool accepted;
  };
  // An origin needs an http or https scheme and a host, and may carry no user part, query or
  // fragment. The last address is the same as the first, accepted one, so its refusal rests on the
  // token alone.
  const Case cases[] = {
      {"https://svc.example/v1", "t", true},
      {"http://127.0.0.1:8080", "", true},
      {"ftp://svc.example/v1", "t", false},
      {"svc.example/v1", "t", false},
      {"https://", "t", false},
      {"https://:8080/v1", "t", false},
      {"https://user@svc.example/v1", "t", false},
      {"https://user:pw@svc.example/v1", "t", false},
      {"https://svc.example/v1?key=1", "t", false},
      {"https://svc.example/v1#part", "t", false},
      {"https://svc.example/v1", "local-subscription", false},
  };
  for (const Case &c : cases) {
    auto origin = gateway::build_passthrough_origin(c.url, c.token, false, false);
    EXPECT_EQ(origin.ok(), c.accepted) << c.url;
    if (!origin.ok()) {
      EXPECT_EQ(origin.error(), kUndetermined) << c.url;
    }
  }
}

TEST(PassthroughOrigin, SubscriptionConnectionHasNone) {
  store::Provider connection;
  connection.base_url = "https://svc.example/v1";
  // The address itself is accepted in the table above; with a subscription account set, the
  // connection still yields no origin.
  connection.subscription_account_id = "chatgpt-1";
  auto origin = gateway::connection_passthrough_origin(connection);
  ASSERT_FALSE(origin.ok());
  EXPECT_EQ(origin.error(), kUndetermined);
}

TEST_F(RoutePlanTest, RefusedClaudeWriteLeavesCodexAsBeforeTheRestore) {
  const std::string codex_before = "model = \"mine\"\n";
  const std::string codex_written = "model = \"mine\"\nopenai_base_url = \"http://127.0.0.1:45233/v1\"\n";
  const std::string claude_before = R"({"env":{"ANTHROPIC_BASE_URL":"https://claude.example"}})";
  const std::string claude_written = R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:45233/_tsy/claude"}})";
  write_file(codex_config(), codex_written);
  write_file(claude_settings(), claude_written);
  // Another writer's temporary file, still held, blocks Claude's write.
  fs::path blocker = claude_settings();
  // Turns `settings.json` into `settings.pilot-tmp` in the same folder, the name that the write of
  // Claude's settings needs for its temporary file.
  blocker.replace_extension("pilot-tmp");
  auto writer = std::make_unique<testing::HeldTemporary>(blocker, "x");
  // If the file were not really held, the write would go through and the test would prove nothing.
  ASSERT_TRUE(writer->held());

  clients::GatewayTakeoverTexts record;
  record.codex_managed = true;
  record.codex_url_only = true;
  record.codex_before = codex_before;
  record.codex_written = codex_written;
  // The pair is the text before the takeover, then the text written by it. Both files on disk
  // currently hold the written text, as the record expects.
  record.claude.emplace(claude_before, claude_written);
  record.claude_config_path = claude_settings().string();

  auto restored = apply_pending_config_restore(state(), record);
  ASSERT_FALSE(restored.ok());
  // Both files still point at the gateway. A restore that kept only the Codex half would leave one
  // client direct and the other on the gateway, with a record that matches neither state.
  EXPECT_EQ(read_file(codex_config()), codex_written);
  EXPECT_EQ(read_file(claude_settings()), claude_written);

  // Without the blocker the same record restores both files.
  writer.reset();
  // `fs::remove` accepts a missing file, so this works whether or not ending the hold already
  // deleted it.
  fs::remove(blocker);
  // The refused attempt has not used up the record: the files still hold the written texts, so the
  // same call can simply be repeated.
  auto again = apply_pending_config_restore(state(), record);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_file(codex_config()), codex_before);
  EXPECT_EQ(read_file(claude_settings()), claude_before);
}

TEST_F(RoutePlanTest, GatewayStartsWithTheSelectedCodexConnectionAndStopsBackToDirect) {
  add_connection("svc", "https://svc.example/v1");
  settings().selected["codex"] = "svc";
  settings().client_enabled = {{"claude", false}};

  Status started = start_gateway(state());
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(state().gateway.has_value());
  // Kept without a scheme or path, because it is searched for as plain text inside the client's
  // configuration.
  const std::string gateway_url = "127.0.0.1:" + std::to_string(state().gateway->port());
  EXPECT_NE(read_file(codex_config()).find(gateway_url), std::string::npos) << read_file(codex_config());
  const gateway::RoutingSnapshot routes = state().gateway->state()->clone_snapshot();
  ASSERT_TRUE(routes.codex);
  EXPECT_EQ(routes.codex->provider.id, "svc");
  ASSERT_TRUE(routes.tables);
  EXPECT_EQ(routes.tables->original_upstreams.count("@account"), 1u);

  // A lifted method sees no gateway and the clients' own files; afterwards both are back.
  auto lifted = with_gateway_lifted(state(), [&]() -> Result<json> {
    // Runs while the gateway is down. The method must see the user's own configuration here, or it
    // could save the gateway's address as if it were the user's.
    EXPECT_FALSE(state().gateway.has_value());
    EXPECT_EQ(read_file(codex_config()).find(gateway_url), std::string::npos);
    return json{{"done", true}};
  });
  ASSERT_TRUE(lifted.ok()) << lifted.error();
  EXPECT_EQ(*lifted, (json{{"done", true}}));
  ASSERT_TRUE(state().gateway.has_value());
  // The address is the one from the first start, so finding it again also means that the gateway
  // came back on the same port.
  EXPECT_NE(read_file(codex_config()).find(gateway_url), std::string::npos);

  Status stopped = stop_idle_gateway(state());
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_FALSE(state().gateway.has_value());
  EXPECT_EQ(read_file(codex_config()).find(gateway_url), std::string::npos);
  // With the client file restored there is nothing left to recover, so the next start must not
  // find a ledger.
  EXPECT_FALSE(fs::exists(clients::gateway_recovery_ledger_path(state().data_root)));
}

TEST_F(RoutePlanTest, LiftedMethodFailureWinsAndTheGatewayStays) {
  add_connection("svc", "https://svc.example/v1");
  settings().selected["codex"] = "svc";
  settings().client_enabled = {{"claude", false}};
  ASSERT_TRUE(start_gateway(state()).ok());
  // The body fails after the gateway has been lifted. Its own message must reach the caller
  // unchanged, and the failure must not leave the gateway stopped.
  auto lifted = with_gateway_lifted(state(), []() -> Result<json> { return fail("body refused"); });
  ASSERT_FALSE(lifted.ok());
  EXPECT_EQ(lifted.error(), "body refused");
  EXPECT_TRUE(state().gateway.has_value());
}

TEST_F(RoutePlanTest, FailedRewiringIsNamedAndTheGatewayKeepsRunning) {
  add_connection("svc", "https://svc.example/v1");
  settings().selected["codex"] = "svc";
  settings().client_enabled = {{"claude", false}};
  ASSERT_TRUE(start_gateway(state()).ok());
  auto lifted = with_gateway_lifted(state(), [&]() -> Result<json> {
    // The body itself succeeds but leaves nothing to route, so the failure arises only when the
    // gateway is wired up again. The caller then gets the rewiring prefix followed by the plan's
    // own reason.
    settings().client_enabled = {{"codex", false}, {"claude", false}};
    return json::object();
  });
  ASSERT_FALSE(lifted.ok());
  EXPECT_EQ(lifted.error(), std::string(kRewireFailed) + gateway::kNoClientConfigured);
  EXPECT_TRUE(state().gateway.has_value());
}

TEST_F(RoutePlanTest, RefreshedRoutesReachTheRunningGateway) {
  add_connection("svc", "https://svc.example/v1");
  add_connection("other", "https://other.example/v1");
  settings().selected["codex"] = "svc";
  settings().client_enabled = {{"claude", false}};
  settings().extras["clientRoutes"] = {{"gemini", {{"providerId", "svc"}, {"model", "m"}}}};
  ASSERT_TRUE(start_gateway(state()).ok());
  const auto before = state().gateway->state()->clone_snapshot();
  ASSERT_EQ(describe(before.tables->original_upstreams.at("gemini")),
            "https://svc.example/v1|sk-svc|bearer|connection");

  // Moves `gemini` to another connection and adds `crush`, so that a changed route and a new one
  // are told apart below.
  settings().extras["clientRoutes"] = {{"gemini", {{"providerId", "other"}, {"model", "m"}}},
                                       {"crush", {{"providerId", "svc"}, {"model", "m2"}}}};
  ASSERT_TRUE(refresh_gateway_client_routes(state()).ok());
  const auto after = state().gateway->state()->clone_snapshot();
  ASSERT_TRUE(after.model_client_route("crush"));
  // Both the route and the original upstream of `gemini` follow the change. `crush`, new in this
  // refresh, gets a route but no upstream entry.
  EXPECT_EQ(after.model_client_route("gemini")->provider.id, "other");
  EXPECT_EQ(describe(after.tables->original_upstreams.at("gemini")),
            "https://other.example/v1|sk-other|bearer|connection");
  EXPECT_EQ(after.tables->original_upstreams.count("crush"), 0u);  // not tracked before
  // Only the client routes are refreshed; the Codex entry stays as the start left it.
  EXPECT_EQ(after.codex, before.codex);
}

TEST_F(RoutePlanTest, CodexRequestReachesTheSelectedConnectionThroughTheGateway) {
  testing::FakeHttpServer upstream;
  upstream.enqueue({200, {{"content-type", "application/json"}}, {R"({"id":"resp_1","output":[]})"}});
  add_connection("svc", upstream.url("/v1"));
  settings().selected["codex"] = "svc";
  settings().client_enabled = {{"claude", false}};
  ASSERT_TRUE(start_gateway(state()).ok());

  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(state().gateway->port()) + "/v1/responses";
  request.headers = {{"content-type", "application/json"}};
  request.body = R"({"model":"gpt-test","input":"hi","stream":false})";
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(20);
  // Keeps a proxy configured on the machine from taking the loopback request away from the
  // gateway.
  options.use_proxy = false;
  auto answer = net::http_fetch(request, options);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  // Asserted because `front()` on an empty list would be undefined behaviour.
  ASSERT_TRUE(upstream.wait_for_requests(1));
  const testing::RecordedRequest seen = upstream.requests().front();
  EXPECT_EQ(seen.target, "/v1/responses");
  // The request above carries no authorization header, so this value can only have been added on
  // the way, from the connection's own token.
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-svc");
}

TEST(LiftGate, OnlyTheConfigurationMethodsAreLifted) {
  for (const char *method :
       {"saveProvider", "switchClientProvider", "updateProviderClientModel", "setModelService",
        "updateCompatibleServiceConfig", "updateCodexConfig", "updateCodexEnhancements", "updateClaudeModels"})
    EXPECT_TRUE(lifts_gateway(method)) << method;
  // `SaveProvider` differs from a lifted name only in its first letter, so the comparison has to
  // be exact in case.
  for (const char *method : {"deleteProvider", "toggleClient", "getState", "SaveProvider"})
    EXPECT_FALSE(lifts_gateway(method)) << method;
}

}  // namespace
}  // namespace tessary::core
