/*
 * Drives the runner's network-backed methods through dispatch_rpc_method, with a fake HTTP server
 * as the peer. Most tests send a request from a second thread, let the server hold its answer,
 * check that the shared state stays usable meanwhile, then release the answer and inspect the
 * result. Others cover refusals that must not reach the network, changes made while an answer is
 * pending, and sign-in and sign-out. start() has to run before rpc(), because it creates the state
 * that requests are dispatched on.
 */
#include "core/network_methods.hpp"

#include <chrono>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "accounts/subscriptions.hpp"
#include "accounts/usage_refresh.hpp"
#include "base/json_text.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/connection_cache.hpp"
#include "core/operation_gate.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/rpc_dispatch.hpp"
#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/held_answers.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// Listed as b before a on purpose, so a test can tell a sorted answer from one passed through in
// the peer's order.
json models_reply() { return {{"data", json::array({{{"id", "model-b"}}, {{"id", "model-a"}}})}}; }

// A held request answered with `body` once released.
testing::HeldAnswers::After answer_with(json body) {
  // The request body is read to its end before the answer goes out. The length header is taken
  // from the serialized text, so it matches the bytes written.
  return [body = std::move(body)](testing::FakeStream &stream) {
    while (stream.read_body()) {
    }
    const std::string text = base::wire_json(body);
    stream.respond(200, {{"content-type", "application/json"}, {"content-length", std::to_string(text.size())}});
    stream.write(text);
    stream.finish();
  };
}

// Runner requests against an isolated data root; `extra` arguments go after the root.
class NetworkMethodsTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("root");
  }

  // Initialises twice: the first pass runs on a root without these settings and its state is
  // dropped, then settings.json is written, and the second pass loads it into the state the test
  // keeps. Settings written after the second pass would not be part of that load.
  void start(const json &settings, const std::vector<std::string> &extra = {}) {
    PilotOptions options;
    options.arguments = {"tessary", "--rpc", "--pilot-root", root_.string()};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    ASSERT_TRUE(init_pilot_state(root_, options).ok());
    write_file(root_ / "settings.json", settings.dump(2));
    auto started = init_pilot_state(root_, options);
    ASSERT_TRUE(started.ok()) << started.error();
    pilot_ = *started;
  }

  Result<json> rpc(const std::string &method, const json &args = json::array()) {
    return dispatch_rpc_method(*pilot_, {{"method", method}, {"args", args}});
  }

  // A runner request on a thread of its own, as the runner runs requests with an id.
  std::future<Result<json>> rpc_later(const std::string &method, const json &args) {
    // The method and arguments are captured by copy because the caller's temporaries may be gone
    // before the thread reads them. When the server holds its answer, release it before calling
    // get(), or both sides wait on each other.
    return std::async(std::launch::async, [this, method, args] { return rpc(method, args); });
  }

  // While a request waits on its peer: the state's lock is free, the status snapshot is
  // answered, and the waiting request is still counted by the gate.
  void expect_state_answered_while(std::future<Result<json>> &waiting) {
    {
      // Tries the lock instead of waiting, so a state that stayed locked fails the test rather
      // than hanging it. The block ends before getState is dispatched, since that call runs on
      // this same thread and must not start with the mutex already owned.
      std::unique_lock lock(pilot_->mutex, std::try_to_lock);
      EXPECT_TRUE(lock.owns_lock()) << "the state stayed locked across the network wait";
    }
    auto state = rpc("getState");
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_TRUE(state->contains("revision"));
    // A zero wait only polls: timeout means the request has not finished, so the checks above
    // really ran during the network wait.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    // Exactly one: the held request. The getState call above has returned and no longer counts.
    EXPECT_EQ(running_operations(), 1u);
  }

  // Values derive from the id, so "relay" gets the token "sk-relay" and the model "model-relay".
  // Only the adapter varies; codexApiFormat stays "responses" even for a chat-completions
  // connection.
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

  fs::path cache_file(const std::string &id) const { return catalog::connection_models_cache_path(root_, id); }

  // May be pointed at another directory before start(), as a test looping over cases does to give
  // each one a fresh root.
  fs::path root_;
  std::shared_ptr<SharedPilot> pilot_;
};

TEST_F(NetworkMethodsTest, FetchedModelListIsAnsweredAndApplied) {
  testing::FakeHttpServer server;
  // Answered at once instead of held, as this test looks only at the result and the cache.
  server.enqueue({200, {{"content-type", "application/json"}}, {base::wire_json(models_reply())}});
  start({{"connections", json::array({connection("relay", server.url("/v1"))})}});
  auto listed = rpc("fetchProviderModels", json::array({{{"providerId", "relay"}, {"refresh", true}}}));
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_TRUE(listed->is_array());
  ASSERT_EQ(listed->size(), 2u);
  // The server sent model-b first, so the list was sorted by the time it was answered.
  EXPECT_EQ((*listed)[0]["id"], "model-a");
  ASSERT_TRUE(server.wait_for_requests(1));
  // The connection's base URL already ends in /v1, and only /models is appended to it.
  EXPECT_EQ(server.requests()[0].target, "/v1/models");
  // The fetch outside the lock writes nothing; the cache is written when it is applied.
  EXPECT_NE(read_file(cache_file("relay")).find("model-b"), std::string::npos);
  EXPECT_EQ(running_operations(), 0u);
}

TEST_F(NetworkMethodsTest, LateModelListIsNotAppliedWhenTheConnectionChangedMeanwhile) {
  struct Case {
    const char *name;
    std::string method;
    json args;
    const char *error;
  };
  // The edit keeps the id but changes the address, token and name, so finding the id again is not
  // enough to accept the late list. The two cases expect different messages.
  const Case cases[] = {
      {"edited", "saveProvider",
       json::array({{{"id", "relay"},
                     {"displayName", "Renamed"},
                     {"baseUrl", "https://relay.test/v1"},
                     {"adapter", "responses"},
                     {"bearerToken", "sk-new"}}}),
       catalog::kLateCatalogConnectionChanged},
      {"deleted", "deleteProvider", json::array({"relay"}), catalog::kLateCatalogConnectionDeleted},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    root_ = dir(std::string("root-") + c.name);
    testing::HeldAnswers held;
    // Declared after `held`, so it is destroyed first and its handler does not outlive the answers
    // it waits on.
    testing::FakeHttpServer server(held.handler(answer_with(models_reply())));
    start({{"connections", json::array({connection("relay", server.url("/v1"))})}});
    auto fetching = rpc_later("fetchProviderModels", json::array({{{"providerId", "relay"}, {"refresh", true}}}));
    ASSERT_TRUE(held.wait_for_arrivals(1));
    expect_state_answered_while(fetching);
    // Runs to completion while the fetch is still held, which fixes the order: the connection
    // changes first, the model list arrives second.
    auto changed = rpc(c.method, c.args);
    ASSERT_TRUE(changed.ok()) << changed.error();
    held.release();
    auto late = fetching.get();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), c.error);
    // The peer's answer was complete and valid, yet nothing of it may reach the cache.
    EXPECT_FALSE(fs::exists(cache_file("relay")));
  }
}

TEST_F(NetworkMethodsTest, ValidateProviderProbesWithoutHoldingTheState) {
  testing::HeldAnswers held;
  // The reply has the chat-completions shape to match the adapter given to the connection below.
  testing::FakeHttpServer server(held.handler(
      answer_with({{"choices", json::array({{{"message", {{"content", "4"}}}, {"finish_reason", "stop"}}})}})));
  start({{"connections", json::array({connection("relay", server.url("/v1"), "chat-completions")})}});
  auto probing = rpc_later("validateProvider", json::array({{{"providerId", "relay"}, {"model", " gpt-x "}}}));
  ASSERT_TRUE(held.wait_for_arrivals(1));
  expect_state_answered_while(probing);
  held.release();
  auto verdict = probing.get();
  ASSERT_TRUE(verdict.ok()) << verdict.error();
  EXPECT_EQ((*verdict)["status"], "valid");
  ASSERT_TRUE(server.wait_for_requests(1));
  // The model was passed as " gpt-x " and reaches the peer without its surrounding spaces.
  EXPECT_EQ(json::parse(server.requests()[0].body)["model"], "gpt-x");
}

TEST_F(NetworkMethodsTest, RefusalsComeBeforeAnyNetworkWork) {
  testing::FakeHttpServer server;
  // The connection is real and reachable, so a refusal that came too late would show up as a
  // request on the server. No connection is selected for codex, which the fetchModels cases depend
  // on.
  start({{"connections", json::array({connection("relay", server.url("/v1"))})}, {"selected", {{"codex", nullptr}}}});
  struct Case {
    std::string method;
    json args;
    std::string error;
  };
  // For fetchModels the expected id is compared with the selection, which is null: "relay" differs
  // and is refused as switched, while an explicit null agrees and gets as far as the missing
  // login, the same as leaving the key out. An empty argument list must also produce a proper
  // refusal.
  const Case cases[] = {
      {"fetchProviderModels", json::array({{{"providerId", "gone"}}}), "连接已删除，请重新加载"},
      {"fetchModels", json::array({{{"expectedProviderId", "relay"}}}), "连接已切换，请重新加载模型目录"},
      // Codex on its own login, and no login at all: no directory to read until one.
      {"fetchModels", json::array({json::object()}), "请先在 ChatGPT 或 Codex CLI 中登录，完成后刷新"},
      {"fetchModels", json::array({{{"expectedProviderId", nullptr}}}),
       "请先在 ChatGPT 或 Codex CLI 中登录，完成后刷新"},
      {"validateProvider", json::array({{{"providerId", "gone"}}}), "连接不存在"},
      {"validateProvider", json::array(), "连接不存在"},
      {"refreshSubscriptionUsage", json::array({{{"platform", "copilot"}}}), accounts::kUsageNoAccounts},
      {"refreshSubscriptionUsage", json::array(), accounts::kUsageKindUnreadable},
      {"getOfficialChatgptResetCredits", json::array({"no-such-key"}), "官方账号不存在"},
      {"consumeOfficialChatgptResetCredit", json::array({{{"creditId", "c"}, {"idempotencyKey", "short"}}}),
       "请选择重置卡后重试"},
  };
  for (const Case &c : cases) {
    auto answer = rpc(c.method, c.args);
    ASSERT_FALSE(answer.ok()) << c.method << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.method << " " << c.args.dump();
  }
  // Checked after the whole table: no case contacted the server, and the refusals left no
  // operation counted.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(running_operations(), 0u);
}

TEST_F(NetworkMethodsTest, OfficialAccountReadsUsageOnlyWhenAskedToRefresh) {
  testing::HeldAnswers held;
  // 25 percent used has to come out as 75 percent remaining.
  json usage;
  usage["rate_limit"]["primary_window"] = {
      {"used_percent", 25}, {"reset_at", 1900000000}, {"limit_window_seconds", 18000}};
  testing::FakeHttpServer server(held.handler(answer_with(usage)));
  start(json::object(), {"--subscription-test-endpoint", server.url("/")});
  // Written after start(), so the login has to be read when the request comes in, not when the
  // state is created.
  write_file(pilot_->state->subscriptions->codex_home / "auth.json",
             base::wire_json({{"tokens", {{"access_token", "at-own"}, {"account_id", "acct-own"}}}}));

  // With refresh false the login file alone is enough for "connected"; there is no quota, and the
  // server has seen no arrival.
  auto cached = rpc("getOfficialChatgptAccount", json::array({{{"refresh", false}}}));
  ASSERT_TRUE(cached.ok()) << cached.error();
  EXPECT_EQ((*cached)["status"], "connected");
  EXPECT_FALSE(cached->contains("quota"));
  EXPECT_EQ(held.arrived(), 0u);

  // No argument at all counts as a request to refresh, unlike the explicit false above.
  auto reading = rpc_later("getOfficialChatgptAccount", json::array());
  ASSERT_TRUE(held.wait_for_arrivals(1));
  expect_state_answered_while(reading);
  held.release();
  auto live = reading.get();
  ASSERT_TRUE(live.ok()) << live.error();
  EXPECT_EQ((*live)["quota"]["remainingPercent"], 75.0);
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer at-own");
}

TEST_F(NetworkMethodsTest, UsageRefreshWaitsOnTheVendorWithTheStateUnlocked) {
  testing::HeldAnswers held;
  json usage;
  // This vendor reports what is left, not what is used, so 40 is passed on without being
  // subtracted from 100.
  usage["quota_snapshots"]["premium_interactions"] = {{"percent_remaining", 40},
                                                      {"quota_reset_at", "2030-01-01T00:00:00Z"}};
  testing::FakeHttpServer server(held.handler(answer_with(usage)));
  start(json::object(), {"--subscription-test-endpoint", server.url("/")});
  {
    accounts::SubscriptionStores &stores = *pilot_->state->subscriptions;
    // Held only while the account is added; the block closes before the refresh starts on another
    // thread and reads the same store.
    std::lock_guard lock(stores.copilot.mutex);
    stores.copilot.value.push_back({"copilot-1", "Work", "42", "octo", "gho-1", "", 0, "", false});
  }
  auto refreshing = rpc_later("refreshSubscriptionUsage", json::array({{{"platform", "copilot"}}}));
  ASSERT_TRUE(held.wait_for_arrivals(1));
  expect_state_answered_while(refreshing);
  held.release();
  auto snapshot = refreshing.get();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  // The answer is the accounts snapshot read after the refresh.
  ASSERT_EQ((*snapshot)["accounts"].size(), 1u);
  EXPECT_EQ((*snapshot)["accounts"][0]["quota"]["remainingPercent"], 40.0);
  ASSERT_TRUE(server.wait_for_requests(1));
  // This request uses the "token" scheme, where the ChatGPT usage request sends "Bearer".
  EXPECT_EQ(server.requests()[0].header("authorization"), "token gho-1");
}

// A connection that stands for a subscription account lists the account's own models,
// read from its vendor with the account's credentials, and the router learns them.
TEST_F(NetworkMethodsTest, SubscriptionConnectionListsTheAccountsDirectory) {
  testing::HeldAnswers held;
  testing::FakeHttpServer vendor(
      held.handler(answer_with({{"models", json::array({{{"slug", "gpt-sub"}, {"visibility", "list"}},
                                                        {{"slug", "gpt-hidden"}, {"visibility", "hide"}}})}})));
  // The connection's own token is blank and its address is not the fake vendor's, so the request
  // can succeed only with the account's credentials and the test endpoint.
  json linked = connection("subscription-chatgpt-1", "https://api.openai.test/v1");
  linked["subscriptionAccountId"] = "chatgpt-1";
  linked["bearerToken"] = "";
  start({{"connections", json::array({linked})}}, {"--subscription-test-endpoint", vendor.url("/")});
  {
    accounts::SubscriptionStores &stores = *pilot_->state->subscriptions;
    // The vault has its own mutex, separate from the state's, and it is released before the
    // listing begins.
    std::lock_guard lock(stores.vault_mutex);
    accounts::Account account;
    account.id = "chatgpt-1";
    account.label = "me@example.test";
    account.access = "at-sub";
    account.refresh = "rt-sub";
    account.expires = 4'000'000'000;
    stores.vault.accounts.push_back(account);
  }
  auto listing = rpc_later("fetchProviderModels", json::array({{{"providerId", "subscription-chatgpt-1"}}}));
  ASSERT_TRUE(held.wait_for_arrivals(1));
  expect_state_answered_while(listing);
  held.release();
  auto listed = listing.get();
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Two models were sent; the one with visibility "hide" is dropped, leaving gpt-sub.
  ASSERT_EQ(listed->size(), 1u) << listed->dump(2);
  EXPECT_EQ((*listed)[0]["id"], "gpt-sub");
  ASSERT_TRUE(vendor.wait_for_requests(1));
  EXPECT_EQ(vendor.requests()[0].header("authorization"), "Bearer at-sub");
  EXPECT_NE(vendor.requests()[0].target.find("/models"), std::string::npos);
  // The router's map is shared, so it is read under its mutex. Indexing a missing account would
  // insert an empty set, which fails the comparison instead of throwing.
  std::lock_guard lock(pilot_->state->routing->mutex);
  EXPECT_EQ(pilot_->state->routing->account_models["chatgpt-1"], (std::set<std::string>{"gpt-sub"}));
}

TEST_F(NetworkMethodsTest, ImportedAccountsAreSignedOutByTheCoreAndOthersByTheAccountStores) {
  const json registration = {{"id", "chatgpt-api-import-0123"},
                             {"kind", "api"},
                             {"label", "L"},
                             {"email", "e"},
                             {"identity", "i"},
                             {"path", "/nowhere"},
                             {"agent", "auth-file"},
                             {"recordId", ""},
                             {"user", ""},
                             {"clientId", ""}};
  start({{"importedSubscriptionAccounts", json::array({registration})}});
  // Only the second id has a registration. The first gets the same answer, so signing out an
  // imported account succeeds even when there is nothing left to remove.
  for (const char *imported : {"official-chatgpt-import-0123", "chatgpt-api-import-0123"}) {
    auto answer = rpc("signOutSubscriptionAccount", json::array({imported}));
    ASSERT_TRUE(answer.ok()) << imported << ": " << answer.error();
    EXPECT_EQ(*answer, (json{{"revoked", false}, {"unlinked", true}})) << imported;
  }
  // Only the registration went.
  EXPECT_EQ(json::parse(read_file(root_ / "settings.json"))["importedSubscriptionAccounts"], json::array());
  // The text a method gets when the core does not support it. It is kept to show below that an
  // object argument is not turned away with it.
  const std::string core_refusal = unsupported_method_text("signOutSubscriptionAccount");
  auto vendor = rpc("signOutSubscriptionAccount", json::array({"copilot-missing"}));
  ASSERT_FALSE(vendor.ok());
  EXPECT_EQ(vendor.error(), "Copilot 账号不存在");
  // An object argument never takes the imported path, whatever id it names.
  auto object = rpc("signOutSubscriptionAccount", json::array({{{"accountId", "official-chatgpt-import-0123"}}}));
  // Either outcome is accepted, success or an error from the account stores; only the core's
  // unsupported-method text is ruled out.
  if (!object.ok()) {
    EXPECT_NE(object.error(), core_refusal);
  }

  auto listed = rpc("getSubscriptionAccounts");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE((*listed)["accounts"].is_array());
  // No sign-in is in progress, so cancelling is not an error and answers with the same snapshot as
  // getSubscriptionAccounts.
  auto cancelled = rpc("cancelSubscriptionSignIn");
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(*cancelled, *listed);
}

TEST_F(NetworkMethodsTest, StartedSignInKeepsWaitingAfterTheMethodAnswered) {
  start(json::object());
  auto unknown = rpc("beginSubscriptionSignIn", json::array({{{"platform", "nowhere"}}}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "暂不支持此订阅账号的授权");

  auto begun = rpc("beginSubscriptionSignIn", json::array({{{"platform", "chatgpt"}}}));
  ASSERT_TRUE(begun.ok()) << begun.error();
  EXPECT_EQ((*begun)["flow"]["platform"], "chatgpt");
  EXPECT_EQ((*begun)["flow"]["status"], "waiting");
  std::string redirect;
  {
    // The redirect address is copied out under the lock, which is released before the HTTP
    // request, so the callback can be handled without this thread holding the flows.
    std::lock_guard lock(pilot_->state->sign_in_flows->mutex);
    redirect = pilot_->state->sign_in_flows->by_kind.at("chatgpt").redirect_uri;
  }
  // The callback server still answers once the method is over.
  net::HttpRequest callback;
  // The state value does not belong to the flow, so the page must be a 400. Getting any page shows
  // the listener is still up; a closed one would make the fetch itself fail.
  callback.url = redirect + "?code=c&state=not-this-flow";
  net::HttpClientOptions options;
  // Goes straight to the redirect address even where the environment configures a proxy, with a
  // time limit so a silent listener cannot stall the test.
  options.use_proxy = false;
  options.total_timeout = std::chrono::seconds(10);
  auto page = net::http_fetch(callback, options);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->status, 400);

  auto cancelled = rpc("cancelSubscriptionSignIn");
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  // Unlike cancelling with nothing started, the answer here carries the flow, now moved from
  // "waiting" to "cancelled".
  EXPECT_EQ((*cancelled)["flow"]["status"], "cancelled");
}

}  // namespace
}  // namespace tessary::core
