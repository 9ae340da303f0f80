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

// A body read as JSON text without parsing it: what it costs in flight (its bytes and
// what its parsed form takes: about 112 bytes an object member, 80 a string value, 96 an
// array or object, 32 any other value, and a string's text again when it is longer than
// 15 bytes) and how many values it holds.
struct BodyWeight {
  std::uint64_t bytes = 0;
  std::uint64_t values = 0;
};
BodyWeight request_body_weight(std::string_view body);

// The most values a body may hold: past it the parsed form alone would take hundreds of
// megabytes, whatever the bound allows.
inline constexpr std::uint64_t kMostBodyValues = 1'000'000;

// A model request's body does not stay in one form while the request is in flight: the
// bytes read, their parsed form kept for the trace, the form the body is turned into for
// the service and the bytes of that, the form parsed again on the way up, and the trace
// record's copies of the request as the client sent it, as normalised and as sent, which
// wait for the trace writer after the answer is done. Measured with Chat Completions
// requests turned into the Responses form and traced (one string of 15 MB; 333,000 empty
// messages), four times the body's weight kept the process's peak near the bound but not
// under it while records waited to be written; a body is held at five times its weight,
// before it is parsed.
inline constexpr std::uint64_t kBodyFormsInFlight = 5;

// Holds `bytes` for the request (see `Lease::hold_request_bytes`); the refusal when the
// bound does not allow it: 413 `kRequestTooLarge` when the bytes alone pass the bound,
// else 503 `kRequestMemoryBusy`.
std::optional<dialects::RequestRefusal> hold_request_memory(Lease &lease, std::uint64_t bytes);
// The same, answered in the dialect of the request's path.
std::optional<GatewayResponse> hold_request_memory(GatewayRequest &request, std::uint64_t bytes);
// Holds what the whole `body` costs for the request in all its forms
// (`kBodyFormsInFlight` times its weight); a body of more than `kMostBodyValues` values is
// refused 413 `kRequestTooManyValues`, in the dialect of the request's path.
std::optional<GatewayResponse> hold_body_memory(GatewayRequest &request, std::string_view body);

// Reads the unread body whole, holding its bytes as they arrive: the answer
// `too_large` makes past `limit` (made only then), 400 `kUnreadableRequestBody` when it
// cannot be read, or the refusal of `hold_request_memory`.
boost::asio::awaitable<std::variant<std::string, GatewayResponse>> read_held_body(GatewayRequest &request,
                                                                                  std::size_t limit,
                                                                                  GatewayResponse (*too_large)());

}  // namespace tessary::gateway
