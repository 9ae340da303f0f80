#include "gateway/subscription_access.hpp"

#include "accounts/credentials.hpp"

namespace tessary::gateway {

boost::asio::awaitable<Result<std::string>> AccountStoresAccess::ensure_fresh_credentials(std::string account_id) {
  // The stores stay alive for the whole refresh, whatever happens to this object.
  std::shared_ptr<accounts::SubscriptionStores> stores = stores_;
  co_return co_await accounts::ensure_fresh_credentials(*stores, std::move(account_id));
}

Result<std::string> AccountStoresAccess::subscription_base_url(const std::string &account_id) {
  return accounts::subscription_base_url(*stores_, account_id);
}

Result<std::vector<net::HttpHeader>> AccountStoresAccess::subscription_auth_headers(const std::string &account_id) {
  return accounts::subscription_auth_headers(*stores_, account_id);
}

}  // namespace tessary::gateway
