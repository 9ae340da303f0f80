/*
 * Exercises a native-auth binding in three stages: parsing it from JSON, building it from a
 * subscription connection, and resolving it to an access token. Building goes from a connection's
 * account id to a binding, and resolving goes back from a binding, through a loader, to the
 * connection and its token. The fixture gives each test fresh stores with a fixed clock and one
 * ChatGPT account in the vault. Tests change those stores in place, so steps within a test depend
 * on their order.
 */
#include "accounts/native_auth_tokens.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/accounts_messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

using tessary::testing::kNow;

class NativeAuthTokens : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto loaded = load_subscription_stores(dir("root"), true, {});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    stores_ = std::move(*loaded);
    // With the clock fixed at kNow, the account's expiry below is one hour ahead whatever the real
    // time is.
    stores_->now_seconds = [] { return kNow; };
    Account account;
    account.id = "chatgpt-a";
    account.access = "access-a";
    account.refresh = "refresh-a";
    account.expires = kNow + 3600;
    stores_->vault.accounts = {account};
  }

  store::Provider connection(std::string account_id) const {
    store::Provider provider;
    provider.id = "sub";
    provider.subscription_account_id = std::move(account_id);
    return provider;
  }

  // The address comes from the loaded endpoints, so this stays equal to what a build for chatgpt-a
  // produces.
  NativeAuthBinding good_binding() const { return {"sub", "chatgpt-a", stores_->endpoints.openai_api, {}}; }

  // Runs the coroutine to its end on a private io_context. The loader ignores the binding and
  // returns the given result, so a test can pair a binding with a connection that no longer
  // matches it.
  Result<std::string> resolve(const NativeAuthBinding &binding, Result<store::Provider> loaded) {
    asio::io_context io;
    std::optional<Result<std::string>> out;
    SubscriptionConnectionLoader load = [loaded](const NativeAuthBinding &) { return loaded; };
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await resolve_native_auth_binding(*stores_, binding, load); },
        asio::detached);
    // Returns once the coroutine has no work left, so its references to locals stay valid. If no
    // result was stored, the caller gets "not finished".
    io.run();
    return out.value_or(fail("not finished"));
  }

  std::unique_ptr<SubscriptionStores> stores_;
};

TEST_F(NativeAuthTokens, BindingValueShapes) {
  const json good = {{"connectionId", "c"}, {"accountId", "a"}, {"baseUrl", "https://x/v1"}, {"headers", {{"h", "v"}}}};
  auto parsed = binding_from_value(good);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->headers.at("h"), "v");
  EXPECT_EQ(binding_value(*parsed), good);
  // Each round starts from a fresh copy of the good value, so only one member is absent or
  // mistyped at a time.
  for (const char *member : {"connectionId", "accountId", "baseUrl", "headers"}) {
    json missing = good;
    missing.erase(member);
    EXPECT_EQ(binding_from_value(missing).error(), "原生认证绑定无效") << member;
    json wrong = good;
    wrong[member] = 1;
    EXPECT_FALSE(binding_from_value(wrong).ok()) << member;
  }
  json bad_header = good;
  bad_header["headers"]["h"] = 1;
  EXPECT_FALSE(binding_from_value(bad_header).ok());
  EXPECT_FALSE(binding_from_value(nullptr).ok());
}

TEST_F(NativeAuthTokens, BuiltFromTheConnectionsAccount) {
  auto built = native_auth_binding_value(*stores_, connection("chatgpt-a"));
  ASSERT_TRUE(built.ok());
  ASSERT_TRUE(built->has_value());
  EXPECT_EQ(**built, binding_value(good_binding()));

  auto claude = build_native_auth_binding(*stores_, connection("claude-subscription-1"));
  EXPECT_EQ(claude.error(), kNativeAuthUnavailable);
  // An account kind without native auth is an empty optional here, not an error, unlike the direct
  // build above.
  auto none = native_auth_binding_value(*stores_, connection("cursor-1"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  stores_->copilot.value.push_back({});
  stores_->copilot.value.back().id = "copilot-1";
  stores_->copilot.value.back().api = "https://copilot.test";
  auto copilot = build_native_auth_binding(*stores_, connection("copilot-1"));
  ASSERT_TRUE(copilot.ok()) << copilot.error();
  // A Copilot binding takes its address from the account's own api value, not from the shared
  // endpoints.
  EXPECT_EQ(copilot->base_url, "https://copilot.test");
  EXPECT_FALSE(copilot->headers.empty());
}

TEST_F(NativeAuthTokens, ResolutionRefusals) {
  NativeAuthBinding moved = good_binding();
  moved.base_url = "https://old.example/v1";
  NativeAuthBinding other_account = good_binding();
  other_account.account_id = "chatgpt-b";
  // The wanted outcome is a Result too, so served and refused rows fit one table.
  struct Case {
    const char *name;
    NativeAuthBinding binding;
    Result<store::Provider> loaded;
    Result<std::string> want;
  };
  const std::vector<Case> cases = {
      {"served", good_binding(), connection("chatgpt-a"), std::string("access-a")},
      {"loader refusal", good_binding(), fail("订阅连接已移除，请重新选择服务"),
       fail("订阅连接已移除，请重新选择服务")},
      // The account still works, but the client was given another address.
      {"moved address", moved, connection("chatgpt-a"), fail(kSubscriptionBindingChanged)},
      {"other account", other_account, connection("chatgpt-a"), fail(kSubscriptionBindingChanged)},
      {"no native auth", good_binding(), connection("cursor-1"), fail(kNativeAuthUnavailable)},
  };
  for (const Case &c : cases) {
    Result<std::string> got = resolve(c.binding, c.loaded);
    // Must stop the test on a mismatch, because the lines below read the value or the error
    // according to got.ok().
    ASSERT_EQ(got.ok(), c.want.ok()) << c.name << ": " << (got.ok() ? *got : got.error());
    if (got.ok())
      EXPECT_EQ(*got, *c.want) << c.name;
    else
      EXPECT_EQ(got.error(), c.want.error()) << c.name;
  }
  // Done after the table because it changes the shared account: the inputs of the "served" row are
  // now refused.
  stores_->vault.accounts.front().needs_login = true;
  EXPECT_EQ(resolve(good_binding(), connection("chatgpt-a")).error(), kSubscriptionNeedsSignIn);
}

}  // namespace
}  // namespace tessary::accounts
