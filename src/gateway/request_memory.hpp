#pragma once
// The memory a model request's body costs while the request is in flight, held against
// the gateway's bound (`RequestActivity`) through the request's lease until its answer
// is done. Bodies are counted as they arrive and as they inflate, so that many large
// or compressed bodies at once are refused before they take the memory, not after.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "dialects/request_encoding.hpp"
#include "gateway/gateway_message.hpp"
#include "gateway/gateway_messages.hpp"

namespace tessary::gateway {

// What a body costs in flight: its bytes and, read as JSON text, what its parsed values
// take (about 112 bytes an object member, 16 any other value; text inside strings does
// not count).
std::uint64_t request_memory_charge(std::string_view body);

// Holds `bytes` for the request (see `Lease::hold_request_bytes`); the refusal when the
// bound does not allow it: 413 `kRequestTooLarge` when the bytes alone pass the bound,
// else 503 `kRequestMemoryBusy`.
std::optional<dialects::RequestRefusal> hold_request_memory(Lease &lease, std::uint64_t bytes);
// The same, answered in the dialect of the request's path.
std::optional<GatewayResponse> hold_request_memory(GatewayRequest &request, std::uint64_t bytes);

// Reads the unread body whole, holding its bytes as they arrive: the answer
// `too_large` makes past `limit` (made only then), 400 `kUnreadableRequestBody` when it
// cannot be read, or the refusal of `hold_request_memory`.
boost::asio::awaitable<std::variant<std::string, GatewayResponse>> read_held_body(GatewayRequest &request,
                                                                                  std::size_t limit,
                                                                                  GatewayResponse (*too_large)());

}  // namespace tessary::gateway
