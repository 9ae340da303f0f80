#pragma once
// Requests on paths that are not model APIs go, unchanged in meaning, to the service
// the client talked to before the gateway stood in front of it. Plain HTTP requests are
// sent with the gateway's pass-through client and their answers streamed back; a
// WebSocket upgrade is relayed frame by frame. Every wait races the gateway's stop.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_message.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/routing_snapshot.hpp"
#include "net/async_streams.hpp"

namespace tessary::gateway {

// The label of every pass-through error answer.
inline constexpr std::string_view kPassThroughLabel = "forwarding";

// Completes once the gateway's stop signal is set (at once when it already is), or
// when its sender is gone.
boost::asio::awaitable<void> wait_for_gateway_stop(net::WatchReceiver<bool> stop);

// Never fails: every refusal is a gateway error answer labelled kPassThroughLabel.
boost::asio::awaitable<GatewayResponse> forward_to_original_upstream(GatewayRequest request, RoutingSnapshot snapshot,
                                                                     net::WatchReceiver<bool> stop);

// The pass-through stage of a gateway; `stop_watch` gives the gateway's stop signal.
GatewayStage pass_through_stage(std::function<net::WatchReceiver<bool>()> stop_watch);

}  // namespace tessary::gateway
