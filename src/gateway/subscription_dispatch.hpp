#pragma once
// A request on a connection that stands for a subscription account is served by the
// account the router picks for it, not necessarily by that account. When the upstream
// refuses the picked account (sign-in expired, rate limit, quota used up, model not
// offered) the refusal is recorded and the next account of the same kind is tried in
// the same call, until one answers or none is left. Every other request goes straight
// to the forwarding pipeline.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "accounts/routing_state.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/result.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_message.hpp"
#include "store/settings.hpp"

namespace tessary::gateway {

// The accounts as the user interface lists them, and the connection record of one.
class SubscriptionDirectory {
 public:
  virtual ~SubscriptionDirectory() = default;
  // {"accounts": [{"id", "status" ("connected" or "signed-out"), "label", ...}]}.
  virtual boost::asio::awaitable<Result<nlohmann::json>> accounts_snapshot() = 0;
  // The connection record that serves the account (its bearer token is set per request).
  virtual Result<store::Provider> subscription_provider(const std::string &account_id) = 0;
  // Starts a usage refresh of the kind's accounts in the background on `executor`; the
  // caller does not wait for it.
  virtual void start_usage_refresh(const boost::asio::any_io_executor &executor, const std::string &kind) = 0;
};

// What the dispatch shares across requests; all three are set. `stores` holds the
// routing policies.
struct SubscriptionRouter {
  std::shared_ptr<accounts::SubscriptionStores> stores;
  std::shared_ptr<accounts::RoutingState> routing;
  std::shared_ptr<SubscriptionDirectory> directory;
};

// Never fails: every refusal is an answer.
boost::asio::awaitable<GatewayResponse> dispatch_to_subscription(GatewayRequest request, ForwardingContext context);

}  // namespace tessary::gateway
