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
#include "trace/writer/trace_record_capture.hpp"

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
  // The request's client-side capture when it records the answer's text as this path
  // writes it (a prefixed client's answer is converted again on its way out); a collected
  // answer is handed to it as built (trace::expect_client_answer), so that neither it
  // nor the tool-wait tracker it holds parses the text again.
  std::shared_ptr<trace::ResponseCapture> client_capture;
};

// Reads (at most 32 MiB), parses, checks and converts the upstream answer; 200
// "application/json" with the result, or a 502 in the client's dialect.
boost::asio::awaitable<GatewayResponse> collected_conversion(CollectedAnswer answer);

}  // namespace tessary::gateway
