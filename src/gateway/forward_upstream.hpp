#pragma once
// The one operation through which a model request reaches an upstream model service:
// admission, preparation of the body and address, the upstream headers, the send and
// its failures, and the answer in the client's dialect with its trace record and the
// published continuation. Runs on the request's task from the first check to the last
// byte of the answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "gateway/cursor_path.hpp"
#include "gateway/gateway_message.hpp"
#include "gateway/routing_snapshot.hpp"
#include "net/http_client.hpp"

namespace tessary::gateway {

// What the subscription account stores do for a request to an account: keep its
// login fresh (the token goes upstream as the bearer credential), name its backend and
// give its own headers. Each failure's message is answered with 401.
class SubscriptionAccess {
 public:
  virtual ~SubscriptionAccess() = default;
  virtual boost::asio::awaitable<Result<std::string>> ensure_fresh_credentials(std::string account_id) = 0;
  virtual Result<std::string> subscription_base_url(const std::string &account_id) = 0;
  virtual Result<std::vector<net::HttpHeader>> subscription_auth_headers(const std::string &account_id) = 0;
};

struct SubscriptionRouter;

// Shared by every request of one gateway.
struct ForwardingShared {
  // Raised by one per request and once more per send; the values number requests
  // and exchanges.
  std::atomic<std::uint64_t> request_counter{0};
  // The gateway's stop signal for the answer relays; set before the first request.
  std::function<net::WatchReceiver<bool>()> stop_watch;
  // The routing data as it is now, read under the routing lock; a WebSocket session
  // compares its own route with it. Set before the first request, like `stop_watch`.
  std::function<RoutingSnapshot()> current_routes;
  // Null while no account store is open: subscription requests are then refused.
  std::shared_ptr<SubscriptionAccess> subscriptions;
  // Picks the account of each subscription request (gateway/subscription_dispatch.hpp);
  // null: the connection's own account serves it.
  std::shared_ptr<SubscriptionRouter> router;
  // Null while the Cursor account store is not open: Cursor requests are then refused.
  std::shared_ptr<CursorAccess> cursor;
};

struct ForwardingContext {
  // `codex` is the OpenAI-form target, `claude` the Claude-form one.
  RoutingSnapshot snapshot;
  // Set when the request goes to a backup service.
  std::optional<std::string> model_override;
  std::shared_ptr<ForwardingShared> shared;
};

inline constexpr std::string_view kSubscriptionStoreClosed = "订阅账号存储未打开，请重新启动 Gateway 后重试";

// Never fails: every refusal is an answer.
boost::asio::awaitable<GatewayResponse> forward_upstream(GatewayRequest request, ForwardingContext context);

// The model stage of a gateway without service switching: every request goes to its
// own route, through the account dispatch.
GatewayStage forwarding_stage(std::shared_ptr<ForwardingShared> shared);

}  // namespace tessary::gateway
