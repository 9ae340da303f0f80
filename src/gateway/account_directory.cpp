#include "gateway/account_directory.hpp"

#include "accounts/accounts_snapshot.hpp"

namespace tessary::gateway {

AccountDirectory::AccountDirectory(std::shared_ptr<accounts::SubscriptionStores> stores,
                                   std::shared_ptr<accounts::SignInFlows> flows,
                                   std::shared_ptr<accounts::RoutingState> routing,
                                   std::function<bool()> official_installed)
    : stores_(std::move(stores)),
      flows_(std::move(flows)),
      routing_(std::move(routing)),
      official_installed_(std::move(official_installed)) {}

boost::asio::awaitable<Result<nlohmann::json>> AccountDirectory::accounts_snapshot() {
  const bool installed = official_installed_ && official_installed_();
  co_return accounts::subscription_accounts_snapshot(*stores_, *flows_, *routing_, installed);
}

Result<store::Provider> AccountDirectory::subscription_provider(const std::string &account_id) {
  return accounts::subscription_provider(*stores_, account_id);
}

void AccountDirectory::start_usage_refresh(const std::string &) {}

}  // namespace tessary::gateway
