#pragma once
// Token counting for Messages clients. Only the upstream's own count is offered: the
// gateway never estimates one.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_message.hpp"
#include "gateway/routing_snapshot.hpp"

namespace tessary::gateway {

// Answers a count request on `path` (":countTokens" or ".../messages/count_tokens")
// with the Messages count endpoint of the route's connection: refused (501) for Gemini
// counts, for subscriptions and for connections that do not speak Messages; otherwise
// the upstream's status and body.
boost::asio::awaitable<GatewayResponse> count_tokens_natively(RoutingSnapshot snapshot, std::string path,
                                                              std::string body);

// The count endpoint under a connection's base URL: "/messages/count_tokens" after a
// base ending in a version segment ("/v1", "/v2"), else "/v1/messages/count_tokens".
std::string count_tokens_url(std::string_view base_url);

}  // namespace tessary::gateway
