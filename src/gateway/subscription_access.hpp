/*
 * Adapts the shared account stores to the SubscriptionAccess interface, each override handing its
 * account id to the accounts function of the same name.
 */
#pragma once
// The forwarding pipeline's view of the subscription account stores.
#include <memory>

#include "accounts/subscription_stores.hpp"
#include "gateway/forward_upstream.hpp"

namespace tessary::gateway {

class AccountStoresAccess final : public SubscriptionAccess {
 public:
  // `stores` must not be null: the methods dereference it without a check.
  explicit AccountStoresAccess(std::shared_ptr<accounts::SubscriptionStores> stores) : stores_(std::move(stores)) {}

  boost::asio::awaitable<Result<std::string>> ensure_fresh_credentials(std::string account_id) override;
  Result<std::string> subscription_base_url(const std::string &account_id) override;
  Result<std::vector<net::HttpHeader>> subscription_auth_headers(const std::string &account_id) override;

 private:
  std::shared_ptr<accounts::SubscriptionStores> stores_;
};

}  // namespace tessary::gateway
