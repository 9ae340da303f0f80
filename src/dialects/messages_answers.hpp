#pragma once
// Answers that involve the Anthropic Messages dialect, and the completeness check every
// finished upstream answer passes before it is converted.
//
// Order of use: check_tool_calls_complete on the upstream answer; convert it to a
// Responses object (build_responses_object for Chat Completions, map_messages_content
// for Messages, the answer itself for Responses); for a Messages client then
// map_messages_response and, when it streams, emit_messages_sse.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "dialects/tool_catalogue.hpp"

namespace tessary::dialects {

// Refuses an answer that reports an error, did not finish, or carries a tool call that
// cannot be executed. `protocol` is "chat-completions", "anthropic-messages", or
// anything else for Responses. Changes nothing.
Status check_tool_calls_complete(const nlohmann::json &answer, std::string_view protocol);
// True when the answer passes that check and finished for a normal reason (a content
// filter or a refusal is not one).
bool response_completed_normally(std::string_view protocol, const nlohmann::json &answer);
// A Chat Completions "finish_reason" that ends a whole answer.
bool is_chat_finish_reason(std::string_view reason);

// A Messages answer as a Responses response object, tool names mapped back through
// the request's catalogue; its signed thinking rides in the reasoning item's
// "encrypted_content" (see thinking_blocks.hpp).
nlohmann::json map_messages_content(const nlohmann::json &messages_answer, const ToolCatalogue &catalogue);

// A Responses response object as a Messages answer (text and tool_use blocks only).
nlohmann::json map_messages_response(const nlohmann::json &response);

// The whole Messages event stream for a finished Messages answer (a JSON object), each
// frame named after its payload's "type"; texts and inputs go out as one delta each.
std::string emit_messages_sse(const nlohmann::json &answer);

}  // namespace tessary::dialects
