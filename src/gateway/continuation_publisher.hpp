#pragma once
// The stage every passed-through model answer runs through on its way to the client:
// each piece goes on unchanged and into the exchange's trace capture; for a Responses
// answer whose continuation the gateway keeps, the answer is published to the
// continuation store once it is complete. Completion is decided from the parsed end of
// the answer, never from its last bytes alone: a JSON answer counts once it parses
// whole, an event stream once a whole "response.completed" event has arrived. A
// truncated capture publishes nothing; a failed publish changes nothing for the client.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dialects/continuation.hpp"
#include "net/async_streams.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace tessary::gateway {

struct ContinuationTarget {
  std::filesystem::path data_root;
  dialects::ContinuationConnection connection;
  std::string conversation_key;
  nlohmann::json request;  // the Responses-form request whose input the answer continues
  std::string client_model;
};

// Finishes the capture when the body ends, or once `content_length` bytes (the length the
// answer declares) have passed, since the reader may let a body of known length go
// without asking for its end, or at an event stream's terminal Responses event or last
// Messages or Chat Completions block, which ends the answer for the client; drops it (an interrupted exchange) on an
// error or when the reader lets the body go first. `capture` may be null (tracing off); `publish` is set only for
// answers whose continuation is kept.
net::BodyStreamPtr capture_upstream_body(net::BodyStreamPtr inner, std::unique_ptr<trace::TraceCapture> capture,
                                         std::optional<ContinuationTarget> publish, bool event_stream,
                                         std::optional<std::uint64_t> content_length = std::nullopt);

}  // namespace tessary::gateway
