/*
 * Builds a JSON object whose shape depends on an exact match of the dialect label, then serializes
 * it through wire_json into an answer that carries the caller's status unchanged.
 */
#include "net/error_response.hpp"

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace tessary::net {

HttpAnswer error_response(unsigned status, std::string_view dialect_label, std::string_view message) {
  nlohmann::json body;
  if (dialect_label == "anthropic-messages") {
    body["type"] = "error";
    body["error"] = {{"message", message}, {"type", "api_error"}};
  } else {
    body["error"] = {{"message", message}, {"type", "gateway_protocol_error"}};
  }
  return HttpAnswer{status, "application/json", base::wire_json(body)};
}

}  // namespace tessary::net
