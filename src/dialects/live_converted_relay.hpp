#pragma once
// The converted stream relay: an upstream answer of any dialect re-told to an
// Anthropic Messages client. Answer text is passed on as it arrives; when the upstream
// has finished, the relay checks the streamed text against the whole answer, sends
// the rest of the text and every tool call, and closes the message. Failures are a
// Messages "error" event; the stream itself never fails.
#include <string>

#include <nlohmann/json.hpp>

#include "dialects/live.hpp"

namespace tessary::dialects {

struct ConvertedRelayInputs {
  // "chat-completions", "responses", "anthropic-messages" or another label (read as
  // Messages events).
  LiveUpstream upstream;
  // The "model" of the request as forwarded, "" when it has none.
  std::string model;
};

// The client's Messages event stream, one frame per read.
net::BodyStreamPtr relay_converted_stream(ConvertedRelayInputs inputs);

// The next part of type "tool_use" at or after `it`, which moves past it; nullptr
// (with `it == end`) when there is none.
const nlohmann::json *find_tool_use_part(const nlohmann::json *&it, const nlohmann::json *end);
// The "text" of the next part of type "text" whose "text" is a string, moving `it`
// past it; nullptr (with `it == end`) when there is none.
const std::string *next_text_part(const nlohmann::json *&it, const nlohmann::json *end);

}  // namespace tessary::dialects
