#pragma once
// What every upstream call on behalf of a subscription account needs: a bearer token
// that is not about to expire, the upstream base URL and the vendor's own headers.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace tessary::accounts {

struct SubscriptionStores;

// False for an empty id and for Cursor ("cursor-") and Claude ("claude-subscription-")
// accounts; true for ChatGPT, official ChatGPT, Copilot and Grok accounts.
bool supports_native_auth(std::string_view account_id);

// A usable access token for the account, refreshed first when it is about to expire.
// Store locks are held only while a store is read or written, never across a network
// wait; concurrent callers for one account share a single refresh. `stores` must
// outlive the call.
boost::asio::awaitable<Result<std::string>> ensure_fresh_credentials(SubscriptionStores &stores,
                                                                     std::string account_id);

// The upstream base URL of the account's kind.
Result<std::string> subscription_base_url(const SubscriptionStores &stores, const std::string &account_id);

// The account's vendor headers (the caller adds the bearer token).
Result<std::vector<net::HttpHeader>> provider_auth_headers(const SubscriptionStores &stores,
                                                           const std::string &account_id);
// The same; official ChatGPT accounts take theirs from the official login.
Result<std::vector<net::HttpHeader>> subscription_auth_headers(const SubscriptionStores &stores,
                                                               const std::string &account_id);

}  // namespace tessary::accounts
