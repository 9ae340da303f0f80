// Official ChatGPT logins through a fake Codex app server (a shell script speaking line
// JSON-RPC), and the usage reading with its cache against a fake ChatGPT backend.
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/accounts_messages.hpp"
#include "accounts/app_server.hpp"
#include "accounts/chatgpt_usage.hpp"
#include "accounts/credentials.hpp"
#include "accounts/native_auth_tokens.hpp"
#include "accounts/official_logins.hpp"
#include "accounts/official_requests.hpp"
#include "accounts/official_sign_in.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_fakes.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::read_file;
using tessary::testing::ScriptedResponse;
using tessary::testing::write_file;

using tessary::testing::kNow;
using token_fakes::id_token;

// Answers by method; the client's lines go to $FAKE_APP_LOG, and the login it was given
// to $FAKE_SEEN_LOGIN.
constexpr const char *kFakeAppServer = R"SH(#!/bin/sh
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$FAKE_APP_LOG"
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"id":1,"result":{"userAgent":"fake"}}\n' ;;
    *'"method":"account/login/start"'*)
      printf '{"id":"srv-1","method":"item/tool/requestUserInput","params":{}}\n'
      IFS= read -r answer
      printf '%s\n' "$answer" >> "$FAKE_APP_LOG"
      printf '{"method":"account/updated","params":{}}\n'
      printf '{"id":2,"result":{"loginId":"login-1","authUrl":"%s/oauth/authorize?x=1"}}\n' "$FAKE_ISSUER"
      cat "$FAKE_LOGIN" > "$CODEX_HOME/auth.json"
      printf '{"method":"account/login/completed","params":{"loginId":"another","success":false}}\n'
      printf '{"method":"account/login/completed","params":{"loginId":"login-1","success":true}}\n' ;;
    *'"method":"account/read"'*)
      cat "$FAKE_LOGIN" > "$CODEX_HOME/auth.json"
      printf '{"id":2,"result":{"account":{"type":"chatgpt"}}}\n' ;;
    *'"method":"account/rateLimits/read"'*)
      cp "$CODEX_HOME/auth.json" "$FAKE_SEEN_LOGIN"
      if [ "$FAKE_MODE" = refuse ]; then printf '{"id":2,"error":{"code":"busy"}}\n'; continue; fi
      if [ "$FAKE_MODE" = rotate ]; then cat "$FAKE_LOGIN" > "$CODEX_HOME/auth.json"; fi
      printf '{"id":2,"result":{"rateLimits":{"limitId":"codex","planType":"plus","primary":{"usedPercent":40,"resetsAt":100,"windowDurationMins":300},"secondary":{"usedPercent":70,"resetsAt":200}},"rateLimitResetCredits":{"availableCount":1,"credits":[{"id":"c1","expiresAt":5}]}}}\n' ;;
  esac
done
)SH";

json login(const std::string &account, const std::string &refresh) {
  return {{"auth_mode", "chatgpt"},
          {"tokens",
           {{"access_token", "at-" + account},
            {"refresh_token", refresh},
            {"account_id", account},
            {"id_token", id_token({{"sub", "user-" + account}, {"email", account + "@example.com"}})}}},
          {"last_refresh", "2026-01-01T00:00:00Z"}};
}

// Runs the coroutines on a background thread while the test thread starts them and waits. The
// stores, the flows and the fake script's files are shared by all steps of a test, so a later
// sign-in sees what an earlier one saved.
class OfficialAccountsTest : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    stores_ = std::make_unique<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    stores_->endpoints = subscription_endpoints(std::string("http://127.0.0.1:4100"));
    stores_->data_root = dir("data");
    stores_->codex_home = dir("codex");
    stores_->now_seconds = [] { return kNow; };
    script_ = dir("bin") / "codex";
    write_file(script_, kFakeAppServer);
    // The script is started as a command, so it needs the execute permission.
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    // This is the login the fake hands out whenever it writes auth.json. Its refresh token
    // "rt-new" differs from the "rt-old" that tests start with, which makes a rotation visible.
    write_file(dir("fake") / "login.json", base::stored_json(login("acct-1", "rt-new")));
    // The script finds its files through the environment. The last argument, 1, overwrites paths
    // left by an earlier test in the same process.
    setenv("FAKE_APP_LOG", (dir("fake") / "log").c_str(), 1);
    setenv("FAKE_SEEN_LOGIN", (dir("fake") / "seen.json").c_str(), 1);
    setenv("FAKE_LOGIN", (dir("fake") / "login.json").c_str(), 1);
    // The fake puts this in front of /oauth/authorize, so the sign-in address it returns belongs
    // to the configured issuer.
    setenv("FAKE_ISSUER", stores_->endpoints.openai_issuer.c_str(), 1);
    // The callback supplies the path of the Codex command, which here is the fake script.
    context_ = std::make_unique<SignInContext>(
        SignInContext{*stores_, flows_, io_.get_executor(), [this] { return std::optional(script_); }, {}});
    // Started last, once the stores, script and context that its coroutines use are in place.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: pending sign-ins are cancelled first, then the loop is stopped and its
  // thread joined, and only then is the base class torn down. The join is also required because
  // destroying a joinable std::thread ends the process.
  void TearDown() override {
    cancel_pending_sign_ins(flows_);
    guard_.reset();
    // Makes run() return even if handlers are still waiting, so the join below does not depend on
    // them finishing.
    io_.stop();
    thread_.join();
    TempHome::TearDown();
  }

  // Results have no empty state, which the future wants: carried in an optional.
  template <class T>
  T run(asio::awaitable<T> task) {
    // The task is moved in as a parameter, so the wrapper's coroutine frame owns it for as long as
    // it runs.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    // Blocks the test thread until the io thread has finished the task, and rethrows an exception
    // the task threw. Calling it from the io thread would deadlock, since that single thread would
    // be waiting for itself.
    return std::move(*asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future).get());
  }
  // Reads what the client has sent so far, over all fake servers started in this test. If no
  // server ever logged a line, the file does not exist and the result is empty.
  std::vector<json> client_lines() {
    std::vector<json> out;
    std::ifstream in(dir("fake") / "log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  std::unique_ptr<SubscriptionStores> stores_;
  SignInFlows flows_;
  // The hint of 1 fits the single thread that runs this context.
  asio::io_context io_{1};
  // Keeps run() from returning while no coroutine is pending, such as between two run() calls of a
  // test. It is built from io_, so it must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::unique_ptr<SignInContext> context_;
  std::thread thread_;
  std::filesystem::path script_;
};

// Starting a sign-in only opens a flow, and the outcome is read from flows_ later. The fake writes
// auth.json and then reports two completions: a failed one for login "another" and a successful
// one for "login-1". The flow must skip the first, since only the second carries the login id it
// was given.
TEST_F(OfficialAccountsTest, OfficialSignInSavesTheLoginTheAppServerWrote) {
  ASSERT_TRUE(run(begin_subscription_sign_in(*context_, "chatgpt-official", "")).ok());
  auto flow = wait_for_finished_flow(flows_, kOfficialKind, std::chrono::seconds(20));
  ASSERT_TRUE(flow.has_value());
  ASSERT_EQ(flow->status, "complete") << flow->error;
  // A login not seen before gets an id made from the id of its flow.
  EXPECT_EQ(flow->account_id, "official-chatgpt-" + flow->id);
  EXPECT_EQ(flow->authorization["url"], "http://127.0.0.1:4100/oauth/authorize?x=1");

  const json saved = json::parse(read_file(stores_->data_root / "official-chatgpt-accounts.json"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["id"], flow->account_id);
  EXPECT_EQ(saved[0]["auth"], login("acct-1", "rt-new"));

  // The app server asked the client something before its reply; it was refused.
  const auto lines = client_lines();
  // Stops the test before the fixed indexes below could run past the end.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(lines[0]["params"]["clientInfo"]["name"], "tessary");
  // A notification has no id and gets no reply. The fake's "initialize" pattern includes the
  // closing quote, so this line does not match it.
  EXPECT_EQ(lines[1], json({{"method", "initialized"}, {"params", json::object()}}));
  EXPECT_EQ(lines[2]["method"], "account/login/start");
  // The refusal repeats the server's own id, "srv-1". The fake waits for this line before it sends
  // its login reply, so a client that stayed silent would never finish signing in.
  EXPECT_EQ(
      lines[3],
      json({{"id", "srv-1"},
            {"error", {{"code", -32000}, {"message", "Refresh credentials in the official client, then retry"}}}}));

  // The same ChatGPT account again reuses its saved id.
  ASSERT_TRUE(run(begin_subscription_sign_in(*context_, "chatgpt-official", "")).ok());
  auto second = wait_for_finished_flow(flows_, kOfficialKind, std::chrono::seconds(20));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, "complete") << second->error;
  EXPECT_EQ(second->account_id, flow->account_id);
}

// The file appears after the stores were set up, so the store in memory does not know it. Even an
// empty list, which holds no more accounts than memory does, is enough to refuse the save.
TEST_F(OfficialAccountsTest, OutsideEditOfTheStoreFailsTheSignInAndKeepsTheFile) {
  write_file(stores_->data_root / "official-chatgpt-accounts.json", "[]\n");
  ASSERT_TRUE(run(begin_subscription_sign_in(*context_, "chatgpt-official", "")).ok());
  auto flow = wait_for_finished_flow(flows_, kOfficialKind, std::chrono::seconds(20));
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(flow->status, "failed");
  EXPECT_EQ(flow->error, kOfficialAccountNotSaved);
  EXPECT_EQ(read_file(stores_->data_root / "official-chatgpt-accounts.json"), "[]\n");
  // The flow shows a general "not saved" error, while a direct save gives the precise reason.
  std::vector<official_accounts::Entry> none;
  auto direct = save_official_accounts(*stores_, stores_->official.value, none);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), kOfficialAccountsEditedOutside);
}

// The id "official-chatgpt", without a suffix, stands for the login in codex_home, which belongs
// to the official client. The refusal comes from the starting call itself, so there is no flow to
// wait for.
TEST_F(OfficialAccountsTest, ManagingTheExternalLoginIsRefused) {
  auto refused = run(begin_subscription_sign_in(*context_, "chatgpt", "official-chatgpt"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kManageExistingLoginInOfficialApp);
}

TEST_F(OfficialAccountsTest, RequestWithTheExternalLoginLeavesItUntouchedAndHidesItsRefreshToken) {
  // The extra spaces and newline make the text differ from plain stored JSON, so even rewriting
  // the same content would fail the comparison below.
  const std::string text = base::stored_json(login("acct-ext", "rt-ext")) + "  \n";
  write_file(stores_->codex_home / "auth.json", text);
  auto result = run(
      official_app_server_request(*stores_, script_, "official-chatgpt", "account/rateLimits/read", json::object()));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(stores_->codex_home / "auth.json"), text);
  // The fake copies the auth.json it was given before answering. The child gets a working access
  // token but an empty refresh token, so it cannot use up the one in the external file.
  const json seen = json::parse(read_file(dir("fake") / "seen.json"));
  EXPECT_EQ(seen["tokens"]["refresh_token"], "");
  EXPECT_EQ(seen["tokens"]["access_token"], "at-acct-ext");

  const json view = official_rate_limits("official-chatgpt", login("acct-ext", "x"), *result, kNow);
  EXPECT_EQ(view["externalLogin"], true);
  // The fake reports 40 and 70 percent used, which leaves 60 and 30. The smaller remainder becomes
  // the headline, together with the reset time of its own window, 200.
  EXPECT_EQ(view["quota"]["remainingPercent"], 30.0);
  EXPECT_EQ(view["quota"]["resetsAt"], 200);
  EXPECT_EQ(view["quotaDetails"]["planType"], "plus");
  // The app server gives the window length in minutes: 300 * 60 = 18000 seconds.
  EXPECT_EQ(view["quotaDetails"]["windows"][0]["windowSeconds"], 18000);
  EXPECT_EQ(view["quotaDetails"]["resetCredits"][0]["title"], "额度重置卡");
}

// The key names the login the caller saw when it chose the credit. A mismatch must be caught
// before anything is sent, because consuming a credit for the wrong login would spend it.
TEST_F(OfficialAccountsTest, StaleAccountKeyRefusesAResetCreditBeforeAnyChild) {
  write_file(stores_->codex_home / "auth.json", base::stored_json(login("acct-ext", "rt-ext")));
  auto refused =
      run(official_app_server_request(*stores_, script_, "official-chatgpt", "account/rateLimitResetCredit/consume",
                                      {{"creditId", "c1"}, {"__tessaryAccountKey", "stale"}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kLoginChangedRereadCredits);
  // The fake creates its log with the first line it reads, so a missing log means no request
  // reached it.
  EXPECT_FALSE(std::filesystem::exists(dir("fake") / "log"));
}

// In this mode the fake answers with the string "busy" as its error code. Only an integer code is
// shown as it is, so the message falls back to -1.
TEST_F(OfficialAccountsTest, ReplyErrorWithoutAnIntegerCodeShowsMinusOne) {
  write_file(stores_->codex_home / "auth.json", base::stored_json(login("acct-ext", "rt-ext")));
  setenv("FAKE_MODE", "refuse", 1);
  auto refused = run(
      official_app_server_request(*stores_, script_, "official-chatgpt", "account/rateLimits/read", json::object()));
  // Cleared before the assertions, because a failed ASSERT leaves the test at once and the mode
  // would carry over to later tests.
  unsetenv("FAKE_MODE");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "官方账号操作未完成（-1），请重试；若持续失败，请更新官方客户端");
}

TEST_F(OfficialAccountsTest, SavedAccountKeepsTheLoginTheAppServerRefreshed) {
  // The entry exists only in memory, so the accounts file read at the end must have been written
  // by the request itself.
  stores_->official.value.entries = {{"official-chatgpt-a", login("acct-1", "rt-old")}};
  // In this mode the fake first copies the login it received and then replaces auth.json. That is
  // why seen.json holds "rt-old" while the store ends up with "rt-new".
  setenv("FAKE_MODE", "rotate", 1);
  auto result = run(
      official_app_server_request(*stores_, script_, "official-chatgpt-a", "account/rateLimits/read", json::object()));
  unsetenv("FAKE_MODE");
  ASSERT_TRUE(result.ok()) << result.error();
  // A saved account's own refresh token goes in, and the rotated login comes back.
  EXPECT_EQ(json::parse(read_file(dir("fake") / "seen.json"))["tokens"]["refresh_token"], "rt-old");
  EXPECT_EQ(stores_->official.value.entries[0].auth, login("acct-1", "rt-new"));
  const json saved = json::parse(read_file(stores_->data_root / "official-chatgpt-accounts.json"));
  EXPECT_EQ(saved[0]["auth"]["tokens"]["refresh_token"], "rt-new");
}

// The installed steps are what lets ensure_fresh_credentials refresh an official login. The three
// parts share one store and one log, and each sets its own entry first.
TEST_F(OfficialAccountsTest, AccessTokenIsRefreshedThroughTheAppServerOnlyWhenItRunsOut) {
  install_official_credential_steps(*stores_, [this] { return std::optional(script_); });
  // Builds a saved login whose access token has the three dotted parts of a JWT, with the expiry
  // in the middle part. The plain "at-..." token from login() carries no expiry.
  auto with_expiry = [](std::uint64_t exp) {
    json saved = login("acct-1", "rt-old");
    saved["tokens"]["access_token"] =
        base::encode_base64url(R"({"alg":"RS256"})") + "." + base::encode_base64url(json{{"exp", exp}}.dump()) + ".s";
    return saved;
  };
  // Counts over the whole log of the test, so the later expectation of 1 is a total and includes
  // the earlier 0. It also checks that each read asks for a refresh.
  auto account_reads = [this] {
    int reads = 0;
    for (const json &line : client_lines())
      if (line.value("method", "") == "account/read") {
        EXPECT_EQ(line["params"], json({{"refreshToken", true}}));
        ++reads;
      }
    return reads;
  };

  // Good for an hour: the login's own token, no app server.
  stores_->official.value.entries = {{"official-chatgpt-a", with_expiry(kNow + 3600)}};
  auto kept = run(ensure_fresh_credentials(*stores_, "official-chatgpt-a"));
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, official_access_token(with_expiry(kNow + 3600)));
  EXPECT_EQ(account_reads(), 0);

  // Within two minutes of its end: refreshed, and the refreshed login is saved.
  stores_->official.value.entries = {{"official-chatgpt-a", with_expiry(kNow + 60)}};
  // Only 60 seconds are left, which is under the two-minute limit, so the app server is asked and
  // its login replaces the saved one.
  auto refreshed = run(ensure_fresh_credentials(*stores_, "official-chatgpt-a"));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  EXPECT_EQ(*refreshed, "at-acct-1");
  EXPECT_EQ(account_reads(), 1);
  const json saved = json::parse(read_file(stores_->data_root / "official-chatgpt-accounts.json"));
  EXPECT_EQ(saved[0]["auth"]["tokens"]["refresh_token"], "rt-new");

  // Without the Codex command a refresh cannot happen.
  install_official_credential_steps(*stores_, [] { return std::optional<std::filesystem::path>(); });
  // The refresh above replaced the entry, so a token close to its end has to be put back to make a
  // refresh necessary again.
  stores_->official.value.entries = {{"official-chatgpt-a", with_expiry(kNow + 60)}};
  auto missing = run(ensure_fresh_credentials(*stores_, "official-chatgpt-a"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kOfficialClientInterfaceMissingRetry);
}

// A client bound to an official ChatGPT login talks to the backend's Codex path with
// the login's own account header, whatever trailing slashes the backend address has.
TEST_F(OfficialAccountsTest, NativeAuthBindingOfAnOfficialLoginIsTheCodexPathWithTheAccountHeader) {
  install_official_credential_steps(*stores_, [this] { return std::optional(script_); });
  stores_->official.value.entries = {{"official-chatgpt-a", login("acct-1", "rt")}};
  store::Provider connection;
  connection.id = "sub";
  connection.subscription_account_id = "official-chatgpt-a";
  // Copied before the loop, because the loop overwrites the endpoint it comes from.
  const std::string backend = stores_->endpoints.chatgpt_backend;
  for (const std::string &configured : {backend, backend + "//"}) {
    stores_->endpoints.chatgpt_backend = configured;
    auto binding = build_native_auth_binding(*stores_, connection);
    ASSERT_TRUE(binding.ok()) << binding.error();
    EXPECT_EQ(binding->base_url, backend + "/codex") << configured;
    EXPECT_EQ(binding->headers, (std::map<std::string, std::string>{{"ChatGPT-Account-Id", "acct-1"}})) << configured;
    EXPECT_EQ(binding->account_id, "official-chatgpt-a");
    EXPECT_EQ(binding->connection_id, "sub");
  }
}

// The fake always signs in as acct-1, which is also the account of the external login here. The
// flow therefore completes with the external id, and no accounts file is created.
TEST_F(OfficialAccountsTest, SignInOfTheExternalLoginInUseAddsNoEntry) {
  write_file(stores_->codex_home / "auth.json", base::stored_json(login("acct-1", "rt-ext")));
  // Routing fixed to "official-chatgpt" is what makes the external login the one in use.
  write_file(stores_->data_root / "subscription-routing.json",
             R"({"chatgpt": {"fixedAccountId": "official-chatgpt"}})");
  ASSERT_TRUE(run(begin_subscription_sign_in(*context_, "chatgpt-official", "")).ok());
  auto flow = wait_for_finished_flow(flows_, kOfficialKind, std::chrono::seconds(20));
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(flow->status, "complete") << flow->error;
  EXPECT_EQ(flow->account_id, "official-chatgpt");
  EXPECT_FALSE(std::filesystem::exists(stores_->data_root / "official-chatgpt-accounts.json"));
  const json view = official_accounts_view(*stores_, nullptr, true);
  ASSERT_EQ(view["accounts"].size(), 1u);
  EXPECT_EQ(view["accounts"][0]["externalLogin"], true);
  // The label is the email from the login's id token.
  EXPECT_EQ(view["accounts"][0]["label"], "acct-1@example.com");
}

// The saved entry belongs to acct-2, but the fake returns acct-1. Signing in again for a given
// entry must not swap its account, so the flow fails.
TEST_F(OfficialAccountsTest, ReSignThatReturnsAnotherAccountFails) {
  auto &store = stores_->official.value;
  store.entries = {{"official-chatgpt-b", login("acct-2", "rt")}};
  ASSERT_TRUE(save_official_accounts(*stores_, store, store.entries).ok());
  ASSERT_TRUE(run(begin_subscription_sign_in(*context_, "chatgpt", "official-chatgpt-b")).ok());
  auto flow = wait_for_finished_flow(flows_, kOfficialKind, std::chrono::seconds(20));
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(flow->status, "failed");
  EXPECT_EQ(flow->error, kSignInAccountNotReauthTarget);
  // The failed sign-in did not add the returned account as a second entry.
  EXPECT_EQ(store.entries.size(), 1u);
}

// The caller passes the key of the login it means to sign out, and a key that does not match is
// refused. With the right key, the login's mode, tokens and refresh time are removed, while the
// unrelated API key stays.
TEST_F(OfficialAccountsTest, SigningOutTheExternalLoginKeepsTheRestOfItsFile) {
  json document = login("acct-ext", "rt-ext");
  document["OPENAI_API_KEY"] = "kept";
  write_file(stores_->codex_home / "auth.json", base::stored_json(document));
  auto stale = sign_out_official_login(*stores_, "official-chatgpt", "not-the-key");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), kOfficialLoginChangedConfirmSignOut);
  auto done = sign_out_official_login(*stores_, "official-chatgpt", official_login_key(document));
  ASSERT_TRUE(done.ok()) << done.error();
  // Clearing the local file is reported apart from revoking the login, which did not happen here.
  EXPECT_EQ(*done, json({{"revoked", false}, {"localCredentialsCleared", true}}));
  EXPECT_EQ(json::parse(read_file(stores_->codex_home / "auth.json")), json({{"OPENAI_API_KEY", "kept"}}));
}

// 120 percent used lies outside 0 to 100. The window is still listed, but its usage becomes null
// and cannot supply a headline.
TEST(OfficialRateLimits, OutOfRangeUsageLeavesNoHeadline) {
  const json result = {{"rateLimits", {{"primary", {{"usedPercent", 120}, {"resetsAt", 100}}}}}};
  const json view = official_rate_limits("official-chatgpt-x", json::object(), result, kNow);
  EXPECT_FALSE(view.contains("quota"));
  EXPECT_TRUE(view["quotaDetails"]["windows"][0]["usedPercent"].is_null());
}

// The backend's reply uses other names than the app server's and gives the window length in
// seconds. The secondary window has no length, which the reader must accept.
json usage_reply() {
  return {{"plan_type", "plus"},
          {"rate_limit",
           {{"allowed", true},
            {"primary_window", {{"used_percent", 40}, {"reset_at", kNow + 1000}, {"limit_window_seconds", 18000}}},
            {"secondary_window", {{"used_percent", 70}, {"reset_at", kNow + 2000}}}}}};
}

TEST(ChatgptUsage, LowestRemainingMainWindowIsTheHeadline) {
  auto [details, headline] = parse_chatgpt_usage(usage_reply());
  ASSERT_TRUE(headline.has_value());
  EXPECT_EQ((*headline)["remainingPercent"], 30.0);
  EXPECT_EQ((*headline)["resetsAt"], kNow + 2000);
  EXPECT_EQ(details["windows"].size(), 2u);
  // The primary window is not the one that won above, yet losing its reset time removes the
  // headline. An incomplete main window could be the tighter one, so none is shown.
  json partial = usage_reply();
  partial["rate_limit"]["primary_window"].erase("reset_at");
  EXPECT_FALSE(parse_chatgpt_usage(partial).second.has_value());
}

// The replies are served in the order they are queued, so each read below matches one queued
// reply: 200, 502, 403 and 200 again.
TEST_F(OfficialAccountsTest, UsageFailureShowsTheCachedReading) {
  FakeHttpServer backend;
  stores_->endpoints = subscription_endpoints(backend.url());
  write_file(stores_->codex_home / "auth.json", base::stored_json(login("acct-ext", "rt-ext")));
  backend.enqueue({200, {{"content-type", "application/json"}}, {base::wire_json(usage_reply())}});
  backend.enqueue({502, {{"content-type", "text/plain"}}, {"bad gateway"}});
  // The clock reads this variable by reference, so the test moves time forward by assigning to it.
  std::uint64_t now = kNow;
  auto clock = [&now] { return now; };

  auto live = run(read_official_chatgpt_quota(chatgpt_usage_request(*stores_), clock));
  ASSERT_TRUE(live.ok()) << live.error();
  EXPECT_FALSE(live->contains("quotaError"));
  EXPECT_EQ((*live)["quota"]["remainingPercent"], 30.0);
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].target, "/backend-api/wham/usage");
  EXPECT_EQ(backend.requests()[0].header("authorization"), "Bearer at-acct-ext");
  EXPECT_EQ(backend.requests()[0].header("chatgpt-account-id"), "acct-ext");

  now = kNow + 10;
  auto failed = run(read_official_chatgpt_quota(chatgpt_usage_request(*stores_), clock));
  // An HTTP failure is still an ok result: the error text is placed beside the cached reading.
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ((*failed)["quotaError"], "读取官方额度失败（HTTP 502），请稍后重试");
  EXPECT_EQ((*failed)["quotaCached"], true);
  // The check time and the status 200 belong to the cached reading, not to the failed attempt ten
  // seconds later.
  EXPECT_EQ((*failed)["quotaDetails"]["checkedAt"], kNow);
  EXPECT_EQ((*failed)["quotaDetails"]["httpStatus"], 200);
  EXPECT_EQ((*failed)["quotaDetails"]["windows"].size(), 2u);

  // A refused login forgets the cached reading.
  backend.enqueue({403, {{"content-type", "text/plain"}}, {"no"}});
  auto forbidden = run(read_official_chatgpt_quota(chatgpt_usage_request(*stores_), clock));
  ASSERT_TRUE(forbidden.ok());
  EXPECT_FALSE(forbidden->contains("quotaCached"));
  EXPECT_TRUE(read_usage_cache(stores_->data_root)["accounts"].empty());
  backend.enqueue({200, {{"content-type", "application/json"}}, {base::wire_json(usage_reply())}});
  // Fills the cache again after the 403 emptied it. Without this the last check would pass simply
  // because nothing was cached.
  ASSERT_TRUE(run(read_official_chatgpt_quota(chatgpt_usage_request(*stores_), clock)).ok());

  // A cached reading of a previous login of the same id is never shown.
  write_file(stores_->codex_home / "auth.json", base::stored_json(login("acct-other", "rt")));
  // The external id stays "official-chatgpt" although its account is now acct-other, so the id
  // alone cannot decide whether a cached reading fits.
  auto other = official_external_login_view(stores_->codex_home / "auth.json", stores_->data_root, now);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->contains("quotaCached"));
}

}  // namespace
}  // namespace tessary::accounts
