// Credential refresh against a fake identity service and a fake GitHub on 127.0.0.1.
#include "accounts/credentials.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/chatgpt_token_response.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_fakes.hpp"
#include "accounts/token_response.hpp"
#include "base/json_text.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;
using tessary::testing::read_file;
using tessary::testing::ScriptedResponse;

using tessary::testing::kNow;
using token_fakes::run_fresh;
// The stored account and the run_fresh calls use this same id, so each lookup finds the account
// that use_server() put in the vault.
const std::string kId = "AAAAAAAAAAAAAAAAAAAAAAAA";

// A reply that passes the checks as it stands; tests break it by changing one field. The refresh
// token is built from the access token, so "new-access" brings "rt-new-access" and a test can tell
// which reply a stored pair came from.
json token_reply(const std::string &access, std::uint64_t expires_in = 3600) {
  return {{"access_token", access},
          {"refresh_token", "rt-" + access},
          {"token_type", "Bearer"},
          {"expires_in", expires_in},
          {"scope", "openid chatgpt.tokens.use.direct resource.invoke"}};
}

ScriptedResponse json_answer(int status, const json &body) {
  return {status, {{"content-type", "application/json"}}, {base::wire_json(body)}};
}

// Each test calls use_server() before anything else, because stores_ is null until then. The
// account starts in memory only, so a vault file on disk shows that a refresh was saved.
class CredentialsTest : public tessary::testing::TempHome {
 protected:
  void use_server(FakeHttpServer &server) {
    stores_ = std::make_unique<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    stores_->endpoints = subscription_endpoints(server.url());
    stores_->data_root = dir("data");
    // The clock stands still at kNow, and tests move the account's expiry instead. The value is
    // atomic because the concurrent test may read it from two threads.
    stores_->now_seconds = [this] { return now_.load(); };
    Account account;
    account.id = kId;
    account.label = "ChatGPT-1";
    account.client_id = "client-1";
    account.access = "old-access";
    account.refresh = "old-refresh";
    account.id_token = "signed-in-id-token";
    // An hour ahead is well clear of the refresh window, so a test that wants a refresh has to
    // lower this first.
    account.expires = kNow + 3600;
    stores_->vault.host_id = "urn:uuid:00000000-0000-4000-8000-000000000000";
    stores_->vault.accounts.push_back(account);
  }
  Account &account() { return stores_->vault.accounts.front(); }
  // Reads the saved file rather than memory, so it shows what was really persisted. Parsing throws
  // if nothing has been saved yet.
  json vault_file() { return json::parse(read_file(stores_->data_root / "subscription-accounts.json")); }

  std::atomic<std::uint64_t> now_{kNow};
  std::unique_ptr<SubscriptionStores> stores_;
};

TEST_F(CredentialsTest, TokenIsRefreshedSixtySecondsBeforeExpiryAndNotOneSecondEarlier) {
  FakeHttpServer server;
  use_server(server);
  // With 61 seconds left the stored token is returned and nothing is sent; with exactly 60 left,
  // further down, the refresh is due. The limit itself therefore counts as due.
  account().expires = kNow + 61;
  auto kept = run_fresh(*stores_, kId);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, "old-access");
  EXPECT_TRUE(server.requests().empty());

  account().expires = kNow + 60;
  server.enqueue(json_answer(200, token_reply("new-access")));
  auto refreshed = run_fresh(*stores_, kId);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  EXPECT_EQ(*refreshed, "new-access");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/accounts/oauth/token");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
  // The body is compared as text, which fixes the order of the fields as well as the escaping: ":"
  // becomes %3A and "/" becomes %2F in the resource address.
  EXPECT_EQ(request.body,
            "grant_type=refresh_token&client_id=client-1&refresh_token=old-refresh&resource=https%3A%2F%2Fapi.openai."
            "com%2Fv1");

  // The new expiry is the clock plus the reply's expires_in, kNow + 3600. The reply has no
  // id_token, so the stored one has to survive the update.
  const json stored = vault_file()["accounts"][0];
  EXPECT_EQ(stored["access"], "new-access");
  EXPECT_EQ(stored["refresh"], "rt-new-access");
  EXPECT_EQ(stored["expires"], kNow + 3600);
  EXPECT_EQ(stored["idToken"], "signed-in-id-token");
  EXPECT_EQ(account().access, "new-access");
}

TEST_F(CredentialsTest, RefreshNeverReplacesTheSignedInIdToken) {
  FakeHttpServer server;
  use_server(server);
  account().expires = kNow;
  json reply = token_reply("new-access");
  // The reply parser does copy an id_token when it finds one, as AcceptedReplyUpdatesEveryField
  // shows, so the refresh path has to keep the stored value itself.
  reply["id_token"] = "unverified";
  server.enqueue(json_answer(200, reply));
  ASSERT_TRUE(run_fresh(*stores_, kId).ok());
  EXPECT_EQ(vault_file()["accounts"][0]["idToken"], "signed-in-id-token");
}

TEST_F(CredentialsTest, EarliestRefreshInTheFutureMakesNoNetworkCall) {
  FakeHttpServer server;
  use_server(server);
  // The token ran out ten seconds ago and refreshing is barred for another sixty, so there is no
  // usable token to hand out and the caller gets an error.
  account().expires = kNow - 10;
  account().earliest_refresh_at = kNow + 60;
  auto result = run_fresh(*stores_, kId);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "订阅账号授权已过期，请稍后刷新或重新登录");
  // Not yet expired: the stored token is still good while refresh must wait.
  account().expires = kNow + 30;
  // Thirty seconds left is inside the sixty-second window, so a refresh would be due;
  // earliest_refresh_at, still kNow + 60, is what holds it back.
  auto still = run_fresh(*stores_, kId);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, "old-access");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CredentialsTest, ReloginCodesMarkTheAccountAndPersistIt) {
  // The error code arrives in two shapes, as a plain string and as the "code" of an object, and
  // both must be recognised.
  const std::vector<std::pair<ScriptedResponse, std::string>> cases = {
      {json_answer(400, {{"error", "invalid_grant"}}), "需要重新登录：invalid_grant"},
      {json_answer(401, {{"error", {{"code", "token_expired"}}}}), "需要重新登录：token_expired"},
  };
  for (const auto &[answer, message] : cases) {
    SCOPED_TRACE(message);
    // A new server and new stores for each case keep the sign-in mark and the request count of one
    // case out of the next.
    FakeHttpServer server;
    use_server(server);
    account().expires = kNow;
    server.enqueue(answer);
    auto result = run_fresh(*stores_, kId);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), message);
    EXPECT_EQ(vault_file()["accounts"][0]["needsLogin"], true);
    // The expiry is still due, yet the mark left by the first refusal answers this call before any
    // request is made, so the server's count stays at one.
    auto again = run_fresh(*stores_, kId);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kSubscriptionNeedsSignIn);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(CredentialsTest, OtherRefusalsLeaveTheAccountSignedIn) {
  FakeHttpServer server;
  use_server(server);
  account().expires = kNow;
  // A plain-text 500 says nothing about the grant itself, so the account must not be marked for
  // sign-in and no file is written.
  server.enqueue({500, {{"content-type", "text/plain"}}, {"upstream broke"}});
  auto result = run_fresh(*stores_, kId);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "授权服务返回无效数据（HTTP 500）");
  EXPECT_FALSE(account().needs_login);
  EXPECT_FALSE(std::filesystem::exists(stores_->data_root / "subscription-accounts.json"));
}

TEST_F(CredentialsTest, OversizedTokenAnswerIsRefused) {
  FakeHttpServer server;
  use_server(server);
  account().expires = kNow;
  // Two mebibytes of spaces would fail as JSON too, so the exact message matters: it shows that
  // the size was what refused the reply.
  server.enqueue({200, {{"content-type", "application/json"}}, {std::string(2 * 1048576, ' ')}});
  auto result = run_fresh(*stores_, kId);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kTokenReplyTooLarge);
}

TEST_F(CredentialsTest, FailedVaultWriteKeepsMemoryAsItWas) {
  FakeHttpServer server;
  use_server(server);
  account().expires = kNow;
  // A directory where the vault file should be makes the write fail.
  std::filesystem::create_directories(stores_->data_root / "subscription-accounts.json" / "blocker");
  // The service's answer is good, so the save is the one step that fails. The new tokens may reach
  // memory only once they are on disk.
  server.enqueue(json_answer(200, token_reply("new-access")));
  auto result = run_fresh(*stores_, kId);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(account().access, "old-access");
  EXPECT_EQ(account().refresh, "old-refresh");
}

// Twenty coroutines on two threads ask for the same expired account while the server holds back
// its reply. One request must serve them all.
TEST_F(CredentialsTest, TwentyConcurrentCallersShareOneRefresh) {
  std::promise<void> release;
  // A shared future lets several connections wait at once, should more than one refresh arrive.
  // The ten-second limit keeps the handler from blocking forever if the release never comes.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> refreshes{0};
  FakeHttpServer server([&](FakeStream &stream) {
    // Counted before the wait, so a second refresh shows up even while the first reply is still
    // held.
    ++refreshes;
    released.wait_for(std::chrono::seconds(10));
    FakeHttpServer::play(stream, json_answer(200, token_reply("shared-access")));
  });
  use_server(server);
  account().expires = kNow;

  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  asio::io_context first(1), second(1);
  // Each coroutine writes its own slot, so the two threads need no lock here; the slots are read
  // after both joins.
  std::vector<std::optional<Result<std::string>>> results(20);
  for (int i = 0; i < 20; ++i) {
    // Even numbers go to one context and odd to the other, ten each, so callers have to share the
    // refresh across threads and not just within one.
    asio::io_context &context = i % 2 == 0 ? first : second;
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          {
            // The lock covers the increment alone and is released before the co_await, so it is
            // never held across a suspension.
            std::lock_guard lock(mutex);
            ++started;
          }
          all_started.notify_all();
          results[i] = co_await ensure_fresh_credentials(*stores_, kId);
        },
        asio::detached);
  }
  // The coroutines are spawned before the threads start because run() returns as soon as a context
  // has no work.
  std::thread a([&] { first.run(); });
  std::thread b([&] { second.run(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(all_started.wait_for(lock, std::chrono::seconds(10), [&] { return started == 20; }));
  }
  // Now that all twenty have started, the server may answer.
  release.set_value();
  a.join();
  b.join();
  for (auto &value : results) {
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->ok()) << value->error();
    EXPECT_EQ(**value, "shared-access");
  }
  EXPECT_EQ(refreshes.load(), 1);
  // The stores' own count must agree with the server's: one refresh was started, not several of
  // which one reached the network.
  EXPECT_EQ(stores_->refreshes.started(), 1u);
}

TEST(TokenResponse, ErrorCodesBecomeTheirMessages) {
  struct Case {
    int status;
    std::string body;
    const char *message;  // null: accepted
  };
  // Statuses 200 to 299 pass with any parsable object, even "{}", while 300 with the same body
  // fails. A body that is not JSON gives the invalid-data message whatever the status, as 502 and
  // the empty 200 show. An unlisted code such as slow_down falls back to the message with the
  // status.
  const std::vector<Case> cases = {
      {200, R"({"access_token":"a"})", nullptr},
      {299, "{}", nullptr},
      {400, R"({"error":"invalid_client"})", "需要重新登录：invalid_client"},
      {400, R"({"error":"invalid_refresh_token"})", "需要重新登录：invalid_refresh_token"},
      {400, R"({"error":{"code":"refresh_token_expired"}})", "需要重新登录：refresh_token_expired"},
      {403, R"({"error":"access_denied"})", kPlanAuthorizationRefused},
      {400, R"({"error":"invalid_scope"})", kInvalidScope},
      {429, R"({"error":"slow_down"})", "授权服务请求失败（HTTP 429），请稍后重试"},
      {300, R"({})", "授权服务请求失败（HTTP 300），请稍后重试"},
      {502, "<html>", "授权服务返回无效数据（HTTP 502）"},
      {200, "", "授权服务返回无效数据（HTTP 200）"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    Result<json> judged = judge_token_response(c.status, CappedBody{c.body});
    if (c.message == nullptr) {
      EXPECT_TRUE(judged.ok());
    } else {
      ASSERT_FALSE(judged.ok());
      EXPECT_EQ(judged.error(), c.message);
    }
  }
  // Status and text are both acceptable here, so the flag alone must cause the refusal.
  EXPECT_EQ(judge_token_response(200, CappedBody{"{}", false, true}).error(), kTokenReplyInterrupted);
  EXPECT_EQ(judge_token_response(200, CappedBody{"{}", true, false}).error(), kTokenReplyTooLarge);
}

TEST(TokenResponse, FormFieldsAreEscaped) {
  // A space becomes %20 and not "+", the marks -._~ stay as they are, and "é" is escaped byte by
  // byte from its two UTF-8 bytes. The pairs keep their order.
  EXPECT_EQ(form_encode({{"a b", "x&y=z"}, {"k", "-._~"}, {"u", "é"}}), "a%20b=x%26y%3Dz&k=-._~&u=%C3%A9");
}

TEST(ChatgptTokenResponse, EachCheckRefusesWithoutChangingTheAccount) {
  struct Case {
    const char *name;
    std::function<void(json &)> change;
    const char *message;
  };
  // The lifetimes 0 and 86401 lie just outside the accepted range, whose upper end, 86400, is
  // covered by the next test. A number sent as text is refused, not converted.
  const std::vector<Case> cases = {
      {"only identity scopes", [](json &r) { r["scope"] = "openid profile email"; }, kPlanModelsNotAuthorized},
      {"no scope", [](json &r) { r.erase("scope"); }, kPlanModelsNotAuthorized},
      {"lifetime 0", [](json &r) { r["expires_in"] = 0; }, kTokenWithoutExpiry},
      {"lifetime 86401", [](json &r) { r["expires_in"] = 86401; }, kTokenWithoutExpiry},
      {"lifetime text", [](json &r) { r["expires_in"] = "3600"; }, kTokenWithoutExpiry},
      {"mac token", [](json &r) { r["token_type"] = "mac"; }, kTokenResponseIncomplete},
      {"empty access", [](json &r) { r["access_token"] = ""; }, kTokenResponseIncomplete},
      {"no refresh", [](json &r) { r.erase("refresh_token"); }, kTokenResponseIncomplete},
      // The scope check comes first.
      {"two faults",
       [](json &r) {
         r["scope"] = "openid";
         r["expires_in"] = 0;
       },
       kPlanModelsNotAuthorized},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh acceptable reply, so the refusal comes from the change made to
    // it.
    json reply = token_reply("new");
    c.change(reply);
    Account account;
    account.access = "old";
    Status status = parse_chatgpt_token_response(reply, account, kNow);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.message);
    EXPECT_EQ(account.access, "old");
  }
}

TEST(ChatgptTokenResponse, AcceptedReplyUpdatesEveryField) {
  json reply = token_reply("new", 86400);
  // The scopes are out of the usual order and parted by two spaces and a tab. They must be split
  // without empty entries and keep the order of the reply.
  reply["scope"] = "resource.invoke  openid\tchatgpt.tokens.use.direct";
  reply["earliest_refresh_at"] = kNow + 5;
  Account account;
  account.needs_login = true;
  account.id_token = "kept";
  ASSERT_TRUE(parse_chatgpt_token_response(reply, account, kNow).ok());
  EXPECT_EQ(account.access, "new");
  EXPECT_EQ(account.refresh, "rt-new");
  EXPECT_EQ(account.scopes, (std::vector<std::string>{"resource.invoke", "openid", "chatgpt.tokens.use.direct"}));
  EXPECT_EQ(account.expires, kNow + 86400);
  EXPECT_EQ(account.earliest_refresh_at, kNow + 5);
  EXPECT_FALSE(account.needs_login);
  EXPECT_EQ(account.id_token, "kept");
  reply["id_token"] = "fresh";
  // An earliest_refresh_at that is not a number does not fail the reply; it resets the stored kNow
  // + 5 to 0. The id_token, kept while the reply had none, is now replaced.
  reply["earliest_refresh_at"] = "soon";
  ASSERT_TRUE(parse_chatgpt_token_response(reply, account, kNow).ok());
  EXPECT_EQ(account.id_token, "fresh");
  EXPECT_EQ(account.earliest_refresh_at, 0u);
}

}  // namespace
}  // namespace tessary::accounts
