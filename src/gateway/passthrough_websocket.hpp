#pragma once
// A WebSocket upgrade on a pass-through path: the gateway opens its own WebSocket to the
// client's original service and, once both handshakes are done, relays every message
// and control frame between the two until either side closes or the gateway stops.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_message.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/routing_snapshot.hpp"
#include "gateway/websocket_link.hpp"
#include "net/async_streams.hpp"

namespace tessary::gateway {

// `request` has passed the pass-through checks and carries the credentials to send;
// `url` is the http(s) URL it goes to.
boost::asio::awaitable<GatewayResponse> relay_pass_through_websocket(GatewayRequest request, std::string url,
                                                                     const GatewayServices &services,
                                                                     net::WatchReceiver<bool> stop);

// Moves frames between the ends until either closes (the other is then closed with the
// same code and reason) or the gateway stops (both are closed).
boost::asio::awaitable<void> relay_websocket_frames(WebSocketEnd &client, WebSocketEnd &upstream,
                                                    WebSocketEvents &events, net::WatchReceiver<bool> stop);

// A non-101 answer of a WebSocket upstream, as the client gets it.
GatewayResponse websocket_refusal_answer(const boost::beast::http::response<boost::beast::http::string_body> &answer);

}  // namespace tessary::gateway
