#pragma once
// A model request's body read whole and decoded from its content encoding, for the
// stages that need the bytes before they pass the request on.
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_message.hpp"

namespace tessary::gateway {

// The bytes (with "content-encoding" removed from the head), or the refusal: the
// decoder's status and message, 413 "请求过大" past the request size limit, 400 for a
// body that cannot be read, or, in the client's dialect, the refusal of the memory
// bound (`hold_request_memory`). The bytes and their parsed cost stay held by the
// request's lease.
boost::asio::awaitable<std::variant<std::string, GatewayResponse>> read_decoded_body(GatewayRequest &request);

}  // namespace tessary::gateway
