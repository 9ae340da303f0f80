// The application's account directory starts a real usage refresh that lands in the
// routing state, without the caller waiting for it.
#include "gateway/account_directory.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "support/fake_http_server.hpp"
#include "support/fixed_clock.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;
using tessary::testing::FakeHttpServer;

using tessary::testing::kNow;

class AccountDirectoryTest : public tessary::testing::TempHome {};

TEST_F(AccountDirectoryTest, BackgroundUsageRefreshStoresTheQuotaOfTheKind) {
  FakeHttpServer server;
  // The reply gives the used share, 12.5, and a cycle end in milliseconds. The checks at the end
  // expect the remaining share, 100 - 12.5 = 87.5, and a reset time in seconds, kNow + 60, so both
  // conversions are covered.
  server.enqueue(
      {200,
       {{"content-type", "application/json"}},
       {base::wire_json({{"planUsage", {{"totalPercentUsed", 12.5}}}, {"billingCycleEnd", (kNow + 60) * 1000}})}});
  auto stores = std::make_shared<accounts::SubscriptionStores>(accounts::make_service_clients(true));
  stores->test_run = true;
  stores->endpoints = accounts::subscription_endpoints(server.url());
  stores->data_root = dir("data");
  stores->now_seconds = [] { return kNow; };
  stores->cursor.value.push_back({"cursor-1", "Cursor", "cu@example.com", "cursor-token", (kNow + 3600) * 1000, false});
  auto routing = std::make_shared<accounts::RoutingState>([] { return kNow; });
  AccountDirectory directory(stores, std::make_shared<accounts::SignInFlows>(), routing, [] { return std::nullopt; });

  boost::asio::io_context context(1);
  // The refresh is handed the executor of a context that is not running yet, so it can make no
  // progress before context.run().
  directory.start_usage_refresh(context.get_executor(), "cursor");
  {
    // The block releases the mutex before context.run(). The refresh runs on this same thread and
    // would be stuck if it needed a lock still held here.
    std::lock_guard lock(routing->mutex);
    EXPECT_TRUE(routing->quotas.empty());  // nothing ran before the executor did
  }
  // run() returns once the context has no work left, so the refresh is complete when the checks
  // below read its results.
  context.run();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/aiserver.v1.DashboardService/GetCurrentPeriodUsage");
  std::lock_guard lock(routing->mutex);
  // Checked before the lookups below, because operator[] would insert a default entry for a
  // missing account.
  ASSERT_EQ(routing->quotas.count("cursor-1"), 1u);
  EXPECT_DOUBLE_EQ(routing->quotas["cursor-1"].remaining_percent, 87.5);
  EXPECT_EQ(routing->quotas["cursor-1"].resets_at, kNow + 60);
  EXPECT_EQ(routing->usage_refreshes["cursor"], kNow);
}

}  // namespace
}  // namespace tessary::gateway
