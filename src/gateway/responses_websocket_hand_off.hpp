#pragma once
// A Responses WebSocket upgrade from Codex: after the route checks the gateway opens
// its own WebSocket to the route's Responses upstream, and only when that handshake
// succeeded does it accept the client's upgrade and hand both ends to the session.
#include <boost/asio/awaitable.hpp>

#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_message.hpp"

namespace tessary::gateway {

// Never fails: every refusal is an error answer in the Responses dialect.
boost::asio::awaitable<GatewayResponse> responses_websocket_hand_off(GatewayRequest request, ForwardingContext context);

}  // namespace tessary::gateway
