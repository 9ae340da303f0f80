#pragma once
// The gateway's single request handler: every request, whatever its path, method or
// upgrade, enters here. Before any body is read it refuses pages of other sites,
// admits the request (or refuses while the gateway stops), learns the client from the
// path's prefix and sends model-API calls to the model-API handling and everything
// else to pass-through forwarding. Every admitted request holds a `Lease` until its
// answer's body has been delivered or dropped.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_message.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/routing_snapshot.hpp"

namespace tessary::gateway {

// Never fails: every refusal is an answer. `state` and the request's body are never null
// (asserted).
boost::asio::awaitable<GatewayResponse> handle_gateway_request(std::shared_ptr<GatewayState> state,
                                                               GatewayRequest request);

// The answer with its body wrapped so that it holds `lease` until the body ends, fails
// or is dropped. When the answer declares a "content-length", the body ends as soon as
// that many bytes have passed: the inner body (and with it the upstream connection) is
// let go at once instead of waiting for an end that may come late.
GatewayResponse wrap_forwarded_response(GatewayResponse response, Lease lease);

}  // namespace tessary::gateway
