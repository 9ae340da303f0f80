#pragma once
// Converts a request in the internal Responses form into a Chat Completions request,
// with the tool catalogue that maps tool calls of the answer back to the client's
// tools.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "dialects/tool_catalogue.hpp"

namespace tessary::dialects {

struct ChatConversion {
  nlohmann::json request;
  ToolCatalogue tools;
};

// With `keep_thinking_blocks` (the request goes on to a Messages upstream) an
// assistant message also gets, under this member, the signed thinking blocks that the
// reasoning items before it carried. Never sent to a Chat upstream.
inline constexpr const char *kChatThinkingBlocksMember = "tsy_thinking_blocks";

// Fails with a message text when the request holds something Chat cannot carry (file
// inputs, unknown content parts, built-in tools, foreign compaction checkpoints); the
// input is never modified.
Result<ChatConversion> responses_to_chat_request(const nlohmann::json &responses_request,
                                                 bool keep_thinking_blocks = false);
// The same conversion of a request that is not read again: its message texts, tool
// outputs, arguments and tool definitions move into the result instead of being
// copied. What is left of the request is unspecified, except its top-level scalar
// members ("model", "reasoning", limits), which stay as they were.
Result<ChatConversion> responses_to_chat_request(nlohmann::json &&responses_request, bool keep_thinking_blocks = false);

}  // namespace tessary::dialects
