// Cursor sign-ins by deep link and polling against a fake Cursor API, and the account
// store's RPCs and model list.
#include "accounts/cursor_sign_in.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/accounts_messages.hpp"
#include "accounts/chatgpt_sign_in.hpp"
#include "accounts/cursor_service.hpp"
#include "accounts/scripted_routes.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_fakes.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "net/request_target.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using fakes::ScriptedAnswer;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;
using tessary::testing::read_file;

using tessary::testing::kNow;
using token_fakes::jwt;
constexpr const char *kPoll = "/auth/poll";
constexpr const char *kGetMe = "/aiserver.v1.DashboardService/GetMe";
constexpr const char *kModels = "/aiserver.v1.AiService/AvailableModels";

// Both tokens must be present for a login to be accepted, although the refresh token is not
// written to the account file.
ScriptedAnswer granted(const std::string &token) {
  return {200, base::wire_json({{"accessToken", token}, {"refreshToken", "refresh-1"}})};
}
ScriptedAnswer me(const std::string &email) { return {200, base::wire_json({{"email", email}})}; }

std::map<std::string, std::string> query_of(const std::string &target) {
  std::map<std::string, std::string> out;
  auto pairs = net::query_pairs(target.substr(target.find('/', target.find("//") == std::string::npos ? 0 : 8)));
  for (auto &[k, v] : *pairs) out[k] = v;
  return out;
}

// Sign-ins run on thread_, which drives io_, while the test thread waits in begin(), run() or
// finished(). Anything a flow changes while it is still running has to be read under the mutex in
// flows_.
class CursorSignInTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server_ = std::make_unique<FakeHttpServer>([this](FakeStream &stream) { routes_.serve(stream); });
    stores_ = std::make_unique<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    stores_->endpoints = subscription_endpoints(server_->url());
    stores_->data_root = dir("data");
    stores_->now_seconds = [] { return kNow; };
    context_ = std::make_unique<SignInContext>(SignInContext{*stores_, flows_, io_.get_executor(), {}, {}});
    // This entry is how a sign-in of the "cursor" kind reaches start_cursor_sign_in. It is added
    // after context_ exists because the callback passes that same context on.
    context_->vendor_branches[SignInBranch::kCursor] = [this](std::string id) {
      return start_cursor_sign_in(*context_, std::move(id));
    };
    // Started last, once the stores, routes and context that its work uses are in place.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Flows are cancelled first, then the loop is released, stopped and joined before the base class
  // tears down. The join is required: destroying a std::thread that is still joinable ends the
  // program.
  void TearDown() override {
    cancel_pending_sign_ins(flows_);
    guard_.reset();
    io_.stop();
    thread_.join();
    TempHome::TearDown();
  }
  // Blocks until the sign-in has started or been refused; polling then goes on in the background.
  // Calling it on the io_ thread would deadlock, since that thread has to run the coroutine. An
  // empty id asks for a new account.
  Status begin(const std::string &account_id = "") {
    return asio::co_spawn(io_, begin_subscription_sign_in(*context_, "cursor", account_id), asio::use_future).get();
  }
  // If no flow ends within 30 seconds this records a failure and returns a default flow, so the
  // caller can still compare fields.
  SignInFlow finished() {
    auto flow = wait_for_finished_flow(flows_, kCursorKind, std::chrono::seconds(30));
    EXPECT_TRUE(flow.has_value());
    return flow.value_or(SignInFlow{});
  }
  // The result lives in this frame and the coroutine writes it by reference, which is sound
  // because get() does not return before the coroutine has ended.
  Result<json> run(asio::awaitable<Result<json>> task) {
    std::optional<Result<json>> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out = co_await std::move(task); }, asio::use_future)
        .get();
    return std::move(*out);
  }
  // Adds the account in memory only, without writing the file. Cursor expiries are in
  // milliseconds, so this one is a minute ahead of the clock.
  void add_account(const std::string &id, const std::string &email) {
    cursor_accounts::Account a;
    a.id = id;
    a.label = "Mine";
    a.email = email;
    a.token = "old-token";
    a.expires = (kNow + 60) * 1000;
    stores_->cursor.value.push_back(a);
  }

  fakes::ScriptedRoutes routes_;
  std::unique_ptr<FakeHttpServer> server_;
  std::unique_ptr<SubscriptionStores> stores_;
  SignInFlows flows_;
  asio::io_context io_{1};
  // Keeps run() from returning while no sign-in is active. It is built from io_, so it must stay
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::unique_ptr<SignInContext> context_;
  std::thread thread_;
};

TEST(CursorPollWait, GrowsByAFifthUpToTenSeconds) {
  // The wait is 1000 ms times 1.2 to the power n: 1440 for n = 2 and 8916 for n = 12. For n = 13
  // the product is about 10699, so the limit of 10000 takes over and holds for later polls.
  const std::vector<std::pair<unsigned, long>> cases = {{0, 1000},  {1, 1200},   {2, 1440},   {3, 1728},
                                                        {12, 8916}, {13, 10000}, {148, 10000}};
  for (const auto &[n, ms] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(cursor_poll_wait(n, false).count(), ms);
    // In a test run the wait is a flat 50 ms, whatever the number of the poll.
    EXPECT_EQ(cursor_poll_wait(n, true).count(), 50);
  }
}

TEST(CursorTokenExpiry, ExpClaimInMillisecondsElseThirtyDaysAhead) {
  // The clock is in milliseconds but the exp claim is in seconds, hence the factor of 1000. The
  // fallback 2592000000 is 30 days of 86400 seconds in milliseconds; it applies when the claim is
  // missing or not a number, and when the token is not a JWT at all.
  const std::uint64_t now = kNow * 1000;
  EXPECT_EQ(cursor_token_expiry(jwt({{"exp", kNow + 5}}), now), (kNow + 5) * 1000);
  EXPECT_EQ(cursor_token_expiry(jwt({{"sub", "u"}}), now), now + 2592000000ULL);
  EXPECT_EQ(cursor_token_expiry("not-a-jwt", now), now + 2592000000ULL);
  EXPECT_EQ(cursor_token_expiry(jwt({{"exp", "soon"}}), now), now + 2592000000ULL);
}

TEST_F(CursorSignInTest, GrantedLoginIsStoredAsANewAccount) {
  // The 404 means the login is not yet granted, so the flow has to poll once more; that makes the
  // two polls expected below.
  routes_.add(kPoll, {{404, "{}"}, granted(jwt({{"exp", kNow + 3600}}))});
  routes_.add(kGetMe, {me("a@example.com")});
  ASSERT_TRUE(begin().ok());
  std::string deep_link;
  {
    // Polling may be updating the flow on the other thread by now, so the link is copied under the
    // lock.
    std::lock_guard lock(flows_.mutex);
    deep_link = flows_.by_kind.at("cursor").authorization.value("url", "");
  }
  const SignInFlow flow = finished();
  ASSERT_EQ(flow.status, "complete") << flow.error;
  EXPECT_TRUE(flow.account_id.starts_with("cursor-"));

  EXPECT_TRUE(deep_link.starts_with(server_->url("/loginDeepControl?")));
  auto link = query_of(deep_link);
  EXPECT_EQ(link["mode"], "login");
  EXPECT_EQ(link["redirectTarget"], "cli");
  const auto polls = routes_.requests_to(kPoll);
  ASSERT_EQ(polls.size(), 2u);
  auto poll = query_of(polls[1].target);
  EXPECT_EQ(poll["uuid"], link["uuid"]);
  // The link shows the browser only the challenge, while the poll sends the verifier. Hashing the
  // verifier has to give back that challenge, and the shared uuid ties both to one login.
  EXPECT_EQ(pkce_challenge(poll["verifier"]), link["challenge"]);
  EXPECT_EQ(polls[1].header("x-cursor-client-type"), "cli");
  const auto identity = routes_.requests_to(kGetMe);
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0].method, "POST");
  EXPECT_EQ(identity[0].header("authorization"), "Bearer " + jwt({{"exp", kNow + 3600}}));

  const json stored = json::parse(read_file(stores_->data_root / "cursor-accounts.json"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], flow.account_id);
  EXPECT_EQ(stored[0]["label"], "Cursor-1");
  EXPECT_EQ(stored[0]["email"], "a@example.com");
  EXPECT_EQ(stored[0]["expires"], (kNow + 3600) * 1000);
  EXPECT_EQ(stored[0]["signed_out"], false);
  // The refresh token had to be in the reply, yet it must not end up in the file.
  EXPECT_FALSE(stored[0].contains("refreshToken"));
  EXPECT_EQ(check_cursor_token(*stores_, flow.account_id).value(), jwt({{"exp", kNow + 3600}}));
  const json view = cursor_accounts_view(*stores_, flows_);
  EXPECT_EQ(view["accounts"][0]["status"], "connected");
  EXPECT_EQ(view["flow"]["status"], "complete");
}

// A 404 is not counted as a failure, so nothing but the limit on polls ends this flow. At 50 ms
// each, 150 waits take about 7.5 seconds, well inside the 30 that finished() allows.
TEST_F(CursorSignInTest, TheHundredFiftyFirstPollIsNeverSent) {
  ASSERT_TRUE(begin().ok());  // every poll is answered 404
  const SignInFlow flow = finished();
  EXPECT_EQ(flow.status, "failed");
  EXPECT_EQ(flow.error, kCursorSignInTimeout);
  EXPECT_EQ(routes_.count(kPoll), 150);
}

TEST_F(CursorSignInTest, PollOutcomes) {
  struct Case {
    const char *name;
    std::vector<ScriptedAnswer> polls;
    std::vector<ScriptedAnswer> me;
    const char *error;  // "" for complete
    int poll_count;
  };
  const std::string token = jwt({{"exp", kNow + 3600}});
  // The first case has four server errors, but the 404 between the pairs resets the run, so the
  // sixth poll still succeeds. In the second case the third error in a row ends the flow, and the
  // grant queued behind it is not fetched. A 403 ends the flow at once.
  const std::vector<Case> cases = {
      {"failures interrupted by 404",
       {{500, ""}, {502, ""}, {404, ""}, {500, ""}, {500, ""}, granted(token)},
       {me("a@example.com")},
       "",
       6},
      {"three failures in a row", {{500, ""}, {502, ""}, {500, ""}, granted(token)}, {}, kCursorSignInConnectFailed, 3},
      {"refused", {{403, ""}}, {}, kCursorSignInRefused, 1},
      {"no refresh token", {{200, base::wire_json({{"accessToken", token}})}}, {}, kCursorNoSubscriptionToken, 1},
      {"token not text",
       {{200, base::wire_json({{"accessToken", 5}, {"refreshToken", "r"}})}},
       {},
       kCursorNoSubscriptionToken,
       1},
      {"no e-mail", {granted(token)}, {{200, "{}"}}, kCursorNoIdentity, 1},
      {"identity refused", {granted(token)}, {{401, "{}"}}, "Cursor 请求未完成（HTTP 401）", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the scripted answers and the recorded requests, so the poll count below belongs to
    // this case alone.
    routes_.reset();
    routes_.add(kPoll, c.polls);
    routes_.add(kGetMe, c.me);
    ASSERT_TRUE(begin().ok());
    const SignInFlow flow = finished();
    // The first character decides: an empty message means the case should complete.
    EXPECT_EQ(flow.status, *c.error ? "failed" : "complete");
    EXPECT_EQ(flow.error, c.error);
    EXPECT_EQ(routes_.count(kPoll), c.poll_count);
  }
}

TEST_F(CursorSignInTest, ReSignWithAnotherAccountKeepsTheOldRecord) {
  add_account("cursor-old", "old@example.com");
  routes_.add(kPoll, {granted(jwt({{"exp", kNow + 3600}}))});
  routes_.add(kGetMe, {me("new@example.com")});
  ASSERT_TRUE(begin("cursor-old").ok());
  const SignInFlow flow = finished();
  EXPECT_EQ(flow.error, kSignedInAccountDiffers);
  EXPECT_EQ(stores_->cursor.value.at(0).token, "old-token");
  // The identity is checked before anything is stored, so the old token stays in memory and no
  // file has been written.
  EXPECT_TRUE(read_file(stores_->data_root / "cursor-accounts.json").empty());
}

TEST_F(CursorSignInTest, ReSignKeepsIdAndLabel) {
  add_account("cursor-old", "old@example.com");
  // This token is not a JWT, so its expiry comes from the 30-day fallback checked at the end of
  // the test.
  routes_.add(kPoll, {granted("opaque-token")});
  routes_.add(kGetMe, {me("old@example.com")});
  ASSERT_TRUE(begin("cursor-old").ok());
  const SignInFlow flow = finished();
  ASSERT_EQ(flow.status, "complete") << flow.error;
  EXPECT_EQ(flow.account_id, "cursor-old");
  ASSERT_EQ(stores_->cursor.value.size(), 1u);
  EXPECT_EQ(stores_->cursor.value[0].label, "Mine");
  EXPECT_EQ(stores_->cursor.value[0].token, "opaque-token");
  EXPECT_EQ(stores_->cursor.value[0].expires, kNow * 1000 + 2592000000ULL);
}

TEST_F(CursorSignInTest, UnknownAccountIsRefused) { EXPECT_EQ(begin("cursor-missing").error(), kCursorAccountMissing); }

TEST_F(CursorSignInTest, CancelEndsTheFlow) {
  ASSERT_TRUE(begin().ok());
  // No grant is scripted, so the flow would go on polling; the cancel has to end it. A cancelled
  // flow counts as finished for the wait that follows.
  cancel_cursor_flow(flows_);
  const SignInFlow flow = finished();
  EXPECT_EQ(flow.status, "cancelled");
}

TEST_F(CursorSignInTest, RepliesOverEightMebibytesAreRefused) {
  add_account("cursor-1", "a@example.com");
  // Spaces after a complete JSON document are still valid JSON, so this reply is refused for its
  // size and not its content. The same document with one mebibyte of padding is accepted below.
  const std::string padding(9 * 1024 * 1024, ' ');
  routes_.add(kModels, {{200, "{\"models\":[]}" + padding}});
  Result<json> models = run(fetch_cursor_models(*stores_, "cursor-1"));
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error(), kCursorReplyTooLarge);

  // Also drops the record of the oversized request, so exactly one request is expected afterwards.
  routes_.reset();
  routes_.add(kModels, {{200, "{\"models\":[]}" + std::string(1024 * 1024, ' ')}});
  Result<json> small = run(fetch_cursor_models(*stores_, "cursor-1"));
  ASSERT_TRUE(small.ok()) << small.error();
  const auto sent = routes_.requests_to(kModels);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body), json({{"useModelParameters", true}, {"doNotUseMarkdown", true}}));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer old-token");
}

TEST_F(CursorSignInTest, TokenChecks) {
  add_account("cursor-1", "a@example.com");
  add_account("cursor-2", "b@example.com");
  // An expiry equal to the current time already counts as expired.
  stores_->cursor.value[1].expires = kNow * 1000;
  add_account("cursor-3", "c@example.com");
  // This account's expiry is still a minute ahead, so the flag alone has to refuse the token.
  stores_->cursor.value[2].signed_out = true;
  EXPECT_EQ(check_cursor_token(*stores_, "cursor-1").value(), "old-token");
  EXPECT_EQ(check_cursor_token(*stores_, "cursor-2").error(), kCursorTokenExpired);
  EXPECT_EQ(check_cursor_token(*stores_, "cursor-3").error(), kCursorTokenExpired);
  EXPECT_EQ(check_cursor_token(*stores_, "cursor-4").error(), kCursorAccountMissing);
  const json view = cursor_accounts_view(*stores_, flows_);
  EXPECT_EQ(view["accounts"][1]["status"], "signed-out");
  EXPECT_EQ(view["accounts"][2]["status"], "signed-out");
  EXPECT_TRUE(view["flow"].is_null());
}

TEST(CursorModelsView, KeepsUsableModelsInOrder) {
  const json reply = {{"models",
                       {{{"name", "default"}},
                        {{"name", "m1"}, {"clientDisplayName", "Model One"}, {"supportsAgent", true}},
                        {{"name", "hidden"}, {"isHidden", true}},
                        {{"name", "chat"}, {"isChatOnly", true}},
                        {{"name", "cmdk"}, {"onlySupportsCmdK", true}},
                        {{"name", "noagent"}, {"supportsAgent", false}},
                        {{"clientDisplayName", "nameless"}},
                        {{"name", "m2"}, {"isHidden", false}}}}};
  // Three of the eight entries remain. Hidden, chat-only and Cmd-K-only models are dropped, as are
  // those without a name or with supportsAgent false; a missing supportsAgent does not exclude m2.
  // "default" gets the id "auto" but keeps its name for display.
  const json view = cursor_models_view(reply);
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view[0], json({{"id", "auto"}, {"object", "model"}, {"owned_by", "cursor"}, {"display_name", "default"}}));
  EXPECT_EQ(view[1]["display_name"], "Model One");
  EXPECT_EQ(view[2]["id"], "m2");
  EXPECT_TRUE(cursor_models_view(json::object()).empty());
}

}  // namespace
}  // namespace tessary::accounts
