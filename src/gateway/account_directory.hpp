#pragma once
// The router's view of the subscription accounts, read from the application's account
// stores, sign-in flows and routing state.
#include <functional>
#include <memory>

#include "accounts/routing_state.hpp"
#include "accounts/sign_in_flows.hpp"
#include "accounts/subscription_stores.hpp"
#include "gateway/subscription_dispatch.hpp"

namespace tessary::gateway {

class AccountDirectory final : public SubscriptionDirectory {
 public:
  // `official_installed` tells whether the official client's command is found; it is
  // asked with no store lock held.
  AccountDirectory(std::shared_ptr<accounts::SubscriptionStores> stores, std::shared_ptr<accounts::SignInFlows> flows,
                   std::shared_ptr<accounts::RoutingState> routing, std::function<bool()> official_installed);

  boost::asio::awaitable<Result<nlohmann::json>> accounts_snapshot() override;
  Result<store::Provider> subscription_provider(const std::string &account_id) override;
  // The background usage refresh is not part of this build: nothing is started, and the
  // router goes on with the quota it already holds.
  void start_usage_refresh(const std::string &kind) override;

 private:
  std::shared_ptr<accounts::SubscriptionStores> stores_;
  std::shared_ptr<accounts::SignInFlows> flows_;
  std::shared_ptr<accounts::RoutingState> routing_;
  std::function<bool()> official_installed_;
};

}  // namespace tessary::gateway
