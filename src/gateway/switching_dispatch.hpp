#pragma once
// The way of a model request through service switching, between the model-API
// handling and the account dispatch. A Responses or Messages POST of Codex or Claude,
// with switching on for the client, goes to the service its conversation last used (or
// the client's own route); when that service is blocked or answers that its quota is
// exhausted, it is blocked and the request goes to the next backup in the same call.
// The answer that is finally passed on is still watched: a quota error inside it
// blocks the service for the next turn. Every other request goes to the client's own
// route unchanged.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_message.hpp"
#include "gateway/routing_snapshot.hpp"

namespace tessary::gateway {

// At most this much of a refusal's body is read to classify it.
inline constexpr std::size_t kSwitchingErrorBodyLimit = 1048576;
// At most this much of a passed-on answer is held for the quota scan.
inline constexpr std::size_t kSwitchingScanLimit = 262144;

// The switching state is the snapshot's `services->switching`; without one every
// request goes to its own route. Never fails: every refusal is an answer.
boost::asio::awaitable<GatewayResponse> dispatch_with_service_switching(GatewayRequest request,
                                                                        ForwardingContext context);

// The model stage of a gateway with service switching in front of the account
// dispatch.
GatewayStage switching_stage(std::shared_ptr<ForwardingShared> shared);

}  // namespace tessary::gateway
