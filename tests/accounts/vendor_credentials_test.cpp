// Credentials of the Copilot and Cursor accounts, and the per-kind base URLs and headers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "accounts/copilot_tokens.hpp"
#include "accounts/credentials.hpp"
#include "accounts/native_auth_tokens.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_fakes.hpp"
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

using tessary::testing::kNow;
using token_fakes::run_fresh;

// Each test owns a FakeHttpServer and calls use_server() to build stores that point at it, with
// one Copilot and one Cursor account. run_fresh() then asks those stores for a token.
class VendorCredentialsTest : public tessary::testing::TempHome {
 protected:
  // A second call replaces stores_ as a whole, so each case of a loop starts again from
  // "old-copilot". The server must outlive the requests made through these stores.
  void use_server(FakeHttpServer &server) {
    stores_ = std::make_unique<SubscriptionStores>(make_service_clients(true));
    stores_->test_run = true;
    stores_->endpoints = subscription_endpoints(server.url());
    stores_->data_root = dir("data");
    stores_->now_seconds = [] { return kNow; };
    copilot_accounts::Account copilot;
    copilot.id = "copilot-1";
    copilot.github = "gho_token";
    copilot.access = "old-copilot";
    // Copilot's expiry is in seconds and an hour ahead; tests shorten it to force an exchange.
    // Cursor's below is in milliseconds and one second ahead.
    copilot.expires = kNow + 3600;
    copilot.api = server.url("/old");
    stores_->copilot.value.push_back(copilot);
    cursor_accounts::Account cursor;
    cursor.id = "cursor-1";
    cursor.token = "cursor-token";
    cursor.expires = (kNow + 1) * 1000;
    stores_->cursor.value.push_back(cursor);
  }
  // Refers into the current stores_, so tests can change the account and read back what an
  // exchange wrote. The reference is stale after another use_server().
  copilot_accounts::Account &copilot() { return stores_->copilot.value.front(); }
  std::unique_ptr<SubscriptionStores> stores_;
};

TEST_F(VendorCredentialsTest, CopilotTokenIsExchangedTwoMinutesBeforeExpiry) {
  FakeHttpServer server;
  use_server(server);
  // 121 seconds left is one more than the margin of two minutes, so the stored token is returned.
  // No reply is queued yet, and the single request counted below shows that this step sent none.
  copilot().expires = kNow + 121;
  auto kept = run_fresh(*stores_, "copilot-1");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, "old-copilot");

  // 120 seconds left already counts as due, so the boundary belongs to the exchange.
  copilot().expires = kNow + 120;
  server.enqueue(
      {200,
       {{"content-type", "application/json"}},
       {base::wire_json(
           {{"token", "new-copilot"}, {"expires_at", kNow + 1800}, {"endpoints", {{"api", server.url("/api//")}}}})}});
  auto exchanged = run_fresh(*stores_, "copilot-1");
  ASSERT_TRUE(exchanged.ok()) << exchanged.error();
  EXPECT_EQ(*exchanged, "new-copilot");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.target, "/copilot_internal/v2/token");
  EXPECT_EQ(request.header("authorization"), "token gho_token");
  EXPECT_EQ(request.header("editor-version"), "vscode/1.140.0");
  // The exchanged token must also reach the file, not just memory, and "/api//" loses its trailing
  // slashes both there and in the base URL.
  const json stored = json::parse(read_file(stores_->data_root / "copilot-accounts.json"));
  EXPECT_EQ(stored[0]["access"], "new-copilot");
  EXPECT_EQ(stored[0]["expires"], kNow + 1800);
  EXPECT_EQ(stored[0]["api"], server.url("/api"));
  EXPECT_EQ(subscription_base_url(*stores_, "copilot-1").value(), server.url("/api"));
}

// A client holding a binding to the account's address gets the exchanged token only
// while the exchange leaves the account at that address.
TEST_F(VendorCredentialsTest, NativeAuthTokenIsRefusedWhenTheExchangeMovesTheAccount) {
  struct Case {
    const char *name;
    const char *new_path;
    Result<std::string> want;
  };
  const std::vector<Case> cases = {
      {"same address", "/old", std::string("new-copilot")},
      {"moved", "/new", fail(kSubscriptionAddressChangedAfterRenewal)},
  };
  for (const Case &c : cases) {
    FakeHttpServer server;
    use_server(server);
    // 60 seconds lies inside the 120 second margin, so resolving the binding has to exchange the
    // token.
    copilot().expires = kNow + 60;
    server.enqueue({200,
                    {{"content-type", "application/json"}},
                    {base::wire_json({{"token", "new-copilot"},
                                      {"expires_at", kNow + 1800},
                                      {"endpoints", {{"api", server.url(c.new_path)}}}})}});
    store::Provider connection;
    connection.id = "sub";
    connection.subscription_account_id = "copilot-1";
    // Built before the exchange, so it records "/old"; the exchange then keeps or moves the
    // account while the client still holds this binding.
    auto binding = build_native_auth_binding(*stores_, connection);
    ASSERT_TRUE(binding.ok()) << binding.error();
    ASSERT_EQ(binding->base_url, server.url("/old"));
    asio::io_context context(1);
    std::optional<Result<std::string>> got;
    // Returns the same connection each time, so the account's address is the one thing that can
    // differ between the cases.
    SubscriptionConnectionLoader load = [connection](const NativeAuthBinding &) {
      return Result<store::Provider>(connection);
    };
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { got = co_await resolve_native_auth_binding(*stores_, *binding, load); },
        asio::detached);
    context.run();
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->ok(), c.want.ok()) << c.name << ": " << (got->ok() ? **got : got->error());
    if (c.want.ok()) {
      EXPECT_EQ(**got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got->error(), c.want.error()) << c.name;
    }
    // The refused case also counts one request: the new address is known only once the exchange
    // has answered.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST_F(VendorCredentialsTest, CopilotReplyWithoutExpiryIsCachedForTwentyMinutes) {
  FakeHttpServer server;
  use_server(server);
  // An expiry of 0 is long past and forces the exchange. The reply has no expires_at, so the
  // account gets kNow + 20 * 60 = kNow + 1200.
  copilot().expires = 0;
  server.enqueue({200,
                  {{"content-type", "application/json"}},
                  {base::wire_json({{"token", "t2"}, {"endpoints", {{"api", server.url()}}}})}});
  ASSERT_TRUE(run_fresh(*stores_, "copilot-1").ok());
  EXPECT_EQ(copilot().expires, kNow + 1200);
}

// The first two accounts keep an access token valid for an hour and are refused all the same. The
// others set expires to 0 to force an exchange whose reply is then rejected.
TEST_F(VendorCredentialsTest, CopilotRefusals) {
  struct Case {
    const char *name;
    std::function<void(copilot_accounts::Account &)> account;
    std::optional<ScriptedResponse> answer;
    const char *message;
  };
  auto reply = [](const json &body) { return ScriptedResponse{200, {}, {base::wire_json(body)}}; };
  const std::vector<Case> cases = {
      {"needs login", [](auto &a) { a.needs_login = true; }, std::nullopt, kCopilotNeedsSignIn},
      {"no github token", [](auto &a) { a.github.clear(); }, std::nullopt, kCopilotNeedsSignIn},
      {"refused", [](auto &a) { a.expires = 0; }, ScriptedResponse{401, {}, {"{}"}},
       "Copilot 授权请求失败（HTTP 401）"},
      {"no token", [](auto &a) { a.expires = 0; }, reply({{"token", ""}}), kCopilotNoPlanToken},
      {"foreign endpoint", [](auto &a) { a.expires = 0; },
       reply({{"token", "t"}, {"endpoints", {{"api", "https://example.com"}}}}), kIsolatedEndpointInvalid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    use_server(server);
    c.account(copilot());
    if (c.answer) server.enqueue(*c.answer);
    auto result = run_fresh(*stores_, "copilot-1");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
    // A rejected exchange must not overwrite the token held before.
    EXPECT_EQ(copilot().access, "old-copilot");
  }
  FakeHttpServer server;
  use_server(server);
  EXPECT_EQ(run_fresh(*stores_, "copilot-missing").error(), kCopilotAccountMissing);
}

TEST_F(VendorCredentialsTest, CopilotEndpointsOutsideTestRunsMustBeCopilotHosts) {
  FakeHttpServer server;
  use_server(server);
  stores_->test_run = false;
  stores_->endpoints = subscription_endpoints(std::nullopt);
  // A null message marks an accepted address. "evilgithubcopilot.com" ends in the same letters as
  // the real domain but lacks the dot before them, so a bare suffix check would accept it; the
  // http address fails on its scheme alone.
  const std::vector<std::pair<std::string, const char *>> cases = {
      {"https://api.githubcopilot.com/", nullptr},
      {"https://api.business.githubcopilot.com", nullptr},
      {"https://evilgithubcopilot.com", kCopilotEndpointUnauthorized},
      {"http://api.githubcopilot.com", kCopilotEndpointUnauthorized},
      {"not a url", kCopilotEndpointInvalid},
  };
  for (const auto &[api, message] : cases) {
    SCOPED_TRACE(api);
    auto checked = check_copilot_endpoints(*stores_, {{"endpoints", {{"api", api}}}});
    if (message == nullptr) {
      ASSERT_TRUE(checked.ok()) << checked.error();
      EXPECT_FALSE(checked->ends_with("/"));
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), message);
    }
  }
  // Without an endpoints entry the public Copilot address is the default.
  EXPECT_EQ(check_copilot_endpoints(*stores_, json::object()).value(), "https://api.githubcopilot.com");
}

TEST_F(VendorCredentialsTest, CursorTokenIsUsedUntilItExpires) {
  FakeHttpServer server;
  use_server(server);
  EXPECT_EQ(run_fresh(*stores_, "cursor-1").value(), "cursor-token");
  // The token expires at (kNow + 1) * 1000 ms, so it is good at kNow and refused at exactly kNow +
  // 1. There is no two-minute margin as for Copilot.
  stores_->now_seconds = [] { return kNow + 1; };
  EXPECT_EQ(run_fresh(*stores_, "cursor-1").error(), kCursorTokenExpired);
  EXPECT_EQ(run_fresh(*stores_, "cursor-2").error(), kCursorAccountMissing);
}

TEST_F(VendorCredentialsTest, KindsWithoutTheirVendorStepAreRefused) {
  FakeHttpServer server;
  use_server(server);
  for (const char *id : {"chatgpt-api-import-1", "official-chatgpt", "claude-subscription-1", "grok-1"})
    EXPECT_EQ(run_fresh(*stores_, id).error(), "暂不支持此类订阅账号") << id;
  // The step takes its ID by value, so the string lives in the coroutine frame while the caller
  // awaits it.
  stores_->vendor_steps.claude = [](std::string id) -> asio::awaitable<Result<std::string>> { co_return "tok-" + id; };
  EXPECT_EQ(run_fresh(*stores_, "claude-subscription-1").value(), "tok-claude-subscription-1");
  EXPECT_EQ(run_fresh(*stores_, "unknown").error(), kSubscriptionAccountMissing);
}

TEST_F(VendorCredentialsTest, BaseUrlsAndHeadersByKind) {
  FakeHttpServer server;
  use_server(server);
  const std::string e = server.url();
  // The kind is read from the ID's form: no Claude or Grok account is stored here, yet each gets
  // its address. Copilot needs its account, because the address is kept in it.
  EXPECT_EQ(subscription_base_url(*stores_, "official-chatgpt-x").value(), e + "/backend-api");
  EXPECT_EQ(subscription_base_url(*stores_, "cursor-1").value(), e);
  EXPECT_EQ(subscription_base_url(*stores_, "claude-subscription-1").value(), e + "/v1");
  EXPECT_EQ(subscription_base_url(*stores_, "grok-1").value(), e + "/grok/v1");
  EXPECT_EQ(subscription_base_url(*stores_, "acct").value(), e + "/v1");
  EXPECT_EQ(subscription_base_url(*stores_, "copilot-none").error(), kCopilotAccountMissing);

  auto names = [&](const std::string &id) {
    std::vector<std::string> out;
    // Kept in a named variable because the loop walks a value inside it; looping over the call's
    // result directly could leave that value dangling.
    auto headers = provider_auth_headers(*stores_, id);
    for (const auto &h : headers.value()) out.push_back(h.name + "=" + h.value);
    return out;
  };
  EXPECT_EQ(names("claude-subscription-1"),
            (std::vector<std::string>{"anthropic-version=2023-06-01",
                                      "anthropic-beta=claude-code-20250219,oauth-2025-04-20"}));
  EXPECT_EQ(names("cursor-1").size(), 4u);
  EXPECT_EQ(names("cursor-1").front(), "connect-protocol-version=1");
  EXPECT_EQ(names("copilot-1").size(), 5u);
  EXPECT_TRUE(names("acct").empty());
  EXPECT_FALSE(subscription_auth_headers(*stores_, "official-chatgpt").ok());
}

}  // namespace
}  // namespace tessary::accounts
