#pragma once
// The live Responses relay: a Chat Completions or Anthropic Messages upstream answer
// re-told to a Responses client as a complete Responses event stream while it still
// arrives. Text, reasoning summaries and tool-call arguments go out as deltas as soon
// as their block is complete; at the end the relay assembles the whole answer, checks
// that everything already streamed agrees with it, closes every item and ends with
// "response.completed" or "response.incomplete". Every failure is a "response.failed"
// event; the stream itself never fails.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "dialects/continuation.hpp"
#include "dialects/live.hpp"

namespace tessary::dialects {

struct ResponsesRelayInputs {
  // "chat-completions" selects the Chat Completions reading of the upstream, every
  // other label the Messages reading.
  LiveUpstream upstream;
  // The request in its internal Responses form; its "model" names the response.
  nlohmann::json request;
  // What publish_continuation needs besides request and answer. An empty `session_key`
  // keeps no continuation: no later request could name what would be stored.
  std::filesystem::path data_root;
  ContinuationConnection connection;
  std::string session_key;
};

// The client's event stream, one frame per read. The response id is "resp_" followed
// by the id of the capture's trace record.
net::BodyStreamPtr relay_responses_stream(ResponsesRelayInputs inputs);

}  // namespace tessary::dialects
