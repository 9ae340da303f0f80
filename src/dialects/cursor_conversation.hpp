#pragma once
// Maps a Chat Completions request onto what the Cursor agent service keeps: the
// conversation as compact JSON message texts, the prompt of the turn, the
// environment message and one tool definition per offered tool.
//
// The client's function tools are offered as the tools of one MCP server,
// `tessary`, called through the single dynamic tool `CallDynamicTool`; tool calls
// and results in the history are rewritten into that shape.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

struct CursorConversation {
  std::vector<std::string> messages;  // compact JSON, in order
  std::string prompt;                 // text of the last user text part
};

// `tools` are the tools offered to the service (already filtered; empty when
// tool_choice is "none").
Result<CursorConversation> cursor_conversation_messages(const nlohmann::json &request,
                                                        const std::vector<nlohmann::json> &tools);

// Protobuf bytes of the environment message.
std::string cursor_environment();
// Protobuf bytes of one tool definition message.
std::string cursor_tool_definition(const nlohmann::json &tool);

// Tool call ids inside Cursor messages: every "__fc_" becomes "\nfc_".
std::string cursor_call_id(std::string id);

}  // namespace tessary::dialects
