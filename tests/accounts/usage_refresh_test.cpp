// Usage and quota refresh of the subscription accounts against fake vendor usage
// interfaces on loopback.
#include "accounts/usage_refresh.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/token_fakes.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;
using tessary::testing::RecordedRequest;
using tessary::testing::ScriptedResponse;
using tessary::testing::write_file;

using tessary::testing::kNow;
using token_fakes::id_token;
using token_fakes::json_reply;

ScriptedResponse text_reply(const std::string &body, int status = 200) { return {status, {}, {body}}; }

std::string rfc3339(std::uint64_t seconds) {
  return base::unix_ms_to_rfc3339(static_cast<std::int64_t>(seconds) * 1000);
}

// Runs the refresh code against one loopback server that answers by path and records what it was
// asked. A test adds accounts to stores_, scripts replies with route(), runs refresh() or
// read_one(), then reads the outcome from routing_ and the traffic through seen().
class UsageRefreshTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    server_ = std::make_unique<FakeHttpServer>([this](FakeStream &stream) {
      while (stream.read_body()) {
      }
      const RecordedRequest &request = stream.request();
      // Routes are keyed without the query: "/grok/v1/billing?format=credits" is looked up as
      // "/grok/v1/billing". Without a '?' find() gives npos and substr() keeps the whole target.
      const std::string path = request.target.substr(0, request.target.find('?'));
      // Copied out under the lock and called after it is released, so a slow answer holds up no
      // other request and a route replaced meanwhile does not destroy the function being run.
      std::function<ScriptedResponse(const RecordedRequest &)> answer;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
        if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
      }
      FakeHttpServer::play(stream, answer ? answer(request) : text_reply("{}", 404));
    });
    // Short limits, so that a stalled peer ends the reading within the test.
    const auto limit = std::chrono::milliseconds(1500);
    // All four clients share the limit of 1500 ms. It is longer than the 400 ms of the late reply
    // below and shorter than the 4000 ms of the stalled one, so the first counts as an answer and
    // the second does not.
    stores_ =
        std::make_shared<SubscriptionStores>(ServiceClients{ServiceClient(limit, false), ServiceClient(limit, false),
                                                            ServiceClient(limit, false), ServiceClient(limit, false)});
    stores_->test_run = true;
    stores_->endpoints = subscription_endpoints(server_->url());
    stores_->data_root = dir("data");
    stores_->codex_home = dir("codex");
    stores_->claude_homes = dir("claude-homes");
    stores_->now_seconds = [] { return kNow; };
  }
  void TearDown() override {
    // The handler uses mutex_, routes_ and seen_, which are declared after server_ and so would be
    // destroyed before it. Ending the server here keeps the handler from touching dead members; if
    // a test has already reset it, this does nothing.
    server_.reset();
    TempHome::TearDown();
  }

  void route(const std::string &path, std::function<ScriptedResponse(const RecordedRequest &)> answer) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(answer);
  }
  void route(const std::string &path, const ScriptedResponse &reply) {
    route(path, [reply](const RecordedRequest &) { return reply; });
  }
  std::vector<RecordedRequest> seen(const std::string &path) {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest &r : seen_)
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }

  UsageSources sources() {
    return {stores_, flows_, routing_, [] { return std::nullopt; }};
  }

  Status run(asio::awaitable<Status> task) {
    asio::io_context context(1);
    std::optional<Status> out;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { out = co_await std::move(task); }, asio::detached);
    // run() returns when the context has no work left, which is after the coroutine has filled
    // out; reading *out any earlier would be undefined.
    context.run();
    return std::move(*out);
  }
  Status refresh(const std::string &kind) { return run(refresh_subscription_usage(sources(), kind)); }
  Status read_one(const std::string &id) { return run(read_account_usage(sources(), json{{"id", id}})); }

  // An empty result means no reading is stored, which differs from a stored reading of 0 percent.
  // It takes the routing lock itself, so call it before taking that lock in a test body.
  std::optional<Quota> quota(const std::string &id) {
    std::lock_guard lock(routing_->mutex);
    auto it = routing_->quotas.find(id);
    return it == routing_->quotas.end() ? std::nullopt : std::optional(it->second);
  }
  json cached(const std::string &id) {
    std::lock_guard lock(routing_->mutex);
    auto it = routing_->cached_usage.find(id);
    return it == routing_->cached_usage.end() ? json() : it->second;
  }

  // The ID doubles as label and login. An empty github token or needs_login each makes the account
  // unreadable for a refresh.
  void add_copilot(const std::string &id, const std::string &github, bool needs_login = false) {
    copilot_accounts::Account a;
    a.id = id;
    a.label = id;
    a.login = id;
    a.github = github;
    a.needs_login = needs_login;
    stores_->copilot.value.push_back(a);
  }
  // The account entry names its home directory, and the token lives in a credentials file there,
  // so the "home-1" of both must match. expiresAt is in milliseconds and an hour ahead, which
  // keeps the token current.
  void add_claude() {
    stores_->claude.value.push_back({"claude-subscription-1", "Claude", "c@example.com", "home-1", false});
    write_file(stores_->claude_homes / "home-1" / ".credentials.json",
               base::stored_json(
                   {{"claudeAiOauth", {{"accessToken", "claude-access"}, {"expiresAt", (kNow + 3600) * 1000}}}}));
  }
  void add_cursor() {
    stores_->cursor.value.push_back(
        {"cursor-1", "Cursor", "cu@example.com", "cursor-token", (kNow + 3600) * 1000, false});
  }
  void add_grok() {
    stores_->grok.value.push_back({"grok-1", "Grok", "g@example.com"});
    write_file(stores_->data_root / "grok-accounts" / "grok-1" / "auth.json",
               base::stored_json(
                   {{"xai", {{"key", "grok-key"}, {"email", "g@example.com"}, {"expires_at", rfc3339(kNow + 7200)}}}}));
    // A shell script plays the grok command. Its output holds two versions, and the request header
    // is expected to carry the build's 2.0.13, not the 1.4. It cannot be started without the
    // execute bit set below.
    const fs::path tool = dir("bin") / "grok";
    write_file(tool, "#!/bin/sh\necho 'grok-shell 1.4 (build 2.0.13)'\n");
    ::chmod(tool.c_str(), 0755);
    stores_->grok_command = tool;
  }
  // The expiry here is in seconds, unlike the milliseconds of the Claude and Cursor accounts. An
  // hour ahead, it lets the stored access token go out as it is.
  void add_chatgpt() {
    Account a;
    a.id = "acct-1";
    a.label = "ChatGPT";
    a.client_id = "client";
    a.access = "chatgpt-access";
    a.refresh = "refresh";
    a.expires = kNow + 3600;
    a.chatgpt_account_id = "org-7";
    stores_->vault.accounts.push_back(a);
  }

  std::unique_ptr<FakeHttpServer> server_;
  std::mutex mutex_;
  std::map<std::string, std::function<ScriptedResponse(const RecordedRequest &)>> routes_;
  // Holds unrouted requests too, since the handler records a request before it looks up the route.
  std::vector<RecordedRequest> seen_;
  std::shared_ptr<SubscriptionStores> stores_;
  std::shared_ptr<SignInFlows> flows_ = std::make_shared<SignInFlows>();
  std::shared_ptr<RoutingState> routing_ = std::make_shared<RoutingState>([] { return kNow; });
};

// Claude, Cursor and Grok report the share used, and the quota stores what is left: 100 - 30 = 70,
// 100 - 37.5 = 62.5 and 100 - 20 = 80. Copilot already reports the share left, so its 55.5 passes
// unchanged.
TEST_F(UsageRefreshTest, EachVendorsReplyBecomesTheAccountsQuota) {
  struct Case {
    const char *kind;
    const char *id;
    const char *path;
    json reply;
    double remaining;
    std::uint64_t resets_at;
    std::pair<const char *, const char *> header;
  };
  // Reset times arrive as RFC 3339 text, as Cursor's milliseconds in a string or as Grok's plain
  // seconds, and are compared as seconds. Grok's reset is the billingPeriodEnd at kNow + 4000, not
  // the currentPeriod end at kNow + 40.
  const std::vector<Case> cases = {
      // The five-hour window has no numeric utilization: the seven-day one is read.
      {"claude",
       "claude-subscription-1",
       "/api/oauth/usage",
       {{"five_hour", {{"utilization", "high"}, {"resets_at", rfc3339(kNow + 60)}}},
        {"seven_day", {{"utilization", 30}, {"resets_at", rfc3339(kNow + 5000)}}}},
       70,
       kNow + 5000,
       {"authorization", "Bearer claude-access"}},
      // Only the premium interactions snapshot counts; it resets at the later of its own
      // reset and the account's.
      {"copilot",
       "copilot-1",
       "/copilot_internal/user",
       {{"quota_reset_date", rfc3339(kNow + 100)},
        {"quota_reset_date_utc", rfc3339(kNow + 900)},
        {"quota_snapshots",
         {{"chat", {{"percent_remaining", 5}}},
          {"premium_interactions", {{"percent_remaining", 55.5}, {"quota_reset_at", rfc3339(kNow + 300)}}}}}},
       55.5,
       kNow + 900,
       {"authorization", "token gho-1"}},
      {"cursor",
       "cursor-1",
       "/aiserver.v1.DashboardService/GetCurrentPeriodUsage",
       {{"planUsage", {{"totalPercentUsed", 37.5}}}, {"billingCycleEnd", std::to_string((kNow + 86400) * 1000)}},
       62.5,
       kNow + 86400,
       {"authorization", "Bearer cursor-token"}},
      {"grok",
       "grok-1",
       "/grok/v1/billing",
       {{"config",
         {{"creditUsagePercent", 20},
          {"currentPeriod", {{"end", rfc3339(kNow + 40)}}},
          {"billingPeriodEnd", kNow + 4000}}}},
       80,
       kNow + 4000,
       {"x-grok-client-version", "2.0.13"}},
  };
  // All four accounts exist before the first refresh, so a refresh that also read a kind further
  // down the list would leave a second request for that case to find.
  add_claude();
  add_copilot("copilot-1", "gho-1");
  add_cursor();
  add_grok();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    route(c.path, json_reply(c.reply));
    Status done = refresh(c.kind);
    ASSERT_TRUE(done.ok()) << done.error();
    const std::optional<Quota> q = quota(c.id);
    ASSERT_TRUE(q.has_value());
    EXPECT_DOUBLE_EQ(q->remaining_percent, c.remaining);
    EXPECT_EQ(q->resets_at, c.resets_at);
    EXPECT_EQ(q->checked_at, kNow);
    const auto requests = seen(c.path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header(c.header.first), c.header.second);
    std::lock_guard lock(routing_->mutex);
    EXPECT_EQ(routing_->usage_refreshes[c.kind], kNow);
  }
  EXPECT_EQ(seen("/api/oauth/usage")[0].header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(seen("/copilot_internal/user")[0].header("editor-version"), "vscode/1.140.0");
  EXPECT_EQ(seen("/grok/v1/billing")[0].target, "/grok/v1/billing?format=credits");
  EXPECT_EQ(seen("/grok/v1/billing")[0].header("authorization"), "Bearer grok-key");
}

// The replies fail in different ways: an HTTP error status, a body that is not JSON, JSON without
// a usable number, and no answer in time. None of them may disturb the reading stored before.
TEST_F(UsageRefreshTest, VendorFailuresKeepTheAccountsLastReading) {
  struct Case {
    const char *kind;
    const char *id;
    const char *path;
    ScriptedResponse reply;
    const char *message;
  };
  // The reply itself has status 200, but its head comes after 4000 ms, past the clients' 1500 ms
  // limit. No status arrived, so the expected message names none.
  ScriptedResponse stalled = json_reply(json::object());
  stalled.head_delay = std::chrono::milliseconds(4000);
  // Numbers sent as text do not count: Claude's "50" and Grok's "20" lead to the same message as a
  // missing or null value.
  const std::vector<Case> cases = {
      {"copilot", "copilot-1", "/copilot_internal/user", json_reply({{"message", "no"}}, 503),
       "读取 Copilot 额度失败（HTTP 503）"},
      {"copilot", "copilot-1", "/copilot_internal/user", text_reply("<html>"), "Copilot 额度格式无法识别"},
      {"copilot", "copilot-1", "/copilot_internal/user", stalled, "读取 Copilot 额度失败"},
      {"copilot", "copilot-1", "/copilot_internal/user", json_reply(json::array({1, 2})),
       "官方返回中没有可确认的套餐额度"},
      {"claude", "claude-subscription-1", "/api/oauth/usage", json_reply(json::object(), 429),
       "读取 Claude 额度失败（HTTP 429）"},
      {"claude", "claude-subscription-1", "/api/oauth/usage", text_reply("nope"), "Claude 额度格式无法识别"},
      {"claude", "claude-subscription-1", "/api/oauth/usage",
       json_reply({{"five_hour", {{"utilization", "50"}}}, {"seven_day", nullptr}}), "官方返回中没有可确认的套餐额度"},
      {"grok", "grok-1", "/grok/v1/billing", json_reply(json::object(), 500), "读取 Grok 额度失败（HTTP 500）"},
      {"grok", "grok-1", "/grok/v1/billing", text_reply("{"), "Grok 额度格式无法识别"},
      {"grok", "grok-1", "/grok/v1/billing", json_reply({{"config", {{"creditUsagePercent", "20"}}}}),
       "官方返回中没有可确认的套餐额度"},
      {"cursor", "cursor-1", "/aiserver.v1.DashboardService/GetCurrentPeriodUsage",
       json_reply({{"planUsage", {{"totalPercentUsed", nullptr}}}}), "官方返回中没有可确认的套餐额度"},
      {"cursor", "cursor-1", "/aiserver.v1.DashboardService/GetCurrentPeriodUsage", json_reply(json::object(), 500),
       "Cursor 请求未完成（HTTP 500）"},
  };
  add_claude();
  add_copilot("copilot-1", "gho-1");
  add_cursor();
  add_grok();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // Seeds the reading anew for each case: reset time 77 first, then 42 percent left. A failure
    // that cleared or overwrote it would show in the checks below.
    store_quota_reading(*routing_, c.id, 77, 42);
    route(c.path, c.reply);
    Status done = refresh(c.kind);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.message);
    ASSERT_TRUE(quota(c.id).has_value());
    EXPECT_DOUBLE_EQ(quota(c.id)->remaining_percent, 42);
    EXPECT_EQ(quota(c.id)->resets_at, 77u);
  }
}

TEST_F(UsageRefreshTest, ThirtyOneAccountsAreAllReadAndTheFirstFailureInAccountOrderIsReported) {
  // Accounts 0 to 30 get tokens that carry their own number, so the handler can tell from the
  // authorization header which account is asking.
  for (int i = 0; i < 31; ++i) add_copilot("copilot-" + std::to_string(i), "gho-" + std::to_string(i));
  route("/copilot_internal/user", [](const RecordedRequest &request) {
    const std::string token = request.header("authorization");
    // The earlier failure answers last.
    if (token == "token gho-7") {
      // 400 ms stays within the 1500 ms limit, so this counts as an HTTP 503 and not as a timeout.
      // Account 20's 500 can arrive first, yet the message must be the one of account 7.
      ScriptedResponse late = json_reply(json::object(), 503);
      late.head_delay = std::chrono::milliseconds(400);
      return late;
    }
    if (token == "token gho-20") return json_reply(json::object(), 500);
    // The number after the prefix becomes the percentage, "token gho-12" giving 12, so a reading
    // stored under the wrong account would be noticed.
    const int n = std::stoi(token.substr(std::string("token gho-").size()));
    return json_reply({{"quota_snapshots", {{"premium_interactions", {{"percent_remaining", n}}}}}});
  });
  Status done = refresh("copilot");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "读取 Copilot 额度失败（HTTP 503）");
  // Two failures must not stop the other reads: 31 requests are made and 29 readings stored.
  EXPECT_EQ(seen("/copilot_internal/user").size(), 31u);
  for (int i = 0; i < 31; ++i) {
    SCOPED_TRACE(i);
    const std::optional<Quota> q = quota("copilot-" + std::to_string(i));
    if (i == 7 || i == 20) {
      EXPECT_FALSE(q.has_value());
    } else {
      ASSERT_TRUE(q.has_value());
      EXPECT_DOUBLE_EQ(q->remaining_percent, i);
    }
  }
}

// Copilot has accounts here but none that can be read: the first holds a token yet needs a login,
// the second needs no login but has no token. Cursor has no account, and "api" is a kind without a
// quota to read.
TEST_F(UsageRefreshTest, KindsWithoutReadableAccountsFail) {
  add_copilot("copilot-1", "gho-1", true);
  add_copilot("copilot-2", "", false);
  struct Case {
    const char *kind;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"copilot", "没有已登录的订阅账号，请先在此应用中登录"},
      {"cursor", "没有已登录的订阅账号，请先在此应用中登录"},
      {"api", "此登录方式暂未提供可读取的套餐额度，请查看官方用量页面"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    Status done = refresh(c.kind);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.message);
    std::lock_guard lock(routing_->mutex);
    // The time of the attempt is noted even when it fails before any account is read.
    EXPECT_EQ(routing_->usage_refreshes[c.kind], kNow);
  }
  EXPECT_TRUE(seen("/copilot_internal/user").empty());
}

// The background form gives no Status back, so its effects are checked in routing_ alone. Both
// refreshes share one context, and run() returns once the two have ended.
TEST_F(UsageRefreshTest, BackgroundRefreshStoresWhatItReadAndDropsItsMessage) {
  add_copilot("copilot-1", "gho-1");
  route("/copilot_internal/user",
        json_reply({{"quota_snapshots", {{"premium_interactions", {{"percent_remaining", 40}}}}}}));
  asio::io_context context(1);
  asio::co_spawn(context, refresh_usage_in_background(sources(), "copilot"), asio::detached);
  asio::co_spawn(context, refresh_usage_in_background(sources(), "cursor"), asio::detached);  // fails quietly
  context.run();
  ASSERT_TRUE(quota("copilot-1").has_value());
  EXPECT_EQ(quota("copilot-1")->remaining_percent, 40);
  std::lock_guard lock(routing_->mutex);
  EXPECT_EQ(routing_->usage_refreshes["cursor"], kNow);
}

// The quota holds one window while the cached usage keeps both. Here the stored one is the
// secondary: 100 - 60 = 40 percent left, resetting at kNow + 9000, not the primary with its 75.
TEST_F(UsageRefreshTest, ChatgptUsageIsCachedAndItsHeadlineStored) {
  add_chatgpt();
  route("/backend-api/wham/usage",
        json_reply(
            {{"plan_type", "plus"},
             {"rate_limit",
              {{"allowed", true},
               {"primary_window", {{"used_percent", 25}, {"reset_at", kNow + 600}, {"limit_window_seconds", 18000}}},
               {"secondary_window", {{"used_percent", 60}, {"reset_at", kNow + 9000}}}}}}));
  Status done = refresh("chatgpt");
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(quota("acct-1").has_value());
  EXPECT_DOUBLE_EQ(quota("acct-1")->remaining_percent, 40);
  EXPECT_EQ(quota("acct-1")->resets_at, kNow + 9000);
  const json details = cached("acct-1");
  EXPECT_EQ(details["planType"], "plus");
  EXPECT_EQ(details["windows"].size(), 2u);
  EXPECT_EQ(details["checkedAt"], kNow);
  const auto requests = seen("/backend-api/wham/usage");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer chatgpt-access");
  EXPECT_EQ(requests[0].header("user-agent"), "Tessary/1.1.7");
  EXPECT_EQ(requests[0].header("chatgpt-account-id"), "org-7");
}

// No reading is seeded here, so a failure must leave quota() empty. The cached usage still records
// the HTTP status, which is 200 when the reply arrived but could not be used.
TEST_F(UsageRefreshTest, ChatgptFailuresLeaveTheStatusInTheCachedUsage) {
  add_chatgpt();
  struct Case {
    ScriptedResponse reply;
    json status;
    const char *message;
  };
  const std::vector<Case> cases = {
      {json_reply(json::object(), 403), 403,
       "读取 ChatGPT 额度失败（HTTP 403），当前授权可能不支持此额度接口；可继续选择模型并查看官方用量页面"},
      {json_reply({{"rate_limit", {{"primary_window", {{"used_percent", "25"}, {"reset_at", kNow}}}}}}), 200,
       "官方返回中没有完整可确认的 ChatGPT 额度窗口（HTTP 200），可继续选择模型"},
      {json_reply(json::array()), 200, "官方返回中没有完整可确认的 ChatGPT 额度窗口（HTTP 200），可继续选择模型"},
      {text_reply("<html>"), 200, "授权服务返回无效数据（HTTP 200）"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    route("/backend-api/wham/usage", c.reply);
    Status done = refresh("chatgpt");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.message);
    EXPECT_EQ(cached("acct-1")["httpStatus"], c.status);
    EXPECT_EQ(cached("acct-1")["source"], "chatgpt-wham");
    EXPECT_FALSE(quota("acct-1").has_value());
  }
  // No answer at all: the placeholder of the reading's start stays.
  server_.reset();
  Status done = refresh("chatgpt");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), kChatgptQuotaNetworkFailed);
  // The last case left httpStatus 200 in the cache. The null shows that a new reading starts by
  // replacing the old entry, and the whole object is compared so that nothing of the old one
  // remains.
  EXPECT_EQ(
      cached("acct-1"),
      (json{{"httpStatus", nullptr}, {"source", "chatgpt-wham"}, {"windows", json::array()}, {"checkedAt", kNow}}));
}

TEST_F(UsageRefreshTest, TheUsersOwnOfficialLoginStoresItsQuotaOrItsError) {
  write_file(stores_->codex_home / "auth.json",
             base::stored_json({{"auth_mode", "chatgpt"},
                                {"tokens",
                                 {{"access_token", "at-ext"},
                                  {"account_id", "org-ext"},
                                  {"id_token", id_token({{"sub", "user-ext"}, {"email", "e@example.com"}})}}}}));
  route("/backend-api/wham/usage",
        json_reply({{"rate_limit", {{"primary_window", {{"used_percent", 10}, {"reset_at", kNow + 300}}}}}}));
  Status done = read_one("official-chatgpt");
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(quota("official-chatgpt").has_value());
  EXPECT_DOUBLE_EQ(quota("official-chatgpt")->remaining_percent, 90);
  EXPECT_EQ(quota("official-chatgpt")->resets_at, kNow + 300);
  const json details = cached("official-chatgpt");
  EXPECT_EQ(details["cached"], false);
  EXPECT_TRUE(details["accountKey"].is_string());
  EXPECT_FALSE(details["accountKey"].get<std::string>().empty());

  // A refusal forgets the reading and keeps the view's error.
  route("/backend-api/wham/usage", json_reply(json::object(), 401));
  done = read_one("official-chatgpt");
  // The refusal is a completed reading: the Status is ok, and the 401 is found in quota_errors
  // instead.
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(quota("official-chatgpt").has_value());
  {
    std::lock_guard lock(routing_->mutex);
    EXPECT_EQ(routing_->quota_errors["official-chatgpt"],
              "官方登录暂时未通过验证（HTTP 401），请在 ChatGPT 中确认登录后刷新");
  }

  // A reading that cannot be made keeps its message as the quota error and fails.
  write_file(stores_->codex_home / "auth.json", "{not json");
  // The file cannot be parsed, so unlike the 401 this ends in a failed Status, with the same text
  // in quota_errors.
  done = read_one("official-chatgpt");
  ASSERT_FALSE(done.ok());
  std::lock_guard lock(routing_->mutex);
  EXPECT_EQ(routing_->quota_errors["official-chatgpt"], done.error());
  EXPECT_FALSE(done.error().empty());
}

}  // namespace
}  // namespace tessary::accounts
