// Service switching through a real gateway and the forwarding pipeline, in front of a
// primary and a backup fake service on 127.0.0.1.
#include "gateway/switching_dispatch.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/service_clients.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "forwarding_fixture.hpp"
#include "gateway/service_switching.hpp"
#include "gateway/subscription_dispatch.hpp"
#include "gateway/switching_runtime.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::ScriptedResponse;
using testing::json_answer;
using testing::raw_exchange;
using testing::RawAnswer;
using testing::request_text;
using testing::sse_answer;

// Sends whole requests through a gateway that can switch services, with upstream_ as connection a
// and backup_ as connection b. SetUp lists both for Codex and Claude; a test adjusts settings_
// first, then start_switching builds the switching state, the route to a and the gateway from
// them. Tests queue answers on the two servers, send requests under a session id and check the
// client's answer, the number of requests each server saw and the blocks in switching_. The
// switching clock is now_, moved by hand, so block times can be compared to the second.
const json kQuotaError = {{"type", "error"},
                          {"error", {{"type", "billing_error"}, {"message", "Your credit balance is too low."}}}};

// The text tells the tests which server an answer came from, as with "from b" and "again b".
json switching_messages_answer(const std::string &text, const std::string &model) {
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", {{{"type", "text"}, {"text", text}}}},
          {"stop_reason", "end_turn"},
          {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}}};
}

// The model name belongs to the sonnet family, so a backup can serve it only if its claude_models
// has an entry for sonnet.
const json kMessagesRequest = {
    {"model", "claude-sonnet-4-6"}, {"max_tokens", 64}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
const json kResponsesRequest = {{"model", "test-model"}, {"input", "hi"}};

// An accounts list of fixed entries; nothing else is asked of it here.
class FixedDirectory final : public SubscriptionDirectory {
 public:
  explicit FixedDirectory(json accounts) : accounts_(std::move(accounts)) {}
  // Gives the same entries at each call and never suspends.
  boost::asio::awaitable<Result<json>> accounts_snapshot() override { co_return json{{"accounts", accounts_}}; }
  Result<store::Provider> subscription_provider(const std::string &) override { return fail("订阅账号不存在"); }
  void start_usage_refresh(const boost::asio::any_io_executor &, const std::string &) override {}

 private:
  json accounts_;
};

class SwitchingDispatchTest : public testing::ForwardingTest {
 protected:
  void SetUp() override {
    ForwardingTest::SetUp();
    settings_ = store::settings_default();
    // The order matters: start_switching makes the first connection the route's primary.
    settings_.connections = {connection("a", upstream_.url()), connection("b", backup_.url())};
    settings_.selected = {{"codex", "a"}, {"claude", "a"}};
    settings_.extras["serviceSwitching"] = {{"codex", {{"enabled", true}, {"providerIds", {"a", "b"}}}},
                                            {"claude", {{"enabled", true}, {"providerIds", {"a", "b"}}}}};
  }

  static store::Provider connection(const std::string &id, const std::string &base_url) {
    store::Provider p;
    p.id = id;
    p.base_url = base_url;
    // Key and model names carry the id, so a request seen by a server shows whose settings were
    // used to build it.
    p.bearer_token = "key-" + id;
    p.adapter = "anthropic-messages";
    p.codex_model = "codex-" + id;
    p.claude_models = {{"sonnet", "sonnet-" + id}};
    return p;
  }

  // A gateway that starts from the runtime file in the data root, as after a restart.
  void start_switching() {
    // The runtime is read from the data root each time, so calling this after stop_switching
    // brings back what was saved, such as blocks.
    switching_ =
        std::make_shared<ServiceSwitching>(data_root_, load_switching_runtime(data_root_), [this] { return now_; });
    // The policies come from the settings, not from the runtime file, so they must be applied
    // before the first request, after a restart too.
    ASSERT_TRUE(apply_service_switching(*switching_, settings_).ok());
    // The route holds a copy of the first connection. A test that changes a connection must do so
    // before this call.
    auto primary = std::make_shared<const RouteTarget>(RouteTarget{settings_.connections[0], false, false});
    auto shared = std::make_shared<ForwardingShared>();
    // Null unless the test has set router_, which only the subscription test does.
    shared->router = router_;
    GatewayStages stages;
    stages.dispatch_model = switching_stage(shared);
    harness_ = std::make_unique<testing::GatewayHarness>(data_root_, testing::Routes{primary, primary, {}}, "",
                                                         std::move(stages), [this](GatewayServices &services) {
                                                           services.trace_store = store_;
                                                           // The gateway and the fixture share one switching
                                                           // object, so a test can read its blocks or apply new
                                                           // settings while the gateway runs.
                                                           services.switching = switching_;
                                                         });
    // Set once the harness exists, because the signal belongs to its state; the pointer is valid
    // while harness_ lives.
    shared->stop_watch = [state = &harness_->state()] { return state->stop_signal(); };
  }

  // Both services speak Responses (the Messages form is the default).
  void speak_responses() {
    // Must run before start_switching, which copies the connections.
    for (store::Provider &p : settings_.connections) p.adapter = "responses";
  }

  void stop_switching() {
    // Both are let go, so nothing of the switching state is left in the fixture and the next start
    // depends on the file.
    harness_.reset();
    switching_.reset();
  }

  // The session_id header names the conversation: the same value in two calls makes them turns of
  // one. extra_headers must be whole header lines, each ending in \r\n.
  RawAnswer send(const std::string &path, const json &body, const std::string &session,
                 const std::string &extra_headers = "") {
    return raw_exchange(harness_->port(), request_text("POST", path, harness_->port(),
                                                       "Content-Type: application/json\r\nanthropic-version: "
                                                       "2023-06-01\r\nsession_id: " +
                                                           session + "\r\n" + extra_headers,
                                                       base::wire_json(body)));
  }

  static std::string sent_model(const FakeHttpServer &server, std::size_t index) {
    const auto requests = server.requests();
    // An index past the last request gives "", as does a body that is not JSON, so a comparison
    // fails with a readable value.
    if (index >= requests.size()) return "";
    return std::string(base::json_text_member(base::try_parse_json(requests[index].body).value_or(json()), "model"));
  }

  store::Settings settings_;
  FakeHttpServer backup_;
  std::shared_ptr<ServiceSwitching> switching_;
  // Left empty by most tests here; a connection with a subscription account needs one.
  std::shared_ptr<SubscriptionRouter> router_;
  std::int64_t now_ = 1'800'000'000;
};

TEST_F(SwitchingDispatchTest, QuotaRefusalOnMessagesMovesToTheBackupInTheSameCall) {
  start_switching();
  upstream_.enqueue(json_answer(402, kQuotaError));
  backup_.enqueue(json_answer(200, switching_messages_answer("from b", "sonnet-b")));
  RawAnswer first = send("/v1/messages", kMessagesRequest, "s1");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_NE(first.body.find("from b"), std::string::npos) << first.body;
  // The primary was asked once and refused; the client saw only the backup's answer.
  EXPECT_EQ(upstream_.requests().size(), 1u);
  ASSERT_EQ(backup_.requests().size(), 1u);
  // The request asked for claude-sonnet-4-6. It is sent on with b's own model for that family, and
  // with b's key as checked next.
  EXPECT_EQ(sent_model(backup_, 0), "sonnet-b");
  EXPECT_EQ(backup_.requests()[0].header("x-api-key"), "key-b");

  // The next turn of the conversation goes to the backup at once.
  backup_.enqueue(json_answer(200, switching_messages_answer("again b", "sonnet-b")));
  RawAnswer second = send("/v1/messages", kMessagesRequest, "s1");
  EXPECT_EQ(second.status, 200u) << second.body;
  EXPECT_NE(second.body.find("again b"), std::string::npos) << second.body;
  // Still one: the second turn did not ask the primary again.
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(backup_.requests().size(), 2u);
}

TEST_F(SwitchingDispatchTest, QuotaRefusalOnCompactIsReturnedUnchanged) {
  speak_responses();
  start_switching();
  // An error that counts as used-up quota elsewhere, so it is the path that keeps the gateway from
  // switching here.
  const json quota = {{"error", {{"code", "insufficient_quota"}, {"message", "You exceeded your current quota."}}}};
  upstream_.enqueue(json_answer(402, quota));
  RawAnswer answer = send("/v1/responses/compact", kResponsesRequest, "s1");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.status, 402u);
  EXPECT_EQ(base::try_parse_json(answer.body).value_or(json()), quota) << answer.body;
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_TRUE(backup_.requests().empty());
  // The refusal is not only passed on but also leaves no block, so later requests still go to the
  // primary.
  EXPECT_TRUE(switching_->runtime().blocked.empty());
}

TEST_F(SwitchingDispatchTest, RefusalThatIsNotAboutQuotaIsReturnedWithoutSwitching) {
  start_switching();
  // The request itself is at fault, which another service could not cure; the client gets the
  // refusal as it came.
  const json refusal = {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "bad field"}}}};
  upstream_.enqueue(json_answer(400, refusal));
  RawAnswer answer = send("/v1/messages", kMessagesRequest, "s1");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(base::try_parse_json(answer.body).value_or(json()), refusal) << answer.body;
  EXPECT_TRUE(backup_.requests().empty());
  EXPECT_TRUE(switching_->runtime().blocked.empty());
}

TEST_F(SwitchingDispatchTest, BlockSurvivesARestartOfTheGateway) {
  start_switching();
  // The service asks for 10000000 seconds, about 115 days, which is far beyond what a block may
  // last.
  upstream_.enqueue(
      {429, {{"content-type", "application/json"}, {"retry-after", "10000000"}}, {base::wire_json(kQuotaError)}});
  backup_.enqueue(json_answer(200, switching_messages_answer("from b", "sonnet-b")));
  ASSERT_EQ(send("/v1/messages", kMessagesRequest, "s1").status, 200u);
  stop_switching();

  // Another conversation, after the restart: no affinity, but the primary is still blocked.
  start_switching();
  // Read before any new request is sent, so the block can only have come from the file.
  const Runtime restored = switching_->runtime();
  ASSERT_EQ(restored.blocked.size(), 1u);
  // 604800 seconds are seven days, the most that the requested time is cut down to.
  EXPECT_EQ(restored.blocked.begin()->second, now_ + 604800);
  backup_.enqueue(json_answer(200, switching_messages_answer("still b", "sonnet-b")));
  // A new session id, so nothing but the block can send this request to the backup.
  RawAnswer answer = send("/v1/messages", kMessagesRequest, "s2");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_NE(answer.body.find("still b"), std::string::npos) << answer.body;
  // One request in all, the one from before the restart.
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(backup_.requests().size(), 2u);
}

TEST_F(SwitchingDispatchTest, ConversationStaysOnItsBackupWhileItIsListed) {
  start_switching();
  // A wait of 0 seconds still has to block for the present second, or the primary would be free
  // again within the same call. One second later the block is over.
  upstream_.enqueue(
      {429, {{"content-type", "application/json"}, {"retry-after", "0"}}, {base::wire_json(kQuotaError)}});
  backup_.enqueue(json_answer(200, switching_messages_answer("from b", "sonnet-b")));
  ASSERT_EQ(send("/v1/messages", kMessagesRequest, "s1").status, 200u);
  EXPECT_TRUE(is_switching_blocked(*switching_, settings_.connections[0]));

  // The block has run out, but the conversation keeps its backup.
  now_ += 1;
  EXPECT_FALSE(is_switching_blocked(*switching_, settings_.connections[0]));
  backup_.enqueue(json_answer(200, switching_messages_answer("again b", "sonnet-b")));
  // The primary is free, but the session has its affinity to b, and that decides.
  EXPECT_NE(send("/v1/messages", kMessagesRequest, "s1").body.find("again b"), std::string::npos);

  // Taken off the list, the backup no longer holds it.
  settings_.extras["serviceSwitching"]["claude"]["providerIds"] = {"a"};
  // Applied to the running gateway, without a restart, through the shared switching object.
  ASSERT_TRUE(apply_service_switching(*switching_, settings_).ok());
  upstream_.enqueue(json_answer(200, switching_messages_answer("from a", "claude-sonnet-4-6")));
  EXPECT_NE(send("/v1/messages", kMessagesRequest, "s1").body.find("from a"), std::string::npos);
  // The refusal at the start and the answer just now; the turn in between went to b.
  EXPECT_EQ(upstream_.requests().size(), 2u);
  EXPECT_EQ(backup_.requests().size(), 2u);
}

TEST_F(SwitchingDispatchTest, SubscriptionWithoutQuotaIsBlockedBeforeItIsTried) {
  // Set before start_switching, so that the route's copy of the connection carries the account
  // too.
  settings_.connections[0].subscription_account_id = "acct-A";
  auto stores = std::make_shared<accounts::SubscriptionStores>(accounts::make_service_clients(true));
  auto routing = std::make_shared<accounts::RoutingState>();
  // The account has a quota cooldown for another hour. The entry in the directory says connected,
  // so quota is what rules it out, not the sign-in.
  routing->cooldowns["acct-A"] = accounts::Cooldown{routing->now() + 3600, std::string(accounts::kCooldownQuota)};
  router_ = std::make_shared<SubscriptionRouter>(SubscriptionRouter{
      stores, routing, std::make_shared<FixedDirectory>(json{{{"id", "acct-A"}, {"status", "connected"}}})});
  start_switching();
  // Nothing is queued on the primary, since it must not be asked at all.
  backup_.enqueue(json_answer(200, switching_messages_answer("from b", "sonnet-b")));
  RawAnswer answer = send("/v1/messages", kMessagesRequest, "s1");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_NE(answer.body.find("from b"), std::string::npos) << answer.body;
  EXPECT_TRUE(upstream_.requests().empty());
  // The block lasts 300 seconds, not the 3600 of the cooldown, so the account is looked at again
  // after five minutes.
  EXPECT_EQ(switching_->runtime().blocked,
            (std::map<std::string, std::int64_t>{{switching_block_key(settings_.connections[0]), now_ + 300}}));
}

TEST_F(SwitchingDispatchTest, NoBackupLeftIsRefused) {
  start_switching();
  upstream_.enqueue(json_answer(429, kQuotaError));
  // The backup is out of quota as well, and no third service is listed.
  backup_.enqueue(json_answer(402, kQuotaError));
  RawAnswer answer = send("/v1/messages", kMessagesRequest, "s1");
  // The status is the gateway's own choice for this case and the body its own message, not the 402
  // that the backup sent last.
  EXPECT_EQ(answer.status, 429u);
  EXPECT_NE(answer.body.find("没有可用的备用服务，请检查额度、模型和切换顺序后重试"), std::string::npos) << answer.body;
  // Both services are blocked, the backup as well as the primary.
  EXPECT_EQ(switching_->runtime().blocked.size(), 2u);
}

TEST_F(SwitchingDispatchTest, BackupWithoutTheModelIsRefused) {
  // The backup knows only opus, while the request asks for a sonnet model.
  settings_.connections[1].claude_models = {{"opus", "opus-b"}};
  start_switching();
  upstream_.enqueue(json_answer(402, kQuotaError));
  RawAnswer answer = send("/v1/messages", kMessagesRequest, "s1");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_NE(answer.body.find("备用服务尚未配置对应模型，请在增强功能中选择模型"), std::string::npos) << answer.body;
  // The missing model is noticed before anything is sent, so the backup sees no request.
  EXPECT_TRUE(backup_.requests().empty());
}

TEST_F(SwitchingDispatchTest, SwitchingOffLeavesTheRequestOnItsRoute) {
  // Only the claude entry is turned off, and the Messages request below belongs to that client.
  settings_.extras["serviceSwitching"]["claude"]["enabled"] = false;
  start_switching();
  upstream_.enqueue(json_answer(402, kQuotaError));
  RawAnswer answer = send("/v1/messages", kMessagesRequest, "s1");
  EXPECT_EQ(answer.status, 402u);
  EXPECT_TRUE(backup_.requests().empty());
  // With switching off, even a quota refusal leaves no block behind.
  EXPECT_TRUE(switching_->runtime().blocked.empty());
  // The body read to decide on switching goes on whole (the route names its own model).
  ASSERT_EQ(upstream_.requests().size(), 1u);
  json sent = base::try_parse_json(upstream_.requests()[0].body).value_or(json());
  EXPECT_EQ(base::json_member_or_null(sent, "model"), "sonnet-a");
  // The model is the one member the route replaces. With the original name put back, the whole
  // body must equal what the client sent.
  sent["model"] = kMessagesRequest["model"];
  EXPECT_EQ(sent, kMessagesRequest);
}

TEST_F(SwitchingDispatchTest, QuotaErrorInsideAStreamSwitchesTheNextTurn) {
  speak_responses();
  start_switching();
  const json quota_event = {{"type", "error"},
                            {"error", {{"code", "insufficient_quota"}, {"message", "quota exceeded"}}}};
  // The stream opens normally and the quota error follows as its second event, when the 200 has
  // already gone out.
  upstream_.enqueue(sse_answer({testing::sse_event("response.created", {{"response", {{"id", "r1"}}}}),
                                "data: " + base::wire_json(quota_event) + "\n\n"}));
  json streamed = kResponsesRequest;
  streamed["stream"] = true;
  RawAnswer first = send("/v1/responses", streamed, "s1");
  EXPECT_EQ(first.status, 200u);
  EXPECT_NE(first.body.find("insufficient_quota"), std::string::npos) << first.body;
  // A stream that has begun cannot be moved, so the client gets the error and the backup is not
  // asked during this turn.
  EXPECT_TRUE(backup_.requests().empty());

  backup_.enqueue(json_answer(200, testing::responses_answer("from b", "codex-b")));
  // Same session, without streaming: the quota error seen in the stream now sends the turn to b,
  // with b's codex model.
  RawAnswer second = send("/v1/responses", kResponsesRequest, "s1");
  EXPECT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(upstream_.requests().size(), 1u);
  ASSERT_EQ(backup_.requests().size(), 1u);
  EXPECT_EQ(sent_model(backup_, 0), "codex-b");
}

TEST_F(SwitchingDispatchTest, WebSocketIsRefusedWhileSwitchingIsOn) {
  start_switching();
  // A complete upgrade request, so the refusal is due to switching and not to a missing header.
  RawAnswer answer = raw_exchange(
      harness_->port(), request_text("GET", "/v1/responses", harness_->port(),
                                     "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  EXPECT_EQ(answer.status, 426u);
  // The message tells the client to go on over HTTP streaming; the upgrade never reaches the
  // primary.
  EXPECT_NE(answer.body.find("自动切换使用 HTTP 流式传输，请继续同一会话"), std::string::npos) << answer.body;
  EXPECT_TRUE(upstream_.requests().empty());
}

}  // namespace
}  // namespace tessary::gateway
