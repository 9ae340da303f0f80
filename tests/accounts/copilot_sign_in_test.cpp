// Copilot sign-ins through GitHub's device flow against a fake GitHub and Copilot API.
#include "accounts/copilot_sign_in.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/accounts_messages.hpp"
#include "accounts/copilot_tokens.hpp"
#include "accounts/scripted_routes.hpp"
#include "accounts/subscription_stores.hpp"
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
using std::chrono::seconds;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;
using tessary::testing::read_file;

using tessary::testing::kNow;
// One fake server stands in for both GitHub and the Copilot API, so the path alone tells the calls
// apart.
constexpr const char *kDevice = "/login/device/code";
constexpr const char *kAccess = "/login/oauth/access_token";
constexpr const char *kUser = "/user";
constexpr const char *kExchange = "/copilot_internal/v2/token";

// Status 200 also carries the refusals of the token poll, whose error is a field of the body.
ScriptedAnswer reply(const json &body) { return {200, base::wire_json(body)}; }

TEST(CopilotPollTiming, IntervalAndLifetimeAreClamped) {
  struct Case {
    json device;
    long interval;
    long lifetime;
  };
  // Seconds throughout. An interval of 0 is raised to 1 and 120 is cut to 60; a lifetime of 7200
  // is cut to 1800. A missing value, the text "3" or a lifetime of -1 falls back to the defaults,
  // 5 and 900.
  const std::vector<Case> cases = {
      {{{"interval", 0}}, 1, 900},
      {{{"interval", 120}, {"expires_in", 7200}}, 60, 1800},
      {{{"interval", 7}, {"expires_in", 600}}, 7, 600},
      {{{"interval", "3"}, {"expires_in", -1}}, 5, 900},
      {json::object(), 5, 900},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device.dump());
    const CopilotPollTiming timing = copilot_poll_timing(c.device);
    EXPECT_EQ(timing.interval.count(), c.interval);
    EXPECT_EQ(timing.lifetime.count(), c.lifetime);
  }
  // Each slowdown adds 5 seconds, so 5 becomes 10 and then 15, while 58 would reach 63 and stops
  // at the cap of 60.
  EXPECT_EQ(copilot_slower_interval(copilot_slower_interval(seconds(5))), seconds(15));
  EXPECT_EQ(copilot_slower_interval(seconds(58)), seconds(60));
}

TEST(CopilotEndpoints, OnlyCopilotHostsOverHttpsAreAccepted) {
  SubscriptionStores stores(make_service_clients(false));
  stores.endpoints = subscription_endpoints(std::nullopt);
  // Trailing slashes are dropped, however many there are in these cases. The host must match at a
  // dot, which is why evilgithubcopilot.com is refused although it ends in the same letters. Text
  // that is no URL gets a different error from a host that is not allowed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.githubcopilot.com/", "https://api.githubcopilot.com"},
      {"https://api.business.githubcopilot.com//", "https://api.business.githubcopilot.com"},
      {"https://example.com", kCopilotEndpointUnauthorized},
      {"https://githubcopilot.com.example.com", kCopilotEndpointUnauthorized},
      {"https://evilgithubcopilot.com", kCopilotEndpointUnauthorized},
      {"http://api.githubcopilot.com", kCopilotEndpointUnauthorized},
      {"not a url", kCopilotEndpointInvalid},
  };
  for (const auto &[api, expected] : cases) {
    SCOPED_TRACE(api);
    Result<std::string> checked = check_copilot_endpoints(stores, {{"endpoints", {{"api", api}}}});
    // Folds value and error into one string, so a wrongly accepted address appears in the failure
    // message.
    EXPECT_EQ(checked.ok() ? *checked : checked.error(), expected);
  }
  // An answer without endpoints falls back to the default API address.
  EXPECT_EQ(check_copilot_endpoints(stores, json::object()).value(), "https://api.githubcopilot.com");
}

TEST(CopilotQuota, PremiumInteractionsGiveTheReading) {
  // The chat snapshot has a different percentage, so a reading taken from the wrong entry would
  // show as 10.
  const json snapshots = {
      {"chat", {{"percent_remaining", 10}}},
      {"premium_interactions", {{"percent_remaining", 62.5}, {"quota_reset_at", "2027-01-01T00:00:00Z"}}}};
  auto reading = parse_copilot_quota(snapshots, 100);
  ASSERT_TRUE(reading.has_value());
  EXPECT_DOUBLE_EQ(reading->remaining, 62.5);
  EXPECT_EQ(reading->resets_at, 1798761600u);
  // The reset, 1798761600, lies before the given time of 1900000000, so the later of the two is
  // returned and a reset is never reported in the past.
  EXPECT_EQ(parse_copilot_quota(snapshots, 1900000000)->resets_at, 1900000000u);
  // A percentage sent as text is not converted, and the chat entry is no substitute for a missing
  // premium one; both give no reading.
  EXPECT_FALSE(parse_copilot_quota({{"premium_interactions", {{"percent_remaining", "62"}}}}, 0).has_value());
  EXPECT_FALSE(parse_copilot_quota({{"chat", {{"percent_remaining", 10}}}}, 0).has_value());
  EXPECT_FALSE(parse_copilot_quota(json::array(), 0).has_value());
}

// Runs sign-ins on a background thread against the fake server. begin() enters through the general
// subscription start, which reaches the Copilot code by the branch registered in SetUp, and
// returns once the device code is settled; finished() then waits for the polling to end. Tests
// script the routes before begin(), because the requests start at once.
class CopilotSignInTest : public tessary::testing::TempHome {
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
    // Registered after context_ is built because the branch table lives inside it; the lambda
    // looks context_ up again when it is called.
    context_->vendor_branches[SignInBranch::kCopilot] = [this](std::string id) {
      return start_copilot_sign_in(*context_, std::move(id));
    };
    // Started last, so the thread never sees a half-built fixture.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Order matters: pending sign-ins are cancelled first, then the loop loses its guard and
    // stops, and the join comes before any member the thread uses is destroyed. A std::thread
    // destroyed while still joinable would terminate the program.
    cancel_pending_sign_ins(flows_);
    guard_.reset();
    io_.stop();
    thread_.join();
    TempHome::TearDown();
  }
  Status begin(const std::string &account_id = "") {
    // The coroutine runs on the io_ thread while the test thread blocks on the future. Calling
    // this from the io_ thread would deadlock.
    return asio::co_spawn(io_, begin_subscription_sign_in(*context_, "copilot", account_id), asio::use_future).get();
  }
  SignInFlow finished() {
    // On a timeout the expectation records the failure and an empty flow is returned, so the test
    // goes on to its own checks.
    auto flow = wait_for_finished_flow(flows_, kCopilotKind, std::chrono::seconds(30));
    EXPECT_TRUE(flow.has_value());
    return flow.value_or(SignInFlow{});
  }
  // A device code polled every second.
  void device_code() {
    // The interval of 0 is raised to one second, which keeps the tests short. The verification
    // address is on the fake server because an address elsewhere is refused.
    routes_.add(kDevice, {reply({{"device_code", "dev-1"},
                                 {"user_code", "ABCD-1234"},
                                 {"verification_uri", server_->url("/login/device")},
                                 {"interval", 0},
                                 {"expires_in", 900}})});
  }
  void github_user(const json &user) { routes_.add(kUser, {reply(user)}); }
  void exchange(const json &body) { routes_.add(kExchange, {reply(body)}); }
  // The API address ends in a slash on purpose, to show that it is stored without one.
  json plan() {
    return {{"token", "copilot-token"}, {"expires_at", kNow + 1500}, {"endpoints", {{"api", server_->url("/api/")}}}};
  }

  // Declared before server_, whose handler uses it, so it is destroyed after the server.
  fakes::ScriptedRoutes routes_;
  std::unique_ptr<FakeHttpServer> server_;
  std::unique_ptr<SubscriptionStores> stores_;
  SignInFlows flows_;
  asio::io_context io_{1};
  // Keeps io_.run() from returning while no sign-in is active. It is built from io_, so it must
  // stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::unique_ptr<SignInContext> context_;
  std::thread thread_;
};

TEST_F(CopilotSignInTest, DeviceFlowStoresTheAccount) {
  device_code();
  // The first poll already brings the token, hence the single request expected below.
  routes_.add(kAccess, {reply({{"access_token", "gho_1"}})});
  github_user({{"id", 42}, {"login", "octo"}});
  exchange(plan());
  ASSERT_TRUE(begin().ok());
  const SignInFlow flow = finished();
  ASSERT_EQ(flow.status, "complete") << flow.error;
  EXPECT_TRUE(flow.account_id.starts_with("copilot-"));
  EXPECT_EQ(flow.authorization["userCode"], "ABCD-1234");

  const auto device = routes_.requests_to(kDevice);
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].body, "client_id=" + std::string(kCopilotClientId));
  EXPECT_EQ(device[0].header("accept"), "application/json");
  const auto polls = routes_.requests_to(kAccess);
  ASSERT_EQ(polls.size(), 1u);
  // The body is form-encoded, so the colons of the grant type arrive as %3A.
  EXPECT_EQ(polls[0].body, "client_id=" + std::string(kCopilotClientId) +
                               "&device_code=dev-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  const auto user = routes_.requests_to(kUser);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].header("authorization"), "Bearer gho_1");
  EXPECT_EQ(user[0].header("user-agent"), "Tessary");
  // The two calls send the same GitHub token under different schemes: "Bearer" for the user,
  // "token" for the exchange.
  EXPECT_EQ(routes_.requests_to(kExchange).at(0).header("authorization"), "token gho_1");

  // Read back from disk, so this checks what a restart would find and not just the store in
  // memory.
  const json stored = json::parse(read_file(stores_->data_root / "copilot-accounts.json"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], flow.account_id);
  EXPECT_EQ(stored[0]["label"], "Copilot-octo");
  EXPECT_EQ(stored[0]["subject"], "42");
  EXPECT_EQ(stored[0]["login"], "octo");
  EXPECT_EQ(stored[0]["github"], "gho_1");
  EXPECT_EQ(stored[0]["access"], "copilot-token");
  EXPECT_EQ(stored[0]["expires"], kNow + 1500);
  EXPECT_EQ(stored[0]["api"], server_->url("/api"));
  const json view = copilot_accounts_view(*stores_, flows_);
  // The login stands in the email field. Comparing the whole object also proves that none of the
  // stored tokens reaches the view.
  EXPECT_EQ(view["accounts"][0], json({{"id", flow.account_id},
                                       {"label", "Copilot-octo"},
                                       {"email", "octo"},
                                       {"platform", "copilot"},
                                       {"status", "connected"}}));
  EXPECT_EQ(view["flow"]["userCode"], "ABCD-1234");
}

TEST_F(CopilotSignInTest, FailuresEndTheFlowAndSaveNothing) {
  struct Case {
    const char *name;
    json poll;
    json user;
    json exchange;  // null: the plan
    const char *error;
  };
  const json login = {{"access_token", "gho_1"}};
  const json user = {{"id", 42}, {"login", "octo"}};
  // The cases fail at successive steps: the first three at the poll, the next at the user lookup,
  // the last two at the exchange. The foreign host gives kIsolatedEndpointInvalid here, not the
  // unauthorized error seen with the default endpoints above.
  const std::vector<Case> cases = {
      {"denied", {{"error", "access_denied"}}, user, nullptr, kGithubAuthorizationCancelled},
      {"expired code", {{"error", "expired_token"}}, user, nullptr, kGithubDeviceAuthorizationFailed},
      {"no token", {{"access_token", ""}}, user, nullptr, kGithubNoCredentials},
      {"no identity", login, {{"id", nullptr}, {"login", "octo"}}, nullptr, kGithubNoIdentity},
      {"no plan", login, user, {{"expires_at", kNow}}, kCopilotNoPlan},
      {"foreign endpoint",
       login,
       user,
       {{"token", "t"}, {"endpoints", {{"api", "https://example.com"}}}},
       kIsolatedEndpointInvalid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's answers, which could otherwise be served to this one.
    routes_.reset();
    device_code();
    routes_.add(kAccess, {reply(c.poll)});
    github_user(c.user);
    exchange(c.exchange.is_null() ? plan() : c.exchange);
    // The device code is valid in every case, so the start succeeds and the error can only come
    // from the flow.
    ASSERT_TRUE(begin().ok());
    const SignInFlow flow = finished();
    EXPECT_EQ(flow.status, "failed");
    EXPECT_EQ(flow.error, c.error);
    EXPECT_TRUE(stores_->copilot.value.empty());
    EXPECT_TRUE(read_file(stores_->data_root / "copilot-accounts.json").empty());
  }
}

TEST_F(CopilotSignInTest, ReSignOfAnotherGithubUserKeepsTheOldAccount) {
  copilot_accounts::Account old;
  old.id = "copilot-old";
  old.label = "Mine";
  // GitHub's numeric id is kept as text, so the new user's 42 is compared as "42" with this "7".
  old.subject = "7";
  old.github = "gho_old";
  stores_->copilot.value.push_back(old);
  device_code();
  routes_.add(kAccess, {reply({{"access_token", "gho_1"}})});
  github_user({{"id", 42}, {"login", "octo"}});
  exchange(plan());
  ASSERT_TRUE(begin("copilot-old").ok());
  const SignInFlow flow = finished();
  EXPECT_EQ(flow.error, kSignedInAccountDiffers);
  EXPECT_EQ(stores_->copilot.value.at(0).github, "gho_old");
  // The identity is compared before the exchange, so no Copilot token is requested for the wrong
  // user.
  EXPECT_EQ(routes_.count(kExchange), 0);
}

TEST_F(CopilotSignInTest, StartRefusals) {
  struct Case {
    const char *name;
    json device;
    const char *error;
  };
  // Each answer has a single defect, a missing code or an address on another host, so each error
  // has one possible cause.
  const std::vector<Case> cases = {
      {"no device code",
       {{"user_code", "U"}, {"verification_uri", server_->url("/login/device")}},
       kGithubDeviceCodeInvalid},
      {"no user code",
       {{"device_code", "D"}, {"verification_uri", server_->url("/login/device")}},
       kGithubDeviceCodeInvalid},
      {"foreign address",
       {{"device_code", "D"}, {"user_code", "U"}, {"verification_uri", "https://example.com/x"}},
       kGithubNoAuthorizationUrl},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    routes_.reset();
    routes_.add(kDevice, {reply(c.device)});
    // The error comes from the start itself; the token poll is never scripted here.
    EXPECT_EQ(begin().error(), c.error);
  }
  routes_.reset();
  routes_.add(kDevice, {{500, "{}"}});
  EXPECT_EQ(begin().error(), "Copilot 授权请求失败（HTTP 500）");
  // The device route was last scripted to fail with 500, so getting this error instead shows that
  // the account is looked up before GitHub is asked.
  EXPECT_EQ(begin("copilot-missing").error(), kCopilotAccountMissing);
}

TEST_F(CopilotSignInTest, CancelDuringTheWaitEndsTheFlow) {
  // With 60 seconds between polls and finished() waiting at most 30, the flow can end in time only
  // if cancelling interrupts the wait.
  routes_.add(kDevice, {reply({{"device_code", "dev-1"},
                               {"user_code", "ABCD-1234"},
                               {"verification_uri", server_->url("/login/device")},
                               {"interval", 60}})});
  ASSERT_TRUE(begin().ok());
  cancel_copilot_flow(flows_);
  const SignInFlow flow = finished();
  EXPECT_EQ(flow.status, "cancelled");
  // No poll was sent, which also shows that the first one comes after a full interval, not right
  // after the device code.
  EXPECT_EQ(routes_.count(kAccess), 0);
}

}  // namespace
}  // namespace tessary::accounts
