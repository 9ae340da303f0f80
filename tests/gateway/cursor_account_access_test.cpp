// The Cursor account store as the gateway's CursorAccess.
#include "gateway/cursor_account_access.hpp"

#include <gtest/gtest.h>

#include "accounts/subscription_stores.hpp"
#include "support/fixed_clock.hpp"

namespace tessary::gateway {
namespace {

using tessary::testing::kNow;

// One account whose token runs out ten seconds after the fixed clock. The clock counts seconds and
// expires counts milliseconds, hence the factor 1000.
std::shared_ptr<accounts::SubscriptionStores> stores_with_account(bool test_run) {
  auto stores = std::make_shared<accounts::SubscriptionStores>(accounts::make_service_clients(test_run));
  stores->test_run = test_run;
  // Only a test run gets the loopback address, which test_service_url() later hands back.
  stores->endpoints =
      accounts::subscription_endpoints(test_run ? std::optional<std::string>("http://127.0.0.1:9") : std::nullopt);
  stores->now_seconds = [] { return kNow; };
  accounts::cursor_accounts::Account account;
  account.id = "cursor-1";
  account.token = "token-1";
  account.expires = (kNow + 10) * 1000;
  stores->cursor.value.push_back(account);
  return stores;
}

TEST(CursorAccountAccess, AnswersFromTheStore) {
  auto stores = stores_with_account(true);
  std::shared_ptr<CursorAccess> access = make_cursor_access(stores);
  EXPECT_EQ(access->check_cursor_token("cursor-1").value(), "token-1");
  EXPECT_EQ(access->check_cursor_token("cursor-2").error(), "Cursor 账号不存在");
  // The access shares the store, so a change made after it was built shows in the next answer. The
  // token has not expired yet; signed_out alone brings the expiry message.
  stores->cursor.value[0].signed_out = true;
  EXPECT_EQ(access->check_cursor_token("cursor-1").error(), "Cursor 授权已过期，请重新登录");
  EXPECT_EQ(access->test_service_url(), std::optional<std::string>("http://127.0.0.1:9"));
  EXPECT_TRUE(access->no_proxy());
  // The model named default comes out with the id auto.
  EXPECT_EQ(access->cursor_models_view({{"models", {{{"name", "default"}}}}})[0]["id"], "auto");
}

// Without the override address there is no service URL, and no_proxy() is false.
TEST(CursorAccountAccess, OutsideTestRunsThereIsNoTestService) {
  auto stores = stores_with_account(false);
  std::shared_ptr<CursorAccess> access = make_cursor_access(stores);
  EXPECT_FALSE(access->test_service_url().has_value());
  EXPECT_FALSE(access->no_proxy());
}

}  // namespace
}  // namespace tessary::gateway
