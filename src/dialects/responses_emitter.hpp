#pragma once
// The Responses side of every answer: a Chat Completions answer turned into a
// Responses "response" object, any dialect's usage in the Responses spelling, and the
// whole Responses event stream for a response that was obtained in one piece.
//
// None of these refuse: absent or mistyped members take defaults. Whether an answer
// is complete enough to convert is decided beforehand by check_tool_calls_complete.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dialects/tool_catalogue.hpp"

namespace tessary::dialects {

// A Chat Completions answer (whole, or assembled from its stream) as a Responses
// response object; tool calls get back the names and namespaces the client used.
nlohmann::json build_responses_object(const nlohmann::json &chat_answer, const ToolCatalogue &catalogue);

// The answer's usage as the Responses usage object; null when the answer has no
// "usage" object. `dialect` is the answer's dialect label.
nlohmann::json map_usage_fields(const nlohmann::json &answer, std::string_view dialect);

// The SSE text of the complete Responses event sequence for a finished response:
// created, in_progress, each output item with its parts or arguments as one delta,
// then completed (or incomplete), numbered from 0 without gaps.
std::string emit_responses_sse(const nlohmann::json &response);

}  // namespace tessary::dialects
