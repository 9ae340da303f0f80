#pragma once
// What the trace-recording response stream tells the tool-wait tracker of a request.
// The tracker learns from the answer whether the client now waits for tool results;
// the stream feeds it every server-sent event of a 2xx answer, or the whole body of a
// collected one. The gateway's tracker implements the three operations; the fields
// below are the stream's bookkeeping, kept with the tracker between frames.
//
// The stream calls these with the request's response capture locked; an
// implementation may take the pending tool-wait map's lock inside (capture first,
// then the map), never the other way round.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::trace {

class ToolWaitTracker {
 public:
  virtual ~ToolWaitTracker() = default;

  // One server-sent event of the answer (its data read as JSON), with the body passed
  // to the client so far. Sets `settled` once the tracker has decided.
  virtual void observe_stream_event(const nlohmann::json &event, std::string_view body_so_far) = 0;
  // The whole answer body as kept; `truncated` when bytes beyond the kept ones were
  // passed on (the tracker then only registers). `answer` is the body parsed when the
  // stream has it already (the tracker then reads it instead of parsing the body).
  virtual void observe_response_body(std::string_view body, const nlohmann::json *answer, bool truncated) = 0;
  // Closes the tracker once and counts the exchange as waiting for tool results.
  virtual void register_tool_wait() = 0;

  // Bytes of the answer not yet cut into event blocks.
  std::string event_buffer;
  // How far `event_buffer` has been searched for the end of a block.
  std::size_t scan_position = 0;
  // The answer is being fed as an event stream.
  bool event_stream = false;
  // Set by the tracker itself once it has decided; no more events are fed then.
  bool settled = false;
};

}  // namespace tessary::trace
