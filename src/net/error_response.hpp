#pragma once
// The gateway's JSON error answer. Every refusal of the gateway (and of the request
// converters it calls) reaches the client through this one shape, so that a coding
// client shows our message instead of failing on an unexpected body.
#include <string>
#include <string_view>

namespace tessary::net {

// A complete, non-streamed HTTP answer.
struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// Messages clients ("anthropic-messages") get
//   {"error":{"message":...,"type":"api_error"},"type":"error"}
// every other dialect label gets
//   {"error":{"message":...,"type":"gateway_protocol_error"}}
// with content type "application/json". Never fails.
HttpAnswer error_response(unsigned status, std::string_view dialect_label, std::string_view message);

}  // namespace tessary::net
