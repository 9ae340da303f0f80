#pragma once
// Server-sent-event framing: the frames the gateway writes, recognising an event
// stream that was not announced as one, and reading the JSON events of a body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

// "event: {name}\ndata: {compact JSON}\n\n". The payload is consumed.
std::string sse_frame(std::string_view event_name, nlohmann::json &&payload);

// Writes one Responses streaming event: sets the payload's "type" to the event name
// and "sequence_number" to `counter`, raises the counter by one and appends the frame
// to `out`. One counter per response keeps the numbers gapless in writing order.
void responses_event(std::uint32_t &counter, std::string &out, std::string_view event_name, nlohmann::json &&payload);

// True when the body, after an optional UTF-8 byte-order mark and leading ASCII white
// space (not vertical tab), begins with "data:" or "event:".
bool looks_like_sse(std::string_view body);

// Reads the JSON events of an SSE body as it arrives. Blocks end at blank lines
// ("\r\n" counts as "\n"); each block's "data:" payloads are joined with "\n"; blocks
// without data and "[DONE]" blocks are skipped; any other data must be JSON, otherwise
// the whole body fails with "上游 SSE JSON 损坏". The event kind is the JSON "type",
// never the "event:" line. Feeding a body in any number of pieces gives the same
// events as reading it whole.
class SseEventReader {
 public:
  // Appends a piece of the body; answers the events its complete blocks hold.
  Result<std::vector<nlohmann::json>> feed(std::string_view piece);
  // The body ended: the last block (without a closing blank line) is read too.
  Result<std::vector<nlohmann::json>> finish();

 private:
  Status read_complete_blocks(std::vector<nlohmann::json> &events, bool at_end);

  std::string pending_;  // line-feed normalised text not yet cut into blocks
  bool carriage_return_held_ = false;
  bool failed_ = false;
};

// Whether a closed event block is the last one of a Messages stream ("message_stop") or
// of a Chat Completions stream ("data: [DONE]"): the answer has ended for its client.
bool is_final_stream_block(std::string_view block);

// Reads a whole SSE body with SseEventReader's rules.
Result<std::vector<nlohmann::json>> read_sse_events(std::string_view body);

}  // namespace tessary::dialects
