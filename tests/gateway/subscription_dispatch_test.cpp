// Requests on a subscription connection through a real gateway and the forwarding
// pipeline, served by accounts of a fake model service on 127.0.0.1.
#include "gateway/subscription_dispatch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/credentials.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "gateway/account_directory.hpp"
#include "gateway/gateway_harness.hpp"
#include "gateway/subscription_access.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::ScriptedResponse;
using testing::raw_exchange;
using testing::request_text;

// The accounts of the vault, as the accounts list shows them.
class VaultDirectory final : public SubscriptionDirectory {
 public:
  // The stores are shared with the test fixture, so a change a test makes to the vault shows in
  // the next snapshot.
  explicit VaultDirectory(std::shared_ptr<accounts::SubscriptionStores> stores) : stores_(std::move(stores)) {}
  asio::awaitable<Result<json>> accounts_snapshot() override {
    // The vault is read under its mutex. There is no co_await in the function, so the lock is
    // never held across a suspension.
    std::lock_guard lock(stores_->vault_mutex);
    co_return json{{"accounts", accounts::chatgpt_accounts_view(stores_->vault)}};
  }
  // Builds a connection from the account with this id and returns it by value, so the caller's
  // copy does not depend on the vault once the lock is gone. acct-B, for example, becomes the
  // connection subscription-acct-B.
  Result<store::Provider> subscription_provider(const std::string &account_id) override {
    std::lock_guard lock(stores_->vault_mutex);
    for (const accounts::Account &account : stores_->vault.accounts) {
      if (account.id != account_id) continue;
      store::Provider p;
      p.id = "subscription-" + account_id;
      p.codex_provider_id = "tessary";
      p.display_name = account.label;
      p.provider_preset = "auto";
      // SetUp derives the endpoints from upstream_, so a request on this connection arrives at the
      // fake service.
      p.base_url = stores_->endpoints.openai_api;
      p.subscription_account_id = account_id;
      p.account_label = account.email;
      p.adapter = "responses";
      p.codex_api_format = "responses";
      p.claude_models = {{"fable", ""}, {"haiku", ""}, {"opus", ""}, {"sonnet", ""}};
      return p;
    }
    // Reached only when no account in the vault has the id.
    return fail("订阅账号不存在");
  }
  // Starts no work and only notes the kind, so a test can count how often a refresh was asked for.
  void start_usage_refresh(const boost::asio::any_io_executor &, const std::string &kind) override {
    refreshes.push_back(kind);
  }
  std::vector<std::string> refreshes;

 private:
  std::shared_ptr<accounts::SubscriptionStores> stores_;
};

ScriptedResponse subscription_json_answer(int status, const json &body,
                                          std::vector<std::pair<std::string, std::string>> extra = {}) {
  // The content type goes in front and the caller's own headers follow, such as the x-upstream
  // marks of the sign-out test.
  extra.insert(extra.begin(), std::make_pair(std::string("content-type"), std::string("application/json")));
  return {status, std::move(extra), {base::wire_json(body)}};
}

// One server-sent event: the blank line at the end closes it, so events can simply be joined into
// a stream.
std::string data_event(const json &payload) { return "data: " + base::wire_json(payload) + "\n\n"; }

class SubscriptionDispatchTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    stores_ = std::make_shared<accounts::SubscriptionStores>(accounts::make_service_clients(true));
    stores_->test_run = true;
    // Token refreshes and model requests go to the same fake server. Its scripted answers must
    // therefore be queued in the order in which both kinds of request arrive.
    stores_->endpoints = accounts::subscription_endpoints(upstream_.url());
    stores_->data_root = dir("data");
    stores_->now_seconds = [] { return base::now_unix_ms() / 1000; };
    stores_->vault.host_id = "urn:uuid:00000000-0000-4000-8000-000000000000";
    // A comes first in the vault and is also the account that subscription_route puts on the
    // connection; B is the one to fall back on.
    for (const char *name : {"A", "B"}) {
      accounts::Account account;
      account.id = std::string("acct-") + name;
      account.label = std::string("Label-") + name;
      account.client_id = "client";
      account.access = std::string("access-") + name;
      account.refresh = "refresh";
      // An hour ahead, so the access token is used as it is. A test that wants a refresh sets this
      // to 0.
      account.expires = stores_->now_seconds() + 3600;
      stores_->vault.accounts.push_back(account);
    }
    directory_ = std::make_shared<VaultDirectory>(stores_);
  }
  void TearDown() override {
    // The gateway goes before the base class tears down the temporary home that holds its
    // directory.
    harness_.reset();
    TempHome::TearDown();
  }

  // A gateway whose Codex and Claude routes are connections of account A (or `codex`).
  void start(RouteTargetPtr codex = nullptr) {
    // The stage keeps this object, and the test fills in its last part, stop_watch, after the
    // gateway exists.
    auto shared = std::make_shared<ForwardingShared>();
    shared->subscriptions = std::make_shared<AccountStoresAccess>(stores_);
    std::shared_ptr<SubscriptionDirectory> directory = directory_;
    // A test that wants the application's directory must set account_directory_ before it calls
    // start; later it would have no effect on the router.
    if (account_directory_) directory = account_directory_;
    // The router works on the same stores_ and routing_ as the fixture, which is how tests see
    // cooldowns, notices and affinities after a request.
    shared->router = std::make_shared<SubscriptionRouter>(SubscriptionRouter{stores_, routing_, directory});
    GatewayStages stages;
    stages.dispatch_model = forwarding_stage(shared);
    if (!codex) codex = subscription_route("responses");
    harness_ = std::make_unique<testing::GatewayHarness>(
        dir("gateway"), testing::Routes{codex, subscription_route("anthropic-messages"), {}}, "", std::move(stages));
    // Can only be set here, since the state belongs to the harness just built. The lambda keeps a
    // plain pointer, valid as long as harness_ lives.
    shared->stop_watch = [state = &harness_->state()] { return state->stop_signal(); };
  }
  RouteTargetPtr subscription_route(const std::string &adapter) {
    // The address is not that of the fake service. An answer from upstream_ therefore shows that
    // the account's connection was used, not the base URL of the route.
    auto target = testing::route_to("conn-a", "http://127.0.0.1:1", adapter, "");
    // A copy of the target is what gets the account id; the one from route_to stays as it was.
    auto copy = std::make_shared<RouteTarget>(*target);
    copy->provider.subscription_account_id = "acct-A";
    return copy;
  }

  testing::RawAnswer post(const std::string &path, const json &body) {
    return raw_exchange(harness_->port(), request_text("POST", path, harness_->port(),
                                                       "Content-Type: application/json\r\n", base::wire_json(body)));
  }
  // One entry for each request the fake service has received, so the result shows both which
  // accounts were tried and in which order.
  std::vector<std::string> authorizations() {
    std::vector<std::string> out;
    for (const auto &request : upstream_.requests()) out.push_back(request.header("authorization"));
    return out;
  }
  // Gives an empty Cooldown when the account has none, so a reason of "" means it is not cooling
  // down. It takes routing_->mutex itself; tests must call it before they lock that mutex.
  accounts::Cooldown cooldown(const std::string &id) {
    std::lock_guard lock(routing_->mutex);
    auto found = routing_->cooldowns.find(id);
    return found == routing_->cooldowns.end() ? accounts::Cooldown{} : found->second;
  }

  const json stream_request_ = {{"model", "gpt-x"}, {"stream", true}, {"input", "hello"}};
  FakeHttpServer upstream_;
  std::shared_ptr<accounts::SubscriptionStores> stores_;
  // Created with the fixture, so it outlives a gateway that a test replaces, and it starts without
  // cooldowns or affinities.
  std::shared_ptr<accounts::RoutingState> routing_ = std::make_shared<accounts::RoutingState>();
  std::shared_ptr<VaultDirectory> directory_;
  // The application's directory over the stores, when a test installs it instead.
  std::shared_ptr<AccountDirectory> account_directory_;
  std::unique_ptr<testing::GatewayHarness> harness_;
};

TEST_F(SubscriptionDispatchTest, ExhaustedAccountHandsTheRequestToTheNextWithANotice) {
  start();
  // The first scripted answer goes to A, the second to B, within one client request.
  upstream_.enqueue(
      subscription_json_answer(429, {{"error", {{"code", "insufficient_quota"}, {"message", "no quota"}}}}));
  upstream_.enqueue(
      {200, {{"content-type", "text/event-stream"}}, {testing::responses_event_stream("from B")}, {}, true});
  testing::RawAnswer answer = post("/v1/responses", stream_request_);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_NE(answer.body.find("from B"), std::string::npos);
  // Each attempt carries the token of its own account; the refused token is not sent again.
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer access-A", "Bearer access-B"}));
  EXPECT_EQ(cooldown("acct-A").reason, "额度已用完");
  std::lock_guard lock(routing_->mutex);
  ASSERT_EQ(routing_->notices.size(), 1u);
  EXPECT_EQ(routing_->notices.back()["message"], "订阅账号已切换到 Label-B");
  // The key is the account the connection belongs to, the value the one now serving it.
  EXPECT_EQ(routing_->current_account["acct-A"], "acct-B");
  // The count of running requests must fall back to zero once the answer has been passed on.
  EXPECT_EQ(routing_->active_requests["acct-B"], 0u);
}

TEST_F(SubscriptionDispatchTest, TheApplicationsAccountDirectoryServesTheRequestWithTheAccountsToken) {
  account_directory_ = std::make_shared<AccountDirectory>(stores_, std::make_shared<accounts::SignInFlows>(), routing_,
                                                          [] { return std::nullopt; });
  // Puts B ahead of the connection's own account A. The first attempt therefore already goes out
  // with B's token, and one scripted answer is enough.
  stores_->policies.value["chatgpt"].account_order = {"acct-B", "acct-A"};
  start();
  upstream_.enqueue(
      {200, {{"content-type", "text/event-stream"}}, {testing::responses_event_stream("from B")}, {}, true});
  testing::RawAnswer answer = post("/v1/responses", stream_request_);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_NE(answer.body.find("from B"), std::string::npos);
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer access-B"}));
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_NE(upstream_.requests()[0].target.find("/responses"), std::string::npos);
}

TEST_F(SubscriptionDispatchTest, WhenEveryAccountIsSignedOutTheLastRefusalIsAnsweredAsSent) {
  start();
  // The x-upstream header marks which refusal is which, so the checks below can tell that headers
  // and body come from the same one.
  upstream_.enqueue(subscription_json_answer(401, {{"error", {{"message", "first"}}}}, {{"x-upstream", "first"}}));
  upstream_.enqueue(subscription_json_answer(401, {{"error", {{"message", "second"}}}}, {{"x-upstream", "second"}}));
  testing::RawAnswer answer = post("/v1/responses", stream_request_);
  EXPECT_EQ(answer.status, 401u);
  // With no account left to try, the client gets the second refusal with its body and headers, not
  // a message of the gateway.
  EXPECT_EQ(answer.body, R"({"error":{"message":"second"}})");
  EXPECT_EQ(answer.headers["x-upstream"], "second");
  EXPECT_EQ(upstream_.requests().size(), 2u);
  EXPECT_EQ(cooldown("acct-A").reason, "需重新登录");
  EXPECT_EQ(cooldown("acct-B").reason, "需重新登录");
  // Both cooling down: the next request is refused without reaching the upstream.
  testing::RawAnswer later = post("/v1/responses", stream_request_);
  // The status differs from the 401 above because this answer is the gateway's own; the request
  // count below stays at two.
  EXPECT_EQ(later.status, 503u);
  EXPECT_NE(later.body.find("此订阅暂无可用账号，请检查登录和套餐用量"), std::string::npos);
  EXPECT_EQ(upstream_.requests().size(), 2u);
}

TEST_F(SubscriptionDispatchTest, StreamedUsageLimitCoolsTheAccountWhileTheStreamPasses) {
  start();
  // The id in this event is what the affinity check at the end looks for: resp_1 becomes the key
  // chatgpt:response:resp_1.
  const std::string created = data_event({{"type", "response.created"}, {"response", {{"id", "resp_1"}}}});
  const std::string limit =
      data_event({{"type", "error"}, {"error", {{"type", "usage_limit_reached"}, {"message", "limit"}}}});
  // The limit event arrives split across two pieces.
  upstream_.enqueue({200,
                     {{"content-type", "text/event-stream"}},
                     {created, limit.substr(0, 20), limit.substr(20)},
                     std::chrono::milliseconds(0),
                     true});
  testing::RawAnswer answer = post("/v1/responses", stream_request_);
  ASSERT_EQ(answer.status, 200u);
  // The status and the first event are already on their way when the limit shows up, so no other
  // account can take over. The stream passes through byte for byte, and only the cooldown records
  // the limit.
  EXPECT_EQ(answer.body, created + limit);
  EXPECT_EQ(cooldown("acct-A").reason, "额度已用完");
  std::lock_guard lock(routing_->mutex);
  // A later request that names resp_1 as its previous response can be led back to A through this
  // entry.
  EXPECT_EQ(routing_->affinity["chatgpt:response:resp_1"].account_id, "acct-A");
  EXPECT_EQ(routing_->active_requests["acct-A"], 0u);
  EXPECT_TRUE(routing_->notices.empty());  // the connection's own account served
}

TEST_F(SubscriptionDispatchTest, MissingModelMarksTheAccountForThatModelOnly) {
  // A first whenever it can serve.
  stores_->policies.value["chatgpt"].account_order = {"acct-A", "acct-B"};
  start();
  // A answers the first request with this, so B serves it within the same call.
  upstream_.enqueue(subscription_json_answer(404, {{"error", {{"code", "model_not_found"}}}}));
  upstream_.enqueue({200, {{"content-type", "text/event-stream"}}, {testing::responses_event_stream("b")}, {}, true});
  ASSERT_EQ(post("/v1/responses", stream_request_).status, 200u);
  // Only one answer is queued for the second request: A is now passed over for gpt-x without being
  // asked.
  upstream_.enqueue({200, {{"content-type", "text/event-stream"}}, {testing::responses_event_stream("b")}, {}, true});
  ASSERT_EQ(post("/v1/responses", stream_request_).status, 200u);
  json other = stream_request_;
  // Another model name, for which nothing is held against A, so A is first again.
  other["model"] = "gpt-y";
  upstream_.enqueue({200, {{"content-type", "text/event-stream"}}, {testing::responses_event_stream("a")}, {}, true});
  ASSERT_EQ(post("/v1/responses", other).status, 200u);
  // The first request made two attempts, A then B; the second went to B alone and the one for
  // gpt-y to A alone.
  EXPECT_EQ(authorizations(),
            (std::vector<std::string>{"Bearer access-A", "Bearer access-B", "Bearer access-B", "Bearer access-A"}));
  // The mark is kept apart from the cooldown, which would have shut A out for gpt-y as well.
  EXPECT_EQ(cooldown("acct-A").reason, "");
}

TEST_F(SubscriptionDispatchTest, SessionKeyAndModelAreTakenFromTheBodyBesideALongConversation) {
  start();
  // Members of the same names deeper in the body are not the request's.
  json conversation = json::array();
  for (int i = 0; i < 50; ++i)
    conversation.push_back({{"role", "user"},
                            {"content", "turn " + std::to_string(i)},
                            {"metadata", {{"session_id", "nested"}}},
                            {"model", "nested-model"}});
  // Each case puts a session key in another top-level member and names the key expected from it. A
  // previous response id is the one that gets a prefix, response:, so it cannot be mistaken for a
  // session of the same name.
  const std::pair<json, std::string> cases[] = {
      {{{"metadata", {{"session_id", "meta-session"}}}}, "meta-session"},
      {{{"client_metadata", {{"thread_id", "thread-7"}}}}, "thread-7"},
      {{{"prompt_cache_key", "123e4567-e89b-42d3-a456-426614174000"}}, "123e4567-e89b-42d3-a456-426614174000"},
      {{{"previous_response_id", "resp_9"}}, "response:resp_9"},
  };
  for (const auto &[members, key] : cases) {
    SCOPED_TRACE(key);
    // A fresh body for each case, so the members of an earlier case are not carried along.
    json body = stream_request_;
    body["input"] = conversation;
    body["model"] = "gpt-z";
    body.update(members);
    upstream_.enqueue({200, {{"content-type", "text/event-stream"}}, {testing::responses_event_stream("a")}, {}, true});
    ASSERT_EQ(post("/v1/responses", body).status, 200u);
    // Held until the end of this pass only; the next post needs the gateway to take the same
    // mutex.
    std::lock_guard lock(routing_->mutex);
    std::string keys;
    for (const auto &[affinity_key, affinity] : routing_->affinity) keys += affinity_key + " ";
    // The colon in front and the blank behind pin the end of a whole key, so a longer key that
    // merely contains the text does not match.
    EXPECT_NE(keys.find(":" + key + " "), std::string::npos) << keys;
    EXPECT_EQ(keys.find(":nested "), std::string::npos) << keys;
  }
  EXPECT_EQ(upstream_.requests().size(), 4u);
}

TEST_F(SubscriptionDispatchTest, ServerErrorsAreAnsweredAtOnce) {
  start();
  upstream_.enqueue(subscription_json_answer(500, {{"error", {{"message", "broken"}}}}));
  testing::RawAnswer answer = post("/v1/responses", stream_request_);
  EXPECT_EQ(answer.status, 500u);
  // A 500 says nothing about the account, so B is not tried and, as checked next, A gets no
  // cooldown.
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(cooldown("acct-A").reason, "");
}

TEST_F(SubscriptionDispatchTest, OversizedRefusalIsReplacedByAShortOne) {
  start();
  // Two mebibytes of blanks, which is more of a refusal than the gateway passes on. The client
  // still sees the 429, with a short message as the body.
  upstream_.enqueue({429, {{"content-type", "application/json"}}, {std::string(2 * 1048576, ' ')}});
  testing::RawAnswer answer = post("/v1/responses", stream_request_);
  EXPECT_EQ(answer.status, 429u);
  EXPECT_NE(answer.body.find("订阅请求被拒绝"), std::string::npos);
  // Unlike the 429 with a quota code, this one does not lead to a second attempt.
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

TEST_F(SubscriptionDispatchTest, ClaudeFormRequestWithoutAccountsGetsTheMessagesError) {
  // With both accounts signed out there is none to choose, so the request ends before anything is
  // sent.
  stores_->vault.accounts[0].needs_login = true;
  stores_->vault.accounts[1].needs_login = true;
  start();
  testing::RawAnswer answer =
      post("/v1/messages", {{"model", "claude-sonnet-4-5"}, {"max_tokens", 10}, {"messages", json::array()}});
  EXPECT_EQ(answer.status, 503u);
  const json body = json::parse(answer.body);
  // The refusal is the same as on the Responses path, but wrapped in the error shape that Messages
  // clients expect.
  EXPECT_EQ(body["type"], "error");
  EXPECT_EQ(body["error"]["message"], "此订阅暂无可用账号，请检查登录和套餐用量");
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(SubscriptionDispatchTest, WebSocketUpgradeBypassesAccountSelection) {
  start();
  // An upgrade request has no body with a model or a session in it. It is answered with 426, and
  // no account selection may be recorded for it.
  testing::RawAnswer answer = raw_exchange(
      harness_->port(), request_text("GET", "/v1/responses", harness_->port(),
                                     "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  EXPECT_EQ(answer.status, 426u) << answer.body;
  EXPECT_TRUE(upstream_.requests().empty());
  std::lock_guard lock(routing_->mutex);
  EXPECT_TRUE(routing_->selections.empty());
}

TEST_F(SubscriptionDispatchTest, RankedStrategiesStartOneUsageRefreshPerKind) {
  // A strategy that ranks accounts by what they have left needs usage figures, which is why the
  // request starts a refresh.
  stores_->policies.value["claude"].strategy = "most-remaining";
  // Claude-form requests on a Claude account; the vault has no Claude accounts, so each
  // is refused, but the refresh is started once.
  auto claude = subscription_route("anthropic-messages");
  const json messages = {{"model", "claude-sonnet-4-5"}, {"max_tokens", 10}, {"messages", json::array()}};
  auto shared = std::make_shared<ForwardingShared>();
  shared->subscriptions = std::make_shared<AccountStoresAccess>(stores_);
  shared->router = std::make_shared<SubscriptionRouter>(SubscriptionRouter{stores_, routing_, directory_});
  GatewayStages stages;
  stages.dispatch_model = forwarding_stage(shared);
  // start always gives the Claude route account A, so this test builds its own target and gateway.
  auto copy = std::make_shared<RouteTarget>(*claude);
  copy->provider.subscription_account_id = "claude-subscription-1";
  harness_ = std::make_unique<testing::GatewayHarness>(dir("gateway2"), testing::Routes{nullptr, copy, {}}, "",
                                                       std::move(stages));
  // As in start: the stop signal belongs to the harness, so it is connected after the harness is
  // built.
  shared->stop_watch = [state = &harness_->state()] { return state->stop_signal(); };
  EXPECT_EQ(post("/v1/messages", messages).status, 503u);
  EXPECT_EQ(post("/v1/messages", messages).status, 503u);
  // Two requests, but one entry: the second does not start another refresh.
  EXPECT_EQ(directory_->refreshes, (std::vector<std::string>{"claude"}));
}

TEST_F(SubscriptionDispatchTest, ConnectionWithoutAccountGoesStraightToItsService) {
  // No account id on this target, so the request goes to the target's own base URL with its own
  // key, and the router records no selection.
  start(testing::route_to("plain", upstream_.url("/v1"), "responses", "plain-key"));
  upstream_.enqueue({200, {{"content-type", "text/event-stream"}}, {testing::responses_event_stream("x")}, {}, true});
  ASSERT_EQ(post("/v1/responses", stream_request_).status, 200u);
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer plain-key"}));
  std::lock_guard lock(routing_->mutex);
  EXPECT_TRUE(routing_->selections.empty());
}

TEST_F(SubscriptionDispatchTest, SignedOutAccountIsSkippedWhenItsTokenCannotBeRefreshed) {
  // An expiry of 0 lies in the past, so the token must be refreshed before A can be used.
  stores_->vault.accounts[0].expires = 0;
  // A must still count as signed in; otherwise it would be passed over and the refresh never
  // tried.
  stores_->vault.accounts[0].needs_login = false;
  start();
  // A's refresh is refused for good; the snapshot then shows A signed out.
  upstream_.enqueue(subscription_json_answer(400, {{"error", "invalid_grant"}}));
  upstream_.enqueue({200, {{"content-type", "text/event-stream"}}, {testing::responses_event_stream("b")}, {}, true});
  testing::RawAnswer answer = post("/v1/responses", stream_request_);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The first request is the token refresh itself, which is why the 400 had to be queued ahead of
  // the stream.
  EXPECT_EQ(upstream_.requests().front().target, "/api/accounts/oauth/token");
  // Only the last entry is compared, since the refresh request comes before it in the list.
  EXPECT_EQ(authorizations().back(), "Bearer access-B");
  EXPECT_EQ(cooldown("acct-A").reason, "需重新登录");
}

}  // namespace
}  // namespace tessary::gateway
