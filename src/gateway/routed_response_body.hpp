#pragma once
// The body of an answer served by a subscription account. It keeps the account's lease
// until the body ends, and shows the router what the answer says while it passes
// through unchanged: response ids (so a follow-up comes back to this account) and quota
// errors (so the account cools down), event by event for an event stream, else over the
// body read so far.
#include <memory>
#include <string>

#include "accounts/routing_state.hpp"
#include "net/async_streams.hpp"

namespace tessary::gateway {

// At most this much of the answer is held for the scan; past it the scan starts over.
inline constexpr std::size_t kRoutedScanLimit = 262144;

net::BodyStreamPtr routed_response_body(net::BodyStreamPtr inner, bool event_stream, accounts::AccountLease lease,
                                        std::shared_ptr<accounts::RoutingState> routing);

}  // namespace tessary::gateway
