#pragma once
// The router's view of the subscription accounts, read from the application's account
// stores, sign-in flows and routing state.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "accounts/routing_state.hpp"
#include "accounts/sign_in_flows.hpp"
#include "accounts/subscription_stores.hpp"
#include "gateway/subscription_dispatch.hpp"

namespace tessary::gateway {

class AccountDirectory final : public SubscriptionDirectory {
 public:
  // `official_cli` finds the official client's command (nothing when it is not
  // installed); it is asked with no store lock held.
  AccountDirectory(std::shared_ptr<accounts::SubscriptionStores> stores, std::shared_ptr<accounts::SignInFlows> flows,
                   std::shared_ptr<accounts::RoutingState> routing,
                   std::function<std::optional<std::filesystem::path>()> official_cli);

  boost::asio::awaitable<Result<nlohmann::json>> accounts_snapshot() override;
  Result<store::Provider> subscription_provider(const std::string &account_id) override;
  // Reads the kind's usage as a detached task on `executor`; its outcome is dropped,
  // what it read lands in the routing state.
  void start_usage_refresh(const boost::asio::any_io_executor &executor, const std::string &kind) override;

 private:
  std::shared_ptr<accounts::SubscriptionStores> stores_;
  std::shared_ptr<accounts::SignInFlows> flows_;
  std::shared_ptr<accounts::RoutingState> routing_;
  std::function<std::optional<std::filesystem::path>()> official_cli_;
};

}  // namespace tessary::gateway
