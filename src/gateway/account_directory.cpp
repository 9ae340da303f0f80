/*
 * Answers the router's account questions by passing the shared stores, sign-in flows and routing
 * state to functions of the accounts layer. The snapshot and the provider lookup give their result
 * to the caller, while a usage refresh is spawned and reports nothing back.
 */
#include "gateway/account_directory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "accounts/accounts_snapshot.hpp"
#include "accounts/usage_refresh.hpp"

namespace tessary::gateway {

AccountDirectory::AccountDirectory(std::shared_ptr<accounts::SubscriptionStores> stores,
                                   std::shared_ptr<accounts::SignInFlows> flows,
                                   std::shared_ptr<accounts::RoutingState> routing,
                                   std::function<std::optional<std::filesystem::path>()> official_cli)
    : stores_(std::move(stores)),
      flows_(std::move(flows)),
      routing_(std::move(routing)),
      official_cli_(std::move(official_cli)) {}

boost::asio::awaitable<Result<nlohmann::json>> AccountDirectory::accounts_snapshot() {
  // Calling an empty std::function throws, so a missing finder is tested first and counts as not
  // installed.
  const bool installed = official_cli_ && official_cli_().has_value();
  co_return accounts::subscription_accounts_snapshot(*stores_, *flows_, *routing_, installed);
}

Result<store::Provider> AccountDirectory::subscription_provider(const std::string &account_id) {
  return accounts::subscription_provider(*stores_, account_id);
}

void AccountDirectory::start_usage_refresh(const boost::asio::any_io_executor &executor, const std::string &kind) {
  // The task is handed the members rather than `this`, because it can still be running after this
  // call returns.
  accounts::UsageSources sources{stores_, flows_, routing_, official_cli_};
  boost::asio::co_spawn(executor, accounts::refresh_subscription_usage(std::move(sources), kind),
                        boost::asio::detached);
}

}  // namespace tessary::gateway
