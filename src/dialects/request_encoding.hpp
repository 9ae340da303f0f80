#pragma once
// Request content encoding: a model request whose body arrives zstd-compressed is
// decoded here, before the gateway reads it as JSON. Only "identity" and "zstd" are
// understood; everything else is refused with 415.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {

// Largest body taken in, compressed or decoded.
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;

struct RequestRefusal {
  unsigned status = 400;
  std::string message;
};

// Told how many bytes the decoding of one request holds (compressed and decoded
// together) each time that grows; a refusal it answers ends the decoding with it.
using HoldDecodedBytes = std::function<std::optional<RequestRefusal>(std::size_t held)>;

struct RequestHeader {
  std::string name;
  std::string value;  // raw bytes as received
};

// The client request as far as this step is concerned. The body is either still a
// stream (`next_body_chunk`) or, once decoded here, the complete bytes in `body`.
struct IncomingRequest {
  std::vector<RequestHeader> headers;
  // Hands the next chunk of the unread body, nothing at its end, or a read failure.
  std::function<boost::asio::awaitable<Result<std::optional<std::string>>>()> next_body_chunk;
  // Set when the body has been read whole; `next_body_chunk` is then spent.
  std::optional<std::string> body;
  // When set, what the decoding holds is told to it as it grows.
  HoldDecodedBytes hold_bytes;
};

// Passes the request through untouched (no "content-encoding", or "identity"), gives
// it back with its decoded body and without "content-encoding"/"content-length"
// ("zstd"), or refuses it: 413 `kRequestTooLarge` for a compressed body over the limit,
// 400 `kUnreadableRequestBody` for one that cannot be read, 400 for one that does not
// decode, or the refusal of `hold_bytes`. A refused request is consumed.
boost::asio::awaitable<std::variant<IncomingRequest, RequestRefusal>> decode_request_body(IncomingRequest request);

// The decoding step alone: the whole compressed body to the decoded bytes, or 400 (or
// the refusal of `hold`, told the compressed and decoded bytes as the output grows).
std::variant<std::string, RequestRefusal> decode_zstd_body(std::string_view compressed,
                                                           const HoldDecodedBytes &hold = {});

}  // namespace tessary::dialects
