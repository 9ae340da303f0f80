#pragma once
// Converted answers that are collected whole before the client gets them: transformed
// answers the client did not ask to stream, emulated compactions, and subscription
// answers the upstream was made to stream for a client that did not ask for a stream.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "gateway/continuation_publisher.hpp"
#include "gateway/gateway_message.hpp"
#include "gateway/request_preparation.hpp"
#include "gateway/tool_wait_tracker.hpp"

namespace tessary::gateway {

inline constexpr std::size_t kCollectedAnswerLimit = 33554432;

// The answer to an emulated compaction: {"id": "cmp_{ms}", "object": "response.compaction",
// "created_at", "output": [{"id": "ci_{ms}", "type": "compaction", "encrypted_content":
// "tsyc1:" + base64 of the summary}], "usage", "model"}. The summary is the text of the
// first output message; a missing or blank one is refused.
Result<nlohmann::json> compaction_result(const nlohmann::json &response, std::string_view model);

struct CollectedAnswer {
  const ForwardValues &values;
  const PreparedRequest &prepared;
  net::BodyStreamPtr body;
  bool event_stream = false;                     // the upstream's content type begins with "text/event-stream"
  std::unique_ptr<trace::TraceCapture> capture;  // null with tracing off
  std::optional<ContinuationTarget> publish;     // set when the continuation is kept
  // The exchange's tool-wait tracker while the trace capture holds it; null otherwise.
  GatewayToolWaitTracker *tool_wait = nullptr;
};

// Reads (at most 32 MiB), parses, checks and converts the upstream answer; 200
// "application/json" with the result, or a 502 in the client's dialect.
boost::asio::awaitable<GatewayResponse> collected_conversion(CollectedAnswer answer);

}  // namespace tessary::gateway
